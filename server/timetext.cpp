#include "server/timetext.h"

#include <chrono>

#include "core/timefmt.h"

namespace tavrolin::server {

std::string LongTimeText(int64_t nanos) {
  const auto t =
      timefmt::Time(std::chrono::duration_cast<timefmt::Time::duration>(std::chrono::nanoseconds(nanos)));
  return timefmt::FormatDefault(t, timefmt::Zone::UTC);
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(timefmt::Now().time_since_epoch()).count();
}

}  // namespace tavrolin::server
