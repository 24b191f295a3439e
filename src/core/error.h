// Error values: the exact message text plus an optional wrapped cause (printf's %w).
#pragma once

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
// One printf argument in a form the formatter understands.
struct FmtArg {
  enum Kind { kInt, kUint, kDouble, kString, kBool } kind;
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  std::string s;
  bool b = false;
};
template <class T>
FmtArg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a{FmtArg::kString};
  if constexpr (std::is_same_v<D, Error>) {
    a.s = v.message();
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::kUint;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::kInt;
    a.i = static_cast<long long>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::kDouble;
    a.d = v;
  } else {
    a.s = std::string(std::string_view(v));
  }
  return a;
}
template <class T>
void FindCause(const Error*& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (out == nullptr) out = &v;
  }
}
// printf with Go's verbs: %v and %w print any value in its natural form (%s does too), %t a
// truth value, %d/%x/%c integers, %f/%g/%e numbers, %q a quoted text; width and flags apply.
std::string Format(std::string_view format, const FmtArg* args, size_t count);
}  // namespace detail

// Errorf("failed to contact server %s: %w", url, err): the first Error argument becomes the
// wrapped cause, and %w prints its text.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const detail::FmtArg packed[] = {detail::MakeArg(args)..., detail::FmtArg{detail::FmtArg::kString}};
  std::string text = detail::Format(format, packed, sizeof...(Args));
  const Error* cause = nullptr;
  (detail::FindCause(cause, args), ...);
  if (cause != nullptr) return Error(std::move(text), *cause);
  return Error(std::move(text));
}

// The same formatting, for log lines and screens.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const detail::FmtArg packed[] = {detail::MakeArg(args)..., detail::FmtArg{detail::FmtArg::kString}};
  return detail::Format(format, packed, sizeof...(Args));
}

}  // namespace tavrolin
