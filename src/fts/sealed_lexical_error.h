// SealedLexicalError: the error of the lexical region of a sealed segment
// (building, encoding, parsing, locating and rewriting it).
#pragma once

#include <cstdint>
#include <string>

#include "fts/posting_stream_error.h"
#include "sys/error.h"

namespace qe {

class SealedLexicalError final : public Error {
 public:
  enum class Kind : uint8_t {
    Geometry,  // geometry: a fixed text
    Postings,  // postings
  };

  Kind kind = Kind::Geometry;
  const char* geometry = "";
  PostingStreamError postings;

  static SealedLexicalError geometry_error(const char* text);
  SealedLexicalError(PostingStreamError error);  // NOLINT: wraps implicitly for QE_TRY

  std::string message() const override;
  const Error* cause() const override;

 private:
  SealedLexicalError() = default;
};

}  // namespace qe
