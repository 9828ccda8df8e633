// Result<T>: a value or the user-facing message that explains why there is none.
// Messages are the product's own sentences and reach the page or the user unchanged.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvinex {

// The failure side of a Result; converts to a Result of any type.
struct Failure {
  std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.message)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, Failure>)
  Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const& { assert(!ok()); return std::get<1>(state_); }
  std::string&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, std::string> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Failure failure) : error_(std::move(failure.message)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }
  const std::string& error() const& { assert(!ok_); return error_; }
  std::string&& error() && { assert(!ok_); return std::move(error_); }

 private:
  std::string error_;
  bool ok_ = true;
};

inline Result<void> ok() { return {}; }

}  // namespace corvinex

// TRY(expr): the value of a Result, or return its message from the enclosing function.
// Use it only as a whole statement or as the whole initialiser of a variable: g++ does not destroy parts of
// an enclosing expression that were already built (a member of a braced initialiser, another argument) when
// the statement expression returns, so `T{a, TRY(b)}` or `f(std::string(x), TRY(y))` leak on failure.
#define TRY(...)                                                        \
  ({                                                                    \
    auto&& corvinex_try_result_ = (__VA_ARGS__);                        \
    if (!corvinex_try_result_.ok())                                     \
      return ::corvinex::Failure{std::move(corvinex_try_result_).error()}; \
    std::move(corvinex_try_result_).value();                            \
  })
