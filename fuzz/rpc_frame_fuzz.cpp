// Feeds arbitrary bytes to the frame reader and the request/answer decoders, in the chunks a
// socket might deliver them. Whatever decodes must encode again and decode to the same call, and
// an answer read from parser events must read the same through a document tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rpc/codec.h"
#include "rpc/registry.h"

using namespace tavrolin::rpc;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void OnePayload(const std::string& payload) {
  if (auto req = DecodeRequest(payload); req.ok() && !req->args_error) {
    auto again = DecodeRequest(EncodeRequest(*req));
    Check(again.ok() && !again->args_error);
    Check(again->id == req->id && again->method == req->method && again->args == req->args);
  }
  const auto resp = DecodeResponse(payload);
  const auto tree = DecodeResponseTree(payload);
  Check(resp.ok() == tree.ok());
  if (resp.ok()) {
    Check(resp->id == tree->id && resp->error == tree->error && resp->reply == tree->reply);
  } else {
    Check(resp.error().message() == tree.error().message());
  }
  if (resp.ok()) {
    auto again = DecodeResponse(EncodeResponse(*resp));
    Check(again.ok() && again->id == resp->id && again->error == resp->error);
    if (!resp->error) Check(again->reply == resp->reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so partial reads are exercised too.
  const size_t chunk = 1 + data[0] % 17;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  // Raw payload without framing: the decoders alone.
  OnePayload(std::string(bytes, n));
  FrameReader reader;
  for (size_t off = 0; off < n; off += chunk) {
    reader.Feed(bytes + off, std::min(chunk, n - off));
    while (true) {
      auto next = reader.Next();
      if (!next.ok()) return 0;  // the connection would be dropped here
      if (!next->has_value()) break;
      OnePayload(**next);
    }
  }
  return 0;
}
