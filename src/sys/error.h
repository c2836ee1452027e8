// The common face of every error value in the library.
//
// Each component has its own error type (FormatError, SegmentError,
// ManifestError, StoreError, ...). They all derive from qe::Error so that the
// C boundary can print any of them and walk the cause chain, for example to
// find a format-version failure nested several levels deep.
//
// Conventions:
//  - An error type is a plain value (copyable).
//  - message() renders the variant's message template; messages are lower-case
//    phrases without a final period.
//  - cause() returns the wrapped lower error, or nullptr. A wrapped error is
//    held by value, or through std::shared_ptr<const T> where the types nest.
//
// A new error type is a declaration of its variants: one small struct per
// variant holding its fields and rendering its own message, gathered in a
// std::variant named `Value`; ErrorVariant supplies the rest.
//
//   struct RegionErrorVariants {
//     struct Truncated {
//       uint64_t need = 0, got = 0;
//       std::string message() const {
//         return "region is truncated: need " + std::to_string(need) + " bytes, got " + std::to_string(got);
//       }
//     };
//     struct Overflow {
//       static std::string message() { return "region arithmetic overflowed"; }
//     };
//     struct Codec : WrapsError<CodecError> {   // keeps `source`, gives cause()
//       std::string message() const { return "region codec: " + inner(); }
//     };
//     using Value = std::variant<Truncated, Overflow, Codec>;
//   };
//   class RegionError final : public ErrorVariant<RegionErrorVariants> {
//    public:
//     using ErrorVariant::ErrorVariant;
//   };
//
//   return Err(RegionError::Truncated{16, 3});   // any variant converts
//   if (const auto* t = error.as<RegionError::Truncated>()) ... t->need ...
//   error.is<RegionError::Overflow>()
//
// message() and cause() forward to the variant held (null for none; a variant
// holding a lower error by value derives from HoldsError<LowerError>). Types
// with many factory call sites keep one-line forwards (`static RegionError
// overflow() { return Overflow{}; }`); ones whose tests list kinds in tables
// keep an `enum class Kind` in variant order and `kind()` from value.index().
// Older types still hand-write an enum `kind`, the union of fields, factories and a message switch.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qe {

class Error {
 public:
  virtual ~Error() = default;
  virtual std::string message() const = 0;
  virtual const Error* cause() const { return nullptr; }
};

// The base of a variant that wraps a lower error: holds it as `source`,
// reports it as the cause and renders it with inner() ("" when absent).
template <class Source = Error>
struct WrapsError {
  std::shared_ptr<const Source> source;
  const Error* cause() const { return source.get(); }
  std::string inner() const { return source ? source->message() : std::string(); }
};

// The base of a variant that holds a lower error by value: keeps it as
// `error` and reports it as the cause. Brace elision lets the variant be
// built from the lower error alone (`Format{format_error}`).
template <class E>
struct HoldsError {
  E error;
  const Error* cause() const { return &error; }
};

template <class V, class Value>
struct IsErrorAlternative : std::false_type {};
template <class V, class... Alternatives>
struct IsErrorAlternative<V, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<V, Alternatives> || ...)> {};

// The common part of an error type declared as a variant of field structs
// (see above). `Variants` names the structs and their std::variant `Value`;
// deriving from it makes them reachable as `ErrorType::Variant`.
template <class Variants>
class ErrorVariant : public Error, public Variants {
 public:
  using Value = typename Variants::Value;

  ErrorVariant() = default;
  // From one of the variants (implicit, so a variant converts to its error).
  template <class V>
    requires IsErrorAlternative<std::remove_cvref_t<V>, typename Variants::Value>::value
  ErrorVariant(V&& variant) : value(std::forward<V>(variant)) {}

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // The variant held if it is a V, else null.
  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }

  std::string message() const override {
    return std::visit([](const auto& v) { return std::string(v.message()); }, value);
  }
  const Error* cause() const override {
    return std::visit(
        [](const auto& v) -> const Error* {
          if constexpr (requires { v.cause(); }) {
            return v.cause();
          } else {
            return nullptr;
          }
        },
        value);
  }

  Value value;
};

}  // namespace qe
