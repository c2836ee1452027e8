// Errors of text analysis: query text refused at the boundary, and rejected
// token-sequence vocabularies.
#pragma once

#include <cstdint>
#include <string>

#include "sys/error.h"

namespace qe {

// A vocabulary entry (canonical term and its surface forms) that cannot
// become part of a token-sequence map.
class VocabularyError : public Error {
 public:
  enum class Kind : uint8_t {
    EmptyCanonicalTerm,
    SurfaceFormWithoutTerms,  // surface_form
    TooManyTerms,             // surface_form, term_count, limit
    SurfaceFormClaimed,       // surface_form, holder, claimant
  };

  static VocabularyError empty_canonical_term();
  static VocabularyError surface_form_without_terms(std::string surface_form);
  static VocabularyError too_many_terms(std::string surface_form, uint64_t term_count,
                                        uint64_t limit);
  static VocabularyError surface_form_claimed(std::string surface_form, std::string holder,
                                              std::string claimant);

  Kind kind = Kind::EmptyCanonicalTerm;
  std::string surface_form;
  std::string holder;
  std::string claimant;
  uint64_t term_count = 0;
  uint64_t limit = 0;

  std::string message() const override;
};

class TextAnalysisError : public Error {
 public:
  enum class Kind : uint8_t {
    TextTooLong,   // length, limit
    InvalidUtf8,   // valid_up_to
    Vocabulary,    // vocabulary
  };

  static TextAnalysisError text_too_long(uint64_t length, uint64_t limit);
  static TextAnalysisError invalid_utf8(uint64_t valid_up_to);
  TextAnalysisError(VocabularyError error);  // NOLINT: wraps implicitly for QE_TRY

  Kind kind = Kind::TextTooLong;
  uint64_t length = 0;
  uint64_t limit = 0;
  uint64_t valid_up_to = 0;
  VocabularyError vocabulary;

  std::string message() const override;
  const Error* cause() const override;

 private:
  TextAnalysisError() = default;
};

}  // namespace qe
