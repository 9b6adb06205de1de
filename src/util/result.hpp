/*
 * Carries a success value or an error out of a call. A function returns a plain T or an Err, which
 * convert implicitly, and the caller checks ok() before reading value() or error(). The void form
 * has no value to store, so it keeps a flag beside the error.
 */
#pragma once
// A small value-or-error type for module boundaries (no exceptions cross
// them). Error defaults to a user-readable text.
#include <string>
#include <utility>
#include <variant>

namespace holvik::util {

// The wrapper keeps failure distinct from success even when T and E are both std::string.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;
inline Err<std::string> err(std::string text) { return Err<std::string>{std::move(text)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Reading the side that is not held throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Err<F> e) : err_(E(std::move(e.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

 private:
  // Stays default-constructed on success, so E needs a default constructor here.
  E err_{};
  bool failed_ = false;
};

using Status = Result<void, std::string>;

}  // namespace holvik::util
