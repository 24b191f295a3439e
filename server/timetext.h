// The long default text form of an instant, as agents parse it for hub handshakes:
// "2024-11-05 08:11:00.123456 +0000 UTC" (fraction without trailing zeros, absent when zero).
#pragma once

#include <cstdint>
#include <string>

namespace tavrolin::server {

// nanos: nanoseconds since the Unix epoch, written in UTC.
std::string LongTimeText(int64_t nanos);
int64_t NowNanos();

}  // namespace tavrolin::server
