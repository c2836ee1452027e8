// The shared records and errors of the lexical index: LexicalIndexError (map
// maintenance and corpus statistics), LexicalSourceError (building a lexical
// index cache or a query's view), SegmentRowSets (the candidate and excluded
// rows of one lexical source) and LexicalSourcePin (where a source comes
// from).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <roaring/roaring.hh>

#include "fts/posting_stream_error.h"
#include "sys/segment_id.h"
#include "sys/error.h"
#include "sys/interrupt.h"
#include "sys/store_error.h"

namespace qe {

enum class CorpusStatisticsReason : uint8_t { InvalidK1, InvalidB, NoDocuments, NoAnalyzedTokens };

[[nodiscard]] const char* corpus_statistics_reason_text(CorpusStatisticsReason reason);

class LexicalIndexError final : public Error {
 public:
  enum class Kind : uint8_t {
    PostingsRejected,                 // postings
    WeightedCursorSlotAbsent,         // slot
    LiveDocumentFrequencyCacheFailed, // text
    CorpusStatistics,                 // reason
    RowOrder,                         // row
    LiveRowOutsideSegment,            // row, segment_ordinal, rows
    LiveRowWithoutLength,             // row, segment_ordinal
    ReplacedRowOutsideSegment,        // row, rows
    ReplacedRowWithoutPosting,        // row
    RowCountExhausted,                // rows
  };

  Kind kind = Kind::PostingsRejected;
  PostingStreamError postings;
  uint64_t slot = 0;
  std::string text;
  CorpusStatisticsReason reason = CorpusStatisticsReason::NoDocuments;
  uint32_t row = 0;
  uint64_t segment_ordinal = 0;
  uint32_t rows = 0;

  LexicalIndexError(PostingStreamError rejected);  // NOLINT: wraps implicitly for QE_TRY
  static LexicalIndexError weighted_cursor_slot_absent(uint64_t slot);
  static LexicalIndexError live_document_frequency_cache_failed(std::string text);
  static LexicalIndexError corpus_statistics(CorpusStatisticsReason reason);
  static LexicalIndexError row_order(uint32_t row);
  static LexicalIndexError live_row_outside_segment(uint32_t row, uint64_t segment_ordinal, uint32_t rows);
  static LexicalIndexError live_row_without_length(uint32_t row, uint64_t segment_ordinal);
  static LexicalIndexError replaced_row_outside_segment(uint32_t row, uint32_t rows);
  static LexicalIndexError replaced_row_without_posting(uint32_t row);
  // A map that already holds 2^32 - 1 rows takes no further row.
  static LexicalIndexError row_count_exhausted(uint32_t rows);

  std::string message() const override;
  const Error* cause() const override;

 private:
  LexicalIndexError() = default;
};

// Rows an executor may offer as hits and rows it must never offer.
struct SegmentRowSets {
  ::Roaring candidate_rows;
  ::Roaring excluded_rows;
  uint32_t row_count = 0;
};

struct LexicalSourcePin {
  static constexpr uint32_t kSealed = 0, kActive = 1;
  uint32_t kind = kSealed;
  uint64_t segment_index = 0;  // position in the pinned snapshot's list; sealed sources only
  bool operator==(const LexicalSourcePin&) const = default;
};

// The failure of building a lexical index cache or a query's lexical view.
class LexicalSourceError final : public Error {
 public:
  enum class Kind : uint8_t { StoreFailure, LexicalIndexFailure, MissingDocumentIdentity, Interrupted };

  Kind kind = Kind::StoreFailure;
  std::shared_ptr<const StoreError> store;
  std::optional<LexicalIndexError> lexical;
  SegmentId segment{};
  InterruptReason interrupt = InterruptReason::Cancelled;

  static LexicalSourceError store_failure(StoreError error);
  static LexicalSourceError lexical_index_failure(LexicalIndexError error);
  static LexicalSourceError missing_document_identity(SegmentId segment);
  static LexicalSourceError interrupted(InterruptReason reason);

  std::string message() const override;
  const Error* cause() const override;
};

// "query was cancelled (partial=false)" and its siblings.
[[nodiscard]] std::string lexical_interrupt_text(InterruptReason reason);

}  // namespace qe
