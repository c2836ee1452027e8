// A structured lexical query term in one of its six forms, the concrete
// weighted terms it expands to, and the errors of malformed forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fts/controlled_sort.h"
#include "fts/lexical_execution_failure.h"
#include "fts/lexical_filter_error.h"
#include "fts/lexical_index_error.h"
#include "scan/query_error.h"
#include "sys/error.h"
#include "sys/interrupt.h"

namespace qe {

inline constexpr uint16_t kFullWeight = 1000;
inline constexpr uint32_t kMaxFuzzyDistance = 2;

struct LexicalQueryTerm {
  enum class Form : uint32_t {
    Terms = 0,                    // terms, field_weights
    Phrase = 1,                   // terms in phrase order, field, slop
    Prefix = 2,                   // text, field
    TermsWithTrailingPrefix = 3,  // terms (leading), text (trailing prefix), field_weights
    Fuzzy = 4,                    // text, field, max_distance
    Phonetic = 5,                 // text, field
  };

  Form form = Form::Terms;
  std::vector<std::string> terms;
  std::string text;
  std::vector<FieldWeight> field_weights;
  uint16_t field = 0;
  uint32_t slop = 0;
  uint32_t max_distance = 0;

  // Forms 2 to 5 look their terms up in the vocabulary.
  bool needs_vocabulary() const { return form != Form::Terms && form != Form::Phrase; }
};

// One concrete term of a query term.
struct TermExpansion {
  static constexpr uint32_t kTerm = 0, kPhraseTerm = 1, kPrefix = 2, kFuzzy = 3, kPhonetic = 4;
  std::string text;
  uint32_t kind = kTerm;
  uint32_t edit_distance = 0;  // fuzzy matches only
  uint16_t weight = kFullWeight;
  bool operator==(const TermExpansion&) const = default;
};

struct LexicalQueryFormErrorVariants {
  struct EmptyStructuredQuery {
    static std::string message() { return "structured lexical query must not be empty"; }
  };
  struct FuzzyDistanceTooLarge {
    uint32_t distance = 0, maximum = 0;
    std::string message() const {
      return "fuzzy distance " + std::to_string(distance) + " exceeds maximum " + std::to_string(maximum);
    }
  };
  struct PhoneticNotUtf8 {
    static std::string message() { return "phonetic query must be UTF-8"; }
  };
  struct PhoneticNoEncodableLetters {
    static std::string message() { return "phonetic query has no encodable letters"; }
  };
  using Value =
      std::variant<EmptyStructuredQuery, FuzzyDistanceTooLarge, PhoneticNotUtf8, PhoneticNoEncodableLetters>;
};

class LexicalQueryFormError final : public ErrorVariant<LexicalQueryFormErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
};

// The failure of expanding a query term or of preparing its expansions: a
// malformed form, a stop, a failure of the vocabularies, phrase checks or
// memory (a QueryError that is not a stop), a lexical index error, or
// selected-row sets that do not fit the sources.
struct StructuredQueryErrorVariants {
  struct Form : WrapsError<LexicalQueryFormError> {
    std::string message() const { return inner(); }
  };
  struct Stopped {
    InterruptReason reason = InterruptReason::Cancelled;
    std::string message() const { return lexical_interrupt_text(reason); }
  };
  struct Query : WrapsError<QueryError> {
    std::string message() const { return inner(); }
  };
  struct Index : WrapsError<LexicalIndexError> {
    std::string message() const { return inner(); }
  };
  struct Filter : WrapsError<LexicalFilterError> {
    std::string message() const { return inner(); }
  };
  using Value = std::variant<Form, Stopped, Query, Index, Filter>;
};

class StructuredQueryError final : public ErrorVariant<StructuredQueryErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  StructuredQueryError(LexicalQueryFormError e)  // NOLINT: wraps implicitly
      : ErrorVariant(Form{{std::make_shared<const LexicalQueryFormError>(std::move(e))}}) {}
  StructuredQueryError(InterruptReason reason) : ErrorVariant(Stopped{reason}) {}  // NOLINT
  // A query error that is an interruption becomes Stopped.
  StructuredQueryError(QueryError e);  // NOLINT
  StructuredQueryError(LexicalIndexError e)  // NOLINT
      : ErrorVariant(Index{{std::make_shared<const LexicalIndexError>(std::move(e))}}) {}

  StructuredQueryError(LexicalExecutionFailure e);  // NOLINT
  StructuredQueryError(LexicalFilterError e)         // NOLINT
      : ErrorVariant(Filter{{std::make_shared<const LexicalFilterError>(std::move(e))}}) {}

  // The stop this error is, if any.
  std::optional<InterruptReason> stop() const;
};

}  // namespace qe
