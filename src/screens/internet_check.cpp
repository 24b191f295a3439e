#include "screens/screens_internal.h"

namespace tavrolin::screens::internal {

InternetCheck::InternetCheck(const std::function<bool(std::stop_token)>& check) {
  std::promise<bool> promise;
  answer_ = promise.get_future();
  thread_ = std::jthread([check, promise = std::move(promise)](std::stop_token stop) mutable {
    try {
      promise.set_value(check && check(stop));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
}

bool InternetCheck::Up() {
  return answer_.get();
}

}  // namespace tavrolin::screens::internal
