// ResultMaterializationError: the failure of turning ranked rows into result
// arenas.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "scan/query_error.h"
#include "sys/error.h"
#include "sys/store_error.h"
#include "sys/template_text.h"

namespace qe {

// One struct per failure, holding just the values its message prints. Value and Kind list these
// structs in the same order, and that order is a contract: ResultMaterializationError::kind casts
// the variant's index straight to Kind. A new failure has to be added at the same position in both
// lists.
struct ResultMaterializationErrorVariants {
  struct RankOutside {
    uint64_t rank = 0, count = 0;  // count: the rows returned
    std::string message() const {
      return fill_template("result rank {} is outside {} returned rows", rank, count);
    }
  };
  struct RowNoIdentity {
    uint64_t row = 0;
    std::string message() const { return fill_template("result row {} has no document identity", row); }
  };
  struct RowNoText {
    uint64_t row = 0;
    std::string subject;
    std::string message() const { return fill_template("result row {} for {} has no stored text", row, subject); }
  };
  struct RowOutsideSnapshot {
    uint64_t row = 0;
    std::string message() const { return fill_template("result row {} is outside the admitted snapshot", row); }
  };
  struct LexicalSourceOutside {
    uint64_t row = 0;  // the source
    std::string message() const {
      return fill_template("lexical result source {} is outside the admitted assembly", row);
    }
  };
  struct FusedNoSource {
    std::string subject;  // the document
    // Joined by plain concatenation, so the document text appears exactly as given.
    std::string message() const { return "fused document " + subject + " has no ranked source identity"; }
  };
  struct RowMismatch {
    uint64_t row = 0;
    std::string expected, found;
    std::string message() const { return fill_template("result row {} expected {}, found {}", row, expected, found); }
  };
  struct TextAllocation {
    uint64_t count = 0;  // bytes
    std::string message() const { return fill_template("result text allocation of {} bytes failed", count); }
  };
  struct CounterOverflow {
    // Static because there are no fields to read; a call through an instance still compiles, so
    // this alternative can be used like the others.
    static std::string message() { return "result materialization counter overflow"; }
  };
  // The wrapped error's text is passed on unchanged, with no prefix to show that it came through
  // here.
  struct Query : HoldsError<QueryError> {
    std::string message() const { return error.message(); }
  };
  struct Store : HoldsError<StoreError> {
    std::string message() const { return error.message(); }
  };
  using Value = std::variant<RankOutside, RowNoIdentity, RowNoText, RowOutsideSnapshot, LexicalSourceOutside,
                             FusedNoSource, RowMismatch, TextAllocation, CounterOverflow, Query, Store>;
  // Positions must match Value: CounterOverflow, for example, is index 8 in both lists. Reordering
  // one list alone would still compile and make kind report the wrong failure.
  enum class Kind : uint8_t {
    RankOutside,
    RowNoIdentity,
    RowNoText,
    RowOutsideSnapshot,
    LexicalSourceOutside,
    FusedNoSource,
    RowMismatch,
    TextAllocation,
    CounterOverflow,
    Query,
    Store,
  };
};

// The inherited constructors let the factories return a bare alternative, which converts to the
// error on return. Callers therefore need not name the variant or its structs.
class ResultMaterializationError final : public ErrorVariant<ResultMaterializationErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  // Both arguments have the same type and fill the struct by position, rank first and then count,
  // so a swapped pair would compile and print the numbers the wrong way round.
  static ResultMaterializationError rank_outside(uint64_t rank, uint64_t returned) {
    return RankOutside{rank, returned};
  }
  static ResultMaterializationError row_no_text(uint64_t row, std::string subject) {
    return RowNoText{row, std::move(subject)};
  }
  static ResultMaterializationError fused_no_source(std::string document) {
    return FusedNoSource{std::move(document)};
  }
  // expected comes before found, matching the field order in RowMismatch; the compiler cannot tell
  // the two strings apart.
  static ResultMaterializationError row_mismatch(uint64_t row, std::string expected, std::string found) {
    return RowMismatch{row, std::move(expected), std::move(found)};
  }
  static ResultMaterializationError text_allocation(uint64_t bytes) { return TextAllocation{bytes}; }
  static ResultMaterializationError from_query(QueryError error) { return Query{std::move(error)}; }
  static ResultMaterializationError from_store(StoreError error) { return Store{std::move(error)}; }
  // Relies on the shared order of Value and Kind: a held RowMismatch has index 6, which is
  // Kind::RowMismatch.
  Kind kind() const { return static_cast<Kind>(value.index()); }
};

}  // namespace qe
