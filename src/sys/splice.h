// Moving bytes from one socket to another through a kernel pipe with splice(2), so they never
// pass through user space: the TCP relays and the SOCKS proxy share this step.
#pragma once

#include <cstddef>

namespace tavrolin::sys {

enum class SpliceResult {
  kMoved,        // bytes went through (or a signal interrupted the read); go on
  kEndOfStream,  // the source has no more to send
  kWaitRead,     // the source has nothing now
  kWaitWrite,    // the destination takes nothing now
  kFailed,       // *err holds the reason
};

// One step on non-blocking descriptors: while the pipe is empty (queued == 0), up to chunk bytes
// from `from` into the pipe's write end; then as much of the pipe as `to` takes. queued counts the
// bytes in the pipe not yet sent on.
SpliceResult SpliceStep(int from, int to, int pipe_rd, int pipe_wr, size_t& queued, size_t chunk, int* err);

}  // namespace tavrolin::sys
