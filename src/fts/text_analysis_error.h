// Errors of text analysis: query text refused at the boundary, and rejected
// token-sequence vocabularies.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "sys/error.h"

namespace qe {

// A vocabulary entry (canonical term and its surface forms) that cannot
// become part of a token-sequence map.
struct VocabularyErrorVariants {
  // As the first alternative of Value, this is what a default-constructed variant holds.
  struct EmptyCanonicalTerm {
    static std::string message() { return "vocabulary canonical term was empty"; }
  };
  // add_token_sequences reports this both when cutting the form yields no result and when it
  // yields an empty list.
  struct SurfaceFormWithoutTerms {
    std::string surface_form;
    std::string message() const { return "surface form for " + surface_form + " had no terms"; }
  };
  // term_count is the full length of the cut form. The check is strict, so a form of exactly limit
  // terms is accepted and one of limit + 1 is refused.
  struct TooManyTerms {
    std::string surface_form;
    uint64_t term_count = 0, limit = 0;
    std::string message() const {
      return "surface form for " + surface_form + " has " + std::to_string(term_count) + " terms, over the " +
             std::to_string(limit) + " limit";
    }
  };
  // Claims are compared by cut term sequence, not spelling, so two differently written forms can
  // collide. Repeating a sequence for the same canonical term is no error; surface_form is the
  // later form, holder the canonical term stored first.
  struct SurfaceFormClaimed {
    std::string surface_form, holder, claimant;
    std::string message() const {
      return "surface form " + surface_form + " is already claimed by " + holder + "; " + claimant +
             " cannot take it";
    }
  };
  using Value = std::variant<EmptyCanonicalTerm, SurfaceFormWithoutTerms, TooManyTerms, SurfaceFormClaimed>;
};

class VocabularyError : public ErrorVariant<VocabularyErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static VocabularyError empty_canonical_term() { return EmptyCanonicalTerm{}; }
  static VocabularyError surface_form_without_terms(std::string surface_form) {
    return SurfaceFormWithoutTerms{std::move(surface_form)};
  }
  static VocabularyError too_many_terms(std::string surface_form, uint64_t term_count, uint64_t limit) {
    // Braces fill the members in declaration order; both counts are uint64_t, so reordering the
    // members would silently swap them in the message.
    return TooManyTerms{std::move(surface_form), term_count, limit};
  }
  static VocabularyError surface_form_claimed(std::string surface_form, std::string holder, std::string claimant) {
    return SurfaceFormClaimed{std::move(surface_form), std::move(holder), std::move(claimant)};
  }
};

struct TextAnalysisErrorVariants {
  struct TextTooLong {
    uint64_t length = 0, limit = 0;
    std::string message() const {
      return "analyzed text is " + std::to_string(length) + " bytes, over the " + std::to_string(limit) +
             "-byte limit";
    }
  };
  struct InvalidUtf8 {
    uint64_t valid_up_to = 0;
    std::string message() const { return "input is not valid UTF-8 at byte " + std::to_string(valid_up_to); }
  };
  // Holds the inner error by value, so a copy of the outer error carries its own cause.
  struct Vocabulary {
    VocabularyError vocabulary;
    std::string message() const { return "vocabulary rejected: " + vocabulary.message(); }
    // Points into this alternative, so it is valid only while the enclosing error lives and is not
    // reassigned.
    const Error* cause() const { return &vocabulary; }
  };
  using Value = std::variant<TextTooLong, InvalidUtf8, Vocabulary>;
};

class TextAnalysisError : public ErrorVariant<TextAnalysisErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  TextAnalysisError(VocabularyError error) : ErrorVariant(Vocabulary{std::move(error)}) {}  // NOLINT: wraps implicitly for QE_TRY
  static TextAnalysisError text_too_long(uint64_t length, uint64_t limit) { return TextTooLong{length, limit}; }
  static TextAnalysisError invalid_utf8(uint64_t valid_up_to) { return InvalidUtf8{valid_up_to}; }
};

}  // namespace qe
