// Operating-system error texts in the lower-case form callers match on ("connection refused").
#pragma once

#include <string>

namespace tavrolin::rpc {

std::string ErrnoText(int err);

}  // namespace tavrolin::rpc
