#include "idserver/identity.h"

#include <nlohmann/json.hpp>

namespace tavrolin::idserver {

std::string BuildIdentityRequestBody(const std::string& guid, const std::string& node_id) {
  nlohmann::ordered_json body;
  body["GUID"] = guid;
  body["NodeID"] = node_id;
  return body.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string IdentityReplyText(const std::string& guid) {
  return guid + " " + std::string(kGreetingWords) + "\n";
}

IdentityReply ParseIdentityReply(std::string_view body) {
  IdentityReply reply;
  if (body.find(kGreetingWords) == std::string_view::npos) {
    reply.text = std::string(body);
    return reply;
  }
  reply.greeted = true;
  reply.text = std::string(body.substr(0, body.find(' ')));
  return reply;
}

std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

std::string HostPortUrl(const std::string& host, uint16_t port) {
  return "http://" + JoinHostPort(host, port) + "/";
}

}  // namespace tavrolin::idserver
