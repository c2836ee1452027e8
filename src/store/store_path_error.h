// StorePathError: why qe_verify could not use the store path it was given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "sys/error.h"

namespace qe {

// The failures as plain structs, each with the fields its message needs; Value holds one of them
// at a time.
struct StorePathErrorVariants {
  struct Missing {
    std::string path;
    std::string message() const { return "store path " + path + " does not exist"; }
  };
  struct NotDirectory {
    std::string path;
    std::string message() const { return "store path " + path + " is not a directory"; }
  };
  struct Io : WrapsError<> {
    std::string path;
    std::string message() const { return "store I/O " + path + ": " + inner(); }
  };
  struct VerifyTokenizer {
    std::string detail;
    std::string message() const { return "verify tokenizer: " + detail; }
  };
  using Value = std::variant<Missing, NotDirectory, Io, VerifyTokenizer>;
  // Must keep the order of the alternatives in Value, because kind() casts the variant's index:
  // NotDirectory is alternative 1 and so has to be enumerator 1. Reordering one list alone would
  // misreport failures.
  enum class Kind : uint8_t { Missing, NotDirectory, Io, VerifyTokenizer };
};

class StorePathError final : public ErrorVariant<StorePathErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static StorePathError missing(std::string path) { return Missing{std::move(path)}; }
  static StorePathError not_directory(std::string path) { return NotDirectory{std::move(path)}; }
  static StorePathError io(std::string path, std::shared_ptr<const Error> source) {
    // Aggregate initialisation fills the base first: the inner braces give WrapsError the cause,
    // and the value after them is the path.
    return Io{{std::move(source)}, std::move(path)};
  }
  static StorePathError verify_tokenizer(std::string detail) { return VerifyTokenizer{std::move(detail)}; }
  Kind kind() const { return static_cast<Kind>(value.index()); }
};

}  // namespace qe
