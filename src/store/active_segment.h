// ActiveSegment: the documents written since the last seal, in memory, as
// parallel per-row columns. An installed segment is never changed (apart from
// its once-filled caches for queries): writers fork it, change the fork and
// install the fork whole with the next generation, so readers may hold one as
// long as they like without locks.
//
// Every column is held in fixed-size chunks shared between versions (see
// active_column.h): a fork copies the small tables of chunk references, and a
// write copies only the chunks it changes, so its cost follows the rows it
// writes, not the rows the segment holds. Scans read the columns chunk by
// chunk (for_each_active_row_block).
//
// Invariants (R = ids.rows()):
//  - revisions, log_seqs, timestamps, metadata, factors and the deleted-row
//    flags have R rows; vectors and codes R rows of dims and ceil(dims / 2)
//    values; dims is set whenever R > 0;
//  - the text columns stay empty until a row first has text, then cover all R
//    rows (presence 0 and no bytes for rows without text); the attribute
//    column likewise from the first document that gives attributes (the
//    empty list is 4 bytes);
//  - an id occurs in at most one row, and the id column's index finds it;
//    deleted rows keep their data and are flagged in deleted_rows.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <roaring/roaring.hh>

#include "fts/lexical_index_error.h"
#include "fts/lexical_map.h"
#include "quant/bits4/factors.h"
#include "segment/attribute_value.h"
#include "segment/column_codecs.h"
#include "segment/doc_id.h"
#include "sys/interrupt.h"
#include "sys/memory.h"
#include "sys/poisonable_mutex.h"
#include "sys/result.h"
#include "sys/store_error.h"
#include "store/active_bytes_column.h"
#include "store/active_column.h"
#include "store/active_deleted_rows.h"
#include "store/active_id_column.h"

namespace qe {

// The encoded lexical contribution of a segment for queries, filled once by
// the first lexical query that needs it. Opaque here: the lexical index
// gives it its content.
struct ActiveLexicalContribution {
  std::shared_ptr<const void> contribution;
  std::optional<MemoryReservation> reservation;
};

// The attribute columns of a segment's rows as filtered reads evaluate them,
// built by the first read of an installed segment that needs them and kept
// with it (charged to "active segment").
struct ActiveColumnsCache {
  EncodedColumns columns;
  std::optional<MemoryReservation> reservation;
};

struct ActiveSegment {
  std::optional<uint64_t> dims;
  ActiveIdColumn ids;
  ActiveColumn<uint64_t> revisions;
  ActiveSequenceColumn log_seqs;
  ActiveColumn<int64_t> timestamps;
  ActiveBytesColumn metadata;
  ActiveColumn<uint8_t> text_present;
  ActiveBytesColumn text;
  ActiveBytesColumn attributes;  // encoded attribute lists
  // The in-memory inverted index of the rows' text (field 0): empty while
  // the text columns are absent, then one map row per segment row. Forks
  // share its pieces; each version holds its own charge of its estimate to
  // "active segment".
  LexicalMap lexical_map;
  std::optional<MemoryReservation> lexical_reservation;
  ActiveColumn<float> vectors;   // width dims
  ActiveColumn<uint8_t> codes;   // width ceil(dims / 2)
  ActiveColumn<Bit4Factors> factors;
  ActiveDeletedRows deleted_rows;

  uint64_t row_count() const { return ids.rows(); }

  // Chunks made from now on (by a write on this segment) are charged to
  // `accountant`, and so are the caches that reads keep with the segment.
  void use_accountant(const std::shared_ptr<MemoryAccountant>& accountant);
  const std::shared_ptr<MemoryAccountant>& accountant() const { return accountant_; }
  // Sets the row widths of the vector and code columns; only while empty.
  void set_dims(uint64_t d);

  // The once-filled lexical contribution: concurrent first users wait for the
  // one that fills it; readable without locks afterwards.
  std::shared_ptr<const ActiveLexicalContribution> lexical_contribution() const;
  // Fills the cell with `make()` unless it is filled already; returns the
  // cell's content either way. A failed `make()` leaves the cell empty, so a
  // later call tries again (a query stopped half-way fills nothing); a fault
  // (an exception) inside `make()` poisons the cell, and every later call
  // fails with "store lifecycle synchronization poisoned: active lexical
  // query cache".
  template <class Make>
  auto fill_lexical_contribution(Make&& make) const -> decltype(make()) {
    PoisonGuard guard(lexical_mutex_);
    if (guard.poisoned())
      return Err(LexicalSourceError::store_failure(StoreError::synchronization("active lexical query cache")));
    if (lexical_filled_.load(std::memory_order_acquire)) return lexical_value_;
    auto made = make();
    if (!made.ok()) return made;
    lexical_value_ = std::move(made).value();
    lexical_filled_.store(true, std::memory_order_release);
    return lexical_value_;
  }

  // The kept attribute columns, or nullptr. Only reads of an installed
  // segment keep columns, since nothing changes its rows any more.
  std::shared_ptr<const ActiveColumnsCache> kept_columns() const;
  // Columns that an earlier version kept (or this one), and how many of
  // their first rows this segment's first rows still equal: writes that
  // change a row cut the count there. A null base when none.
  struct ColumnsBase {
    std::shared_ptr<const ActiveColumnsCache> columns;
    uint32_t rows = 0;
  };
  ColumnsBase columns_base() const;
  // Keeps `columns` unless columns are kept already; returns the kept ones.
  std::shared_ptr<const ActiveColumnsCache> keep_columns(std::shared_ptr<const ActiveColumnsCache> columns) const;
  // A write is about to change `row`: columns built over it hold only for
  // the rows before it.
  void forget_columns_from(uint64_t row);

 private:
  friend std::shared_ptr<ActiveSegment> fork_active_segment(const ActiveSegment& segment);

  std::shared_ptr<MemoryAccountant> accountant_;
  mutable std::mutex columns_mutex_;
  mutable std::shared_ptr<const ActiveColumnsCache> kept_columns_;
  mutable ColumnsBase columns_base_;

  mutable PoisonableMutex lexical_mutex_;  // "active lexical query cache"
  mutable std::atomic<bool> lexical_filled_{false};
  mutable std::shared_ptr<const ActiveLexicalContribution> lexical_value_;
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

// A new segment sharing every chunk of `segment`: the start of a working
// copy. Charges nothing until the fork writes; its lexical contribution is
// empty.
[[nodiscard]] std::shared_ptr<ActiveSegment> fork_active_segment(const ActiveSegment& segment);

// Rows [first_row, first_row + rows) of the per-row columns that scans read,
// each a contiguous span inside one chunk.
struct ActiveRowBlock {
  uint64_t first_row = 0;
  uint64_t rows = 0;
  std::span<const DocId> ids;
  std::span<const uint64_t> revisions;
  std::span<const int64_t> timestamps;
  std::span<const float> vectors;  // rows × dims
  std::span<const uint8_t> codes;  // rows × ceil(dims / 2)
  std::span<const Bit4Factors> factors;
  std::span<const uint8_t> deleted;  // 1 for a deleted row
};

// Visits the segment's rows in order, block by block; `visit` returns false
// to stop early. Every block lies inside one chunk of every column it spans,
// so a scan reads contiguous memory without copying.
template <class Visit>
void for_each_active_row_block(const ActiveSegment& segment, Visit&& visit);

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

template <class Visit>
void for_each_active_row_block(const ActiveSegment& segment, Visit&& visit) {
  const uint64_t rows = segment.row_count();
  // Chunk sizes are powers of two, so blocks of the smallest one align with
  // every column's chunks.
  uint64_t block = ActiveIdColumn::kChunkRows;
  for (uint64_t n : {segment.revisions.chunk_rows(), segment.timestamps.chunk_rows(), segment.vectors.chunk_rows(),
                     segment.codes.chunk_rows(), segment.factors.chunk_rows(),
                     segment.deleted_rows.flags().chunk_rows()})
    block = std::min(block, n);
  for (uint64_t first = 0; first < rows; first += block) {
    const uint64_t n = std::min(block, rows - first);
    ActiveRowBlock b;
    b.first_row = first;
    b.rows = n;
    b.ids = segment.ids.row_range(first, n);
    b.revisions = segment.revisions.row_range(first, n);
    b.timestamps = segment.timestamps.row_range(first, n);
    b.vectors = segment.vectors.row_range(first, n);
    b.codes = segment.codes.row_range(first, n);
    b.factors = segment.factors.row_range(first, n);
    b.deleted = segment.deleted_rows.flags().row_range(first, n);
    if (!visit(b)) return;
  }
}

}  // namespace qe
