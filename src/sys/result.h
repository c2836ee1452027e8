// Result<T, E>: a value or an error, the return type of every fallible
// operation. Errors are values: nothing in the library throws across a
// component boundary.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace qe {

// Wraps an error so that Result<T, E> can be built from it unambiguously,
// even when T and E are the same type: `return Err(FormatError{...});`.
template <class E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};
template <class E>
Err(E) -> Err<E>;

// The value of a Result<void, E> that succeeded.
struct Ok {};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Ok) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<Ok, E> v_;
};

}  // namespace qe

// Propagates the error of a Result-returning expression, converting it to the
// caller's error type (which must be constructible from it). Usage:
//   QE_TRY(auto header, parse_header(bytes));
//   QE_TRY_VOID(write_all(file, data));
#define QE_CONCAT_INNER(a, b) a##b
#define QE_CONCAT(a, b) QE_CONCAT_INNER(a, b)
#define QE_TRY(decl, expr) QE_TRY_IMPL(QE_CONCAT(qe_try_, __LINE__), decl, expr)
#define QE_TRY_IMPL(tmp, decl, expr)                              \
  auto tmp = (expr);                                              \
  if (!tmp.ok()) return ::qe::Err(std::move(tmp).error());        \
  decl = std::move(tmp).value()
#define QE_TRY_VOID(expr)                                         \
  do {                                                            \
    auto qe_try_void_ = (expr);                                   \
    if (!qe_try_void_.ok())                                       \
      return ::qe::Err(std::move(qe_try_void_).error());          \
  } while (0)
