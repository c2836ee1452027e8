/*
 * Builds the two kinds of sealed lexical error, a geometry text or a wrapped posting stream error,
 * and gives each its own message prefix; only the postings kind reports an underlying cause.
 */
#include "fts/sealed_lexical_error.h"

#include <utility>

namespace qe {

SealedLexicalError SealedLexicalError::geometry_error(const char* text) {
  SealedLexicalError e;
  e.kind = Kind::Geometry;
  e.geometry = text;
  return e;
}

SealedLexicalError::SealedLexicalError(PostingStreamError error) : kind(Kind::Postings), postings(std::move(error)) {}

std::string SealedLexicalError::message() const {
  if (kind == Kind::Postings) return "sealed lexical postings: " + postings.message();
  return std::string("sealed lexical geometry: ") + geometry;
}

const Error* SealedLexicalError::cause() const { return kind == Kind::Postings ? &postings : nullptr; }

}  // namespace qe
