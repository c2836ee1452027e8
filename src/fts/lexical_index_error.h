// The shared records and errors of the lexical index: LexicalIndexError (map
// maintenance and corpus statistics), LexicalSourceError (building a lexical
// index cache or a query's view), SegmentRowSets (the candidate and excluded
// rows of one lexical source) and LexicalSourcePin (where a source comes
// from).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <roaring/roaring.hh>

#include "fts/posting_stream_error.h"
#include "sys/segment_id.h"
#include "sys/error.h"
#include "sys/interrupt.h"
#include "sys/store_error.h"
#include "sys/template_text.h"

namespace qe {

// A reason added here also needs a case in corpus_statistics_reason_text; without one its message
// would read "corpus statistics unavailable: corpus statistics unavailable".
enum class CorpusStatisticsReason : uint8_t { InvalidK1, InvalidB, NoDocuments, NoAnalyzedTokens };

// The pointer is to a string literal: it is never null, lives as long as the program and must not
// be freed.
[[nodiscard]] const char* corpus_statistics_reason_text(CorpusStatisticsReason reason);

// Every alternative has a message(), and one that wraps another typed error also has a cause()
// leading to it. The factories of LexicalIndexError fill these records by position, so reordering
// fields here means reordering the braces there.
struct LexicalIndexErrorVariants {
  struct PostingsRejected {
    PostingStreamError postings;
    std::string message() const { return "postings rejected: " + postings.message(); }
    // Points into this record, so the result is valid only while the record itself lives and stays
    // where it is.
    const Error* cause() const { return &postings; }
  };
  struct WeightedCursorSlotAbsent {
    uint64_t slot = 0;
    std::string message() const { return fill_template("weighted cursor slot {} is absent", slot); }
  };
  // Carries the failure as text alone, with no typed error behind it and so no cause() here.
  struct LiveDocumentFrequencyCacheFailed {
    std::string text;
    std::string message() const { return "live document frequency cache failed: " + text; }
  };
  struct CorpusStatistics {
    CorpusStatisticsReason reason = CorpusStatisticsReason::NoDocuments;
    std::string message() const {
      return std::string("corpus statistics unavailable: ") + corpus_statistics_reason_text(reason);
    }
  };
  // The row is the one that arrived out of order, not the one that was expected.
  struct RowOrder {
    uint32_t row = 0;
    std::string message() const { return fill_template("documents must arrive in row order; got {}", row); }
  };
  // Filled as {7, 2, 5}, this reads "live lexical row 7 is outside segment 2 row count 5".
  struct LiveRowOutsideSegment {
    uint32_t row = 0;
    uint64_t segment_ordinal = 0;
    uint32_t rows = 0;
    std::string message() const {
      return fill_template("live lexical row {} is outside segment {} row count {}", row, segment_ordinal, rows);
    }
  };
  struct LiveRowWithoutLength {
    uint32_t row = 0;
    uint64_t segment_ordinal = 0;
    std::string message() const {
      return fill_template("live lexical row {} has no length counter in segment {}", row, segment_ordinal);
    }
  };
  struct ReplacedRowOutsideSegment {
    // Both fields have the same type, so swapping them in an initializer compiles silently and
    // only the message shows it.
    uint32_t row = 0, rows = 0;
    std::string message() const {
      return fill_template("replaced lexical row {} is outside the segment's {} rows", row, rows);
    }
  };
  struct ReplacedRowWithoutPosting {
    uint32_t row = 0;
    std::string message() const {
      return fill_template("replaced lexical row {} has no posting for a term of its previous document", row);
    }
  };
  // A map that already holds 2^32 - 1 rows takes no further row.
  struct RowCountExhausted {
    uint32_t rows = 0;
    std::string message() const { return fill_template("lexical map already holds {} rows", rows); }
  };
  using Value = std::variant<PostingsRejected, WeightedCursorSlotAbsent, LiveDocumentFrequencyCacheFailed,
                             CorpusStatistics, RowOrder, LiveRowOutsideSegment, LiveRowWithoutLength,
                             ReplacedRowOutsideSegment, ReplacedRowWithoutPosting, RowCountExhausted>;
};

// The factories return a bare alternative, which the inherited constructors convert to the error
// implicitly; making those constructors explicit would break each of them.
class LexicalIndexError final : public ErrorVariant<LexicalIndexErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  // Lets a function that returns LexicalIndexError pass on a posting stream failure as it is. The
  // rejected error is moved into the record, where cause() still reaches it.
  LexicalIndexError(PostingStreamError rejected)  // NOLINT: wraps implicitly for QE_TRY
      : ErrorVariant(PostingsRejected{std::move(rejected)}) {}
  static LexicalIndexError weighted_cursor_slot_absent(uint64_t slot) { return WeightedCursorSlotAbsent{slot}; }
  static LexicalIndexError live_document_frequency_cache_failed(std::string text) {
    return LiveDocumentFrequencyCacheFailed{std::move(text)};
  }
  static LexicalIndexError corpus_statistics(CorpusStatisticsReason reason) { return CorpusStatistics{reason}; }
  static LexicalIndexError row_order(uint32_t row) { return RowOrder{row}; }
  static LexicalIndexError live_row_outside_segment(uint32_t row, uint64_t segment_ordinal, uint32_t rows) {
    return LiveRowOutsideSegment{row, segment_ordinal, rows};
  }
  static LexicalIndexError live_row_without_length(uint32_t row, uint64_t segment_ordinal) {
    return LiveRowWithoutLength{row, segment_ordinal};
  }
  static LexicalIndexError replaced_row_outside_segment(uint32_t row, uint32_t rows) {
    return ReplacedRowOutsideSegment{row, rows};
  }
  static LexicalIndexError replaced_row_without_posting(uint32_t row) { return ReplacedRowWithoutPosting{row}; }
  static LexicalIndexError row_count_exhausted(uint32_t rows) { return RowCountExhausted{rows}; }
};

// Rows an executor may offer as hits and rows it must never offer.
struct SegmentRowSets {
  ::Roaring candidate_rows;
  ::Roaring excluded_rows;
  // Kept beside the bitmaps because a Roaring set does not know how many rows its segment has: one
  // whose highest row is 3 looks the same for 4 rows as for 10.
  uint32_t row_count = 0;
};

// The defaulted comparison looks at both fields whatever the kind, so an active pin should leave
// segment_index at 0: {kActive, 0} and {kActive, 3} are not equal.
struct LexicalSourcePin {
  static constexpr uint32_t kSealed = 0, kActive = 1;
  uint32_t kind = kSealed;
  uint64_t segment_index = 0;  // position in the pinned snapshot's list; sealed sources only
  bool operator==(const LexicalSourcePin&) const = default;
};

// "query was cancelled (partial=false)" and its siblings.
[[nodiscard]] std::string lexical_interrupt_text(InterruptReason reason);

// The failure of building a lexical index cache or a query's lexical view.
struct LexicalSourceErrorVariants {
  // The store error is shared, so copies of this record point to one immutable object. A default
  // record holds none: message() then gives "store failure" and cause() is null.
  struct StoreFailure {
    std::shared_ptr<const StoreError> store;
    std::string message() const { return store ? store->message() : std::string("store failure"); }
    const Error* cause() const { return store.get(); }
  };
  // The message is the inner error's text without a prefix, so printing both the message and the
  // first cause repeats it. For rejected postings the next cause down is the posting stream error.
  struct LexicalIndexFailure {
    LexicalIndexError lexical;
    std::string message() const { return lexical.message(); }
    const Error* cause() const { return &lexical; }
  };
  struct MissingDocumentIdentity {
    SegmentId segment{};
    std::string message() const { return "sealed lexical segment " + segment.hex() + " has no document identity"; }
  };
  // Wording comes from lexical_interrupt_text, so a stop reads the same wherever that function is
  // used.
  struct Interrupted {
    InterruptReason interrupt = InterruptReason::Cancelled;
    std::string message() const { return lexical_interrupt_text(interrupt); }
  };
  using Value = std::variant<StoreFailure, LexicalIndexFailure, MissingDocumentIdentity, Interrupted>;
};

class LexicalSourceError final : public ErrorVariant<LexicalSourceErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  // Moves the error into a new shared object, so a record made here always has a store error to
  // report.
  static LexicalSourceError store_failure(StoreError error) {
    return StoreFailure{std::make_shared<const StoreError>(std::move(error))};
  }
  static LexicalSourceError lexical_index_failure(LexicalIndexError error) {
    return LexicalIndexFailure{std::move(error)};
  }
  static LexicalSourceError missing_document_identity(SegmentId segment) { return MissingDocumentIdentity{segment}; }
  static LexicalSourceError interrupted(InterruptReason reason) { return Interrupted{reason}; }
};

}  // namespace qe
