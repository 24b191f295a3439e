#include "sys/open_files.h"

#include <sys/resource.h>

#include <algorithm>

namespace tavrolin::sys {

size_t RaiseOpenFileLimit(size_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  const rlim_t target = std::min<rlim_t>(static_cast<rlim_t>(want), lim.rlim_max);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < target) {
    rlimit raised = lim;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? want : static_cast<size_t>(lim.rlim_cur);
}

}  // namespace tavrolin::sys
