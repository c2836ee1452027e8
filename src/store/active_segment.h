// ActiveSegment: the documents written since the last seal, in memory, as
// parallel per-row columns. An installed segment is never changed (apart from
// its once-filled lexical contribution): writers copy it, change the copy and
// install the copy whole with the next generation, so readers may hold one as
// long as they like without locks.
//
// Invariants (R = ids.size()):
//  - revisions, log_seqs, timestamps, metadata_ends and factors have R
//    entries; vectors R × dims values; codes R × ceil(dims / 2) bytes; dims
//    is set whenever R > 0;
//  - end-offset columns are non-decreasing and end at their byte column's
//    length; row i's bytes run from the end of row i − 1 (0 for row 0);
//  - the text columns stay empty until a row first has text, then cover all R
//    rows (presence 0 for rows without text); the attribute columns likewise
//    from the first document that gives attributes (the empty list is 4
//    bytes);
//  - an id occurs in at most one row; deleted rows keep their data and are
//    listed in deleted_rows (distinct, in marking order).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <roaring/roaring.hh>

#include "quant/bits4/factors.h"
#include "segment/attribute_value.h"
#include "segment/doc_id.h"
#include "sys/interrupt.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// The encoded lexical contribution of a segment for queries, filled once by
// the first lexical query that needs it. Opaque here: the lexical index
// gives it its content.
struct ActiveLexicalContribution {
  std::shared_ptr<const void> contribution;
  std::optional<MemoryReservation> reservation;
};

struct ActiveSegment {
  std::optional<uint64_t> dims;
  AccountedVec<DocId> ids;
  AccountedVec<uint64_t> revisions;
  AccountedVec<uint64_t> log_seqs;
  AccountedVec<int64_t> timestamps;
  AccountedVec<uint64_t> metadata_ends;
  AccountedVec<uint8_t> metadata_bytes;
  AccountedVec<uint8_t> text_present;
  AccountedVec<uint64_t> text_ends;
  AccountedVec<uint8_t> text_bytes;
  AccountedVec<uint64_t> attribute_ends;
  AccountedVec<uint8_t> attribute_bytes;
  // The in-memory inverted index of the rows' text (field 0) and its charge
  // to "active segment" join here with the lexical index.
  std::optional<MemoryReservation> lexical_reservation;
  AccountedVec<float> vectors;
  AccountedVec<uint8_t> codes;
  AccountedVec<Bit4Factors> factors;
  AccountedVec<uint32_t> deleted_rows;

  uint64_t row_count() const { return ids.size(); }

  // The once-filled lexical contribution: concurrent first users wait for the
  // one that fills it; readable without locks afterwards.
  std::shared_ptr<const ActiveLexicalContribution> lexical_contribution() const;
  // Fills the cell with `make()` unless it is filled already; returns the
  // cell's content either way.
  template <class Make>
  Result<std::shared_ptr<const ActiveLexicalContribution>, StoreError> fill_lexical_contribution(
      Make&& make) const {
    std::call_once(lexical_once_, [&] {
      auto made = make();
      if (made.ok()) {
        lexical_value_ = std::move(made).value();
        lexical_filled_.store(true, std::memory_order_release);
      } else {
        lexical_error_ = std::make_shared<StoreError>(std::move(made).error());
      }
    });
    if (lexical_error_) return Err(StoreError(*lexical_error_));
    return lexical_value_;
  }

 private:
  mutable std::once_flag lexical_once_;
  mutable std::atomic<bool> lexical_filled_{false};
  mutable std::shared_ptr<const ActiveLexicalContribution> lexical_value_;
  mutable std::shared_ptr<const StoreError> lexical_error_;
};

using ActiveSegmentRef = std::shared_ptr<const ActiveSegment>;

// Rows not deleted and rows deleted, as row bitmaps, and R.
struct ActiveAliveRows {
  ::Roaring alive;
  ::Roaring deleted;
  uint32_t row_count = 0;
};

// No dimension, no rows, no capacity and no charge.
[[nodiscard]] std::shared_ptr<ActiveSegment> new_empty_active_segment();

// The row's attribute list in stored order (empty while the segment has no
// attribute columns). Geometry faults are ActiveRowOverflow; a list that does
// not decode is WalMutation {the row's log sequence, operation 7}.
[[nodiscard]] Result<std::vector<AttributeValue>, StoreError> read_active_row_attributes(
    const ActiveSegment& segment, uint64_t row);

// A view of the row's UTF-8 text, none when it has none.
[[nodiscard]] Result<std::optional<std::string_view>, StoreError> read_active_row_text(
    const ActiveSegment& segment, uint64_t row);

[[nodiscard]] bool is_active_row_deleted(const ActiveSegment& segment, uint64_t row);

[[nodiscard]] Result<ActiveAliveRows, StoreError> build_active_alive_bitmap(const ActiveSegment& segment);

// The caller's interruption control: its deadline context, the store-closing
// flag and a one-byte step counter shared with the caller's loops.
struct ActiveInterruption {
  const QueryDeadline* deadline = nullptr;
  const std::atomic<bool>* store_closing = nullptr;
  uint8_t* step_counter = nullptr;
};

struct ActiveAliveOutcome {
  std::optional<ActiveAliveRows> rows;       // set when the build finished
  std::optional<InterruptReason> interrupt;  // set when it stopped
};

// As build_active_alive_bitmap, checking the interruption when it starts,
// every 64 entries of deleted_rows and after the last; without a control no
// check runs. A stop discards the partial bitmaps.
[[nodiscard]] Result<ActiveAliveOutcome, StoreError> build_active_alive_bitmap_cancellable(
    const ActiveSegment& segment, const ActiveInterruption* interruption);

}  // namespace qe
