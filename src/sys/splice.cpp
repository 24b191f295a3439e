#include "sys/splice.h"

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

namespace tavrolin::sys {

SpliceResult SpliceStep(int from, int to, int pipe_rd, int pipe_wr, size_t& queued, size_t chunk, int* err) {
  if (queued == 0) {
    const ssize_t n = ::splice(from, nullptr, pipe_wr, nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) return SpliceResult::kEndOfStream;
    if (n < 0) {
      if (errno == EINTR) return SpliceResult::kMoved;
      if (errno == EAGAIN) return SpliceResult::kWaitRead;
      *err = errno;
      return SpliceResult::kFailed;
    }
    queued = static_cast<size_t>(n);
  }
  while (queued > 0) {
    const ssize_t m = ::splice(pipe_rd, nullptr, to, nullptr, queued, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (m > 0) {
      queued -= static_cast<size_t>(m);
      continue;
    }
    if (m < 0 && errno == EINTR) continue;
    if (m < 0 && errno == EAGAIN) return SpliceResult::kWaitWrite;
    *err = m < 0 ? errno : EPIPE;
    return SpliceResult::kFailed;
  }
  return SpliceResult::kMoved;
}

}  // namespace tavrolin::sys
