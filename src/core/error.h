// Error values: the exact message text plus an optional wrapped cause (printf's %w).
#pragma once

#include <fmt/printf.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tavrolin {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps has exactly this text.
  bool Is(std::string_view text) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->message_ == text) return true;
    }
    return false;
  }
  bool Contains(std::string_view text) const { return message_.find(text) != std::string::npos; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

namespace detail {
template <class T>
decltype(auto) Printable(const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    return v.message();
  } else {
    return (v);
  }
}
template <class T>
void FindCause(const Error*& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (out == nullptr) out = &v;
  }
}
std::string ReplaceVerbs(std::string_view format);
}  // namespace detail

// Errorf("failed to contact server %s: %w", url, err): printf formatting where %w prints the
// wrapped error's text (and %v prints a value) and the first Error argument becomes the cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string text = fmt::sprintf(detail::ReplaceVerbs(format), detail::Printable(args)...);
  const Error* cause = nullptr;
  (detail::FindCause(cause, args), ...);
  if (cause != nullptr) return Error(std::move(text), *cause);
  return Error(std::move(text));
}

// Sprintf with the same %v/%w handling, for log lines and screens.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return fmt::sprintf(detail::ReplaceVerbs(format), detail::Printable(args)...);
}

}  // namespace tavrolin
