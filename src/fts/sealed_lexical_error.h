// SealedLexicalError: the error of the lexical region of a sealed segment
// (building, encoding, parsing, locating and rewriting it).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "fts/posting_stream_error.h"
#include "sys/error.h"

namespace qe {

struct SealedLexicalErrorVariants {
  struct Geometry {
    const char* text = "";  // a fixed text
    std::string message() const { return std::string("sealed lexical geometry: ") + text; }
  };
  struct Postings : HoldsError<PostingStreamError> {
    std::string message() const { return "sealed lexical postings: " + error.message(); }
  };
  using Value = std::variant<Geometry, Postings>;
};

class SealedLexicalError final : public ErrorVariant<SealedLexicalErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static SealedLexicalError geometry_error(const char* text) { return Geometry{text}; }
  SealedLexicalError(PostingStreamError error)  // NOLINT: wraps implicitly for QE_TRY
      : ErrorVariant(Postings{std::move(error)}) {}
};

}  // namespace qe
