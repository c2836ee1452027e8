/*
 * Builds the error values of text analysis and renders them as text. A factory fills just the
 * fields its kind uses, and message() switches on that kind and reads the same fields back, so the
 * two must change together. A vocabulary error travels inside a TextAnalysisError, whose message()
 * prefixes the inner text and whose cause() exposes the inner error.
 */
#include "fts/text_analysis_error.h"

#include <utility>

namespace qe {

// Sets no kind, so a default-constructed error has to mean the empty canonical term.
VocabularyError VocabularyError::empty_canonical_term() { return VocabularyError{}; }

VocabularyError VocabularyError::surface_form_without_terms(std::string surface_form) {
  VocabularyError e;
  e.kind = Kind::SurfaceFormWithoutTerms;
  e.surface_form = std::move(surface_form);
  return e;
}

VocabularyError VocabularyError::too_many_terms(std::string surface_form, uint64_t term_count,
                                                uint64_t limit) {
  VocabularyError e;
  e.kind = Kind::TooManyTerms;
  e.surface_form = std::move(surface_form);
  e.term_count = term_count;
  e.limit = limit;
  return e;
}

// Holder is the canonical term that already owns the form and claimant the refused one; swapping
// them still compiles but reverses the message.
VocabularyError VocabularyError::surface_form_claimed(std::string surface_form, std::string holder,
                                                      std::string claimant) {
  VocabularyError e;
  e.kind = Kind::SurfaceFormClaimed;
  e.surface_form = std::move(surface_form);
  e.holder = std::move(holder);
  e.claimant = std::move(claimant);
  return e;
}

std::string VocabularyError::message() const {
  switch (kind) {
    case Kind::EmptyCanonicalTerm:
      return "vocabulary canonical term was empty";
    case Kind::SurfaceFormWithoutTerms:
      return "surface form for " + surface_form + " had no terms";
    case Kind::TooManyTerms:
      return "surface form for " + surface_form + " has " + std::to_string(term_count) +
             " terms, over the " + std::to_string(limit) + " limit";
    case Kind::SurfaceFormClaimed:
      return "surface form " + surface_form + " is already claimed by " + holder + "; " +
             claimant + " cannot take it";
  }
  // Reached only if kind holds none of the values above; with no default label, compilers can warn
  // when a new kind lacks a case.
  return "vocabulary rejected";
}

TextAnalysisError TextAnalysisError::text_too_long(uint64_t length, uint64_t limit) {
  TextAnalysisError e;
  e.kind = Kind::TextTooLong;
  e.length = length;
  e.limit = limit;
  return e;
}

TextAnalysisError TextAnalysisError::invalid_utf8(uint64_t valid_up_to) {
  TextAnalysisError e;
  e.kind = Kind::InvalidUtf8;
  e.valid_up_to = valid_up_to;
  return e;
}

TextAnalysisError::TextAnalysisError(VocabularyError error)
    : kind(Kind::Vocabulary), vocabulary(std::move(error)) {}

std::string TextAnalysisError::message() const {
  switch (kind) {
    case Kind::TextTooLong:
      return "analyzed text is " + std::to_string(length) + " bytes, over the " +
             std::to_string(limit) + "-byte limit";
    case Kind::InvalidUtf8:
      return "input is not valid UTF-8 at byte " + std::to_string(valid_up_to);
    case Kind::Vocabulary:
      return "vocabulary rejected: " + vocabulary.message();
  }
  return "text analysis failed";
}

// The pointer refers to a member of this object, so it must not outlive the error; other kinds
// give null.
const Error* TextAnalysisError::cause() const {
  return kind == Kind::Vocabulary ? &vocabulary : nullptr;
}

}  // namespace qe
