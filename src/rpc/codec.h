// Wire form of calls: length-prefixed JSON frames carrying requests and answers whose values are
// self-describing (plain JSON for text, true/false and numbers; {"$type":…,"value":…} for times
// and registered records). Pure functions over bytes, so they can be fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/result.h"
#include "rpc/value.h"

namespace tavrolin::rpc {

// Largest frame payload either side accepts.
constexpr size_t kMaxFrame = 16u << 20;
// Largest answer a client reads from the root agent. The agent is trusted, and its state at
// 10,000 peers is already about 16 MB; everything it reads itself stays within kMaxFrame, so a
// local caller cannot make it hold more.
constexpr size_t kMaxAgentAnswer = 256u << 20;
// Deepest nesting of lists and maps a decoder accepts.
constexpr int kMaxDepth = 64;

nlohmann::json EncodeValue(const Value& value);
// The text of EncodeValue's tree, written without building it (what requests and answers use).
void WriteValue(jsonw::Writer& w, const Value& value);
Result<Value> DecodeValue(const nlohmann::json& json);

// Time text on the wire: RFC 3339 in UTC with nanoseconds, trailing zeros dropped; the zero time
// travels as "0001-01-01T00:00:00Z".
std::string FormatTime(Time t);
Result<Time> ParseTime(std::string_view text);

struct Request {
  uint64_t id = 0;
  std::string method;
  Value args;
  // Set when the envelope was sound but the arguments were not: answer this error for the id.
  std::optional<Error> args_error;
};

struct Response {
  uint64_t id = 0;
  std::optional<std::string> error;
  Value reply;
};

std::string EncodeRequest(const Request& request);
// An error means the envelope itself is broken (the connection is dropped).
Result<Request> DecodeRequest(std::string_view payload);
std::string EncodeResponse(const Response& response);
// Reads the answer from parser events (no document tree) when it is in the form the agent
// writes; otherwise, and for every error, DecodeResponseTree decides.
Result<Response> DecodeResponse(std::string_view payload);
// The same through a document tree: the reference reading.
Result<Response> DecodeResponseTree(std::string_view payload);

// Frame = 4-byte big-endian length + payload.
std::string Frame(std::string_view payload);

// Splits a byte stream into frame payloads. The buffer holds only bytes that arrived: a header
// announcing a large frame costs nothing until its body comes, and a length above max_frame is
// refused as soon as the header is in.
class FrameReader {
 public:
  explicit FrameReader(size_t max_frame = kMaxFrame) : max_frame_(max_frame) {}
  void Feed(const char* data, size_t size) { buf_.append(data, size); }
  // The next complete payload, nothing when more bytes are needed, or an error for a zero or
  // oversized length (the stream cannot be resynchronised after that).
  Result<std::optional<std::string>> Next();
  size_t Buffered() const { return buf_.size() - pos_; }
  // Bytes held in memory, for callers that watch their footprint.
  size_t Capacity() const { return buf_.capacity(); }

 private:
  size_t max_frame_;
  std::string buf_;
  size_t pos_ = 0;
};

// Reads a length prefix; error when zero or above max_frame.
Result<uint32_t> ParseFrameLength(const unsigned char header[4], size_t max_frame = kMaxFrame);

}  // namespace tavrolin::rpc
