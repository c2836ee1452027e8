// StorePathError: why qe_verify could not use the store path it was given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sys/error.h"

namespace qe {

class StorePathError final : public Error {
 public:
  enum class Kind : uint8_t {
    Missing,          // path
    NotDirectory,     // path
    Io,               // path, source
    VerifyTokenizer,  // detail
  };

  Kind kind = Kind::Missing;
  std::string path;
  std::shared_ptr<const Error> source;
  std::string detail;

  static StorePathError missing(std::string path);
  static StorePathError not_directory(std::string path);
  static StorePathError io(std::string path, std::shared_ptr<const Error> source);
  static StorePathError verify_tokenizer(std::string detail);

  std::string message() const override;
  const Error* cause() const override { return kind == Kind::Io ? source.get() : nullptr; }
};

}  // namespace qe
