// Errors are values returned beside results. A failure's text is built once, where it
// happens, and carried unchanged; callers put a prefix and a colon in front of it
// ("manifest: " followed by the inner error's text).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tw {

struct Error {
  std::string text;
};

inline Error wrap(std::string_view prefix, const Error& inner) {
  std::string text(prefix);
  text += ": ";
  text += inner.text;
  return Error{std::move(text)};
}

// A value or an error, never both. `if (auto r = f(); !r) return r.error();`
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : value_(std::move(error)) {}

  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(value_); }
  const T& value() const& { return std::get<0>(value_); }
  T&& value() && { return std::get<0>(std::move(value_)); }
  T* operator->() { return &std::get<0>(value_); }
  const T* operator->() const { return &std::get<0>(value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(value_); }

 private:
  std::variant<T, Error> value_;
};

// Success or an error: `if (auto r = f(); !r) return r.error();` reads the same as for a
// value. A default-constructed result is success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

// One error whose text is the failures' texts, one per line, in the order given; success when
// every result is.
inline Result<void> joinErrors(const std::vector<Result<void>>& results) {
  std::string text;
  for (const auto& r : results) {
    if (r.ok()) continue;
    if (!text.empty()) text += '\n';
    text += r.error().text;
  }
  if (!text.empty()) return Error{std::move(text)};
  return {};
}

}  // namespace tw
