// The identity call in the agents' RPC framing (the same codec as the local RPC).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavrolin::idserver {

// Largest identity answer accepted; a MAC list is far smaller.
inline constexpr uint32_t kMaxRpcAnswer = 64 * 1024;

// The framed request calling method with one text argument.
std::string EncodeTextCall(uint64_t id, const std::string& method, const std::string& argument);

// Length of the frame at the start of data, once its 4-byte header is there.
std::optional<uint32_t> FrameLength(std::string_view data);

// The reply text of one answer payload (without the length header); the answer's error text, a
// wrong id or a reply that is not text give an error.
Result<std::string> DecodeTextAnswer(std::string_view payload, uint64_t id);

}  // namespace tavrolin::idserver
