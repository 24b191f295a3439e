#include "idserver/rpc_frame.h"

#include "rpc/codec.h"

namespace tavrolin::idserver {

std::string EncodeTextCall(uint64_t id, const std::string& method, const std::string& argument) {
  rpc::Request req;
  req.id = id;
  req.method = method;
  req.args = rpc::Value(argument);
  return rpc::Frame(rpc::EncodeRequest(req));
}

std::optional<uint32_t> FrameLength(std::string_view data) {
  if (data.size() < 4) return std::nullopt;
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

Result<std::string> DecodeTextAnswer(std::string_view payload, uint64_t id) {
  Result<rpc::Response> res = rpc::DecodeResponse(payload);
  if (!res.ok()) return res.error();
  if (res->id != id) return Error("answer for another call");
  if (res->error) return Error(*res->error);
  return res->reply.AsText();
}

}  // namespace tavrolin::idserver
