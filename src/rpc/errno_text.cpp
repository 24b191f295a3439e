#include "rpc/errno_text.h"

#include <cctype>
#include <cstring>

namespace tavrolin::rpc {

std::string ErrnoText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace tavrolin::rpc
