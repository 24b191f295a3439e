#include "idserver/rpc_frame.h"

#include <nlohmann/json.hpp>

namespace tavrolin::idserver {

std::string EncodeTextCall(uint64_t id, const std::string& method, const std::string& argument) {
  nlohmann::ordered_json msg;
  msg["id"] = id;
  msg["method"] = method;
  msg["args"] = argument;
  const std::string body = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto n = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  frame.push_back(static_cast<char>((n >> 24) & 0xff));
  frame.push_back(static_cast<char>((n >> 16) & 0xff));
  frame.push_back(static_cast<char>((n >> 8) & 0xff));
  frame.push_back(static_cast<char>(n & 0xff));
  return frame + body;
}

std::optional<uint32_t> FrameLength(std::string_view data) {
  if (data.size() < 4) return std::nullopt;
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

Result<std::string> DecodeTextAnswer(std::string_view body, uint64_t id) {
  const auto msg = nlohmann::json::parse(body, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return Error("malformed answer");
  const auto got = msg.find("id");
  if (got == msg.end() || !got->is_number_unsigned() || got->get<uint64_t>() != id) {
    return Error("answer for another call");
  }
  if (const auto err = msg.find("error"); err != msg.end() && !err->is_null()) {
    if (!err->is_string()) return Error("malformed answer");
    return Error(err->get<std::string>());
  }
  const auto reply = msg.find("reply");
  if (reply == msg.end() || !reply->is_string()) return Error("reply is not text");
  return reply->get<std::string>();
}

}  // namespace tavrolin::idserver
