// Feeds arbitrary bytes to the frame reader and the request/answer decoders, in the chunks a
// socket might deliver them. Whatever decodes must encode again and decode to the same call, and
// an answer read from parser events must read the same through a document tree, and our own
// event reader must give nlohmann's parser's events call for call wherever it reads the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "models/json_scan.h"
#include "rpc/codec.h"
#include "rpc/registry.h"

using namespace tavrolin::rpc;
using tavrolin::models::events::Scan;
using tavrolin::models::events::Scanned;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The SAX calls as one text.
struct Recorder {
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;
  std::string calls;

  bool Put(char kind, std::string_view text = {}) {
    calls.push_back(kind);
    calls += std::to_string(text.size());
    calls.push_back(':');
    calls += text;
    return true;
  }
  bool null() { return Put('n'); }
  bool boolean(bool v) { return Put(v ? 't' : 'f'); }
  bool number_integer(number_integer_t v) { return Put('i', std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) { return Put('u', std::to_string(v)); }
  bool number_float(number_float_t, const string_t& text) { return Put('d', text); }
  bool string(string_t& v) { return Put('s', v); }
  bool binary(binary_t&) { return Put('b'); }
  bool start_object(std::size_t) { return Put('{'); }
  bool start_array(std::size_t) { return Put('['); }
  bool end_object() { return Put('}'); }
  bool end_array() { return Put(']'); }
  bool key(string_t& k) { return Put('k', k); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

void SameEvents(const std::string& payload) {
  Recorder ours;
  const Scanned got = Scan(payload, ours);
  if (got == Scanned::kUnhandled) return;
  Recorder theirs;
  Check(nlohmann::json::sax_parse(payload, &theirs));
  Check(got == Scanned::kOk && ours.calls == theirs.calls);
}

void OnePayload(const std::string& payload) {
  SameEvents(payload);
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
