// Answers read from parser events (see reply_events.cpp).
#pragma once

#include <optional>
#include <string_view>

#include "rpc/codec.h"

namespace tavrolin::rpc {

// The answer as DecodeResponseTree reads it, or nothing when only the tree reading can tell (an
// answer not in the form the agent writes, or one that is an error).
std::optional<Response> DecodeResponseEvents(std::string_view payload);

}  // namespace tavrolin::rpc
