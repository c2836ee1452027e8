/*
 * Keeps an active segment's query caches, forks segments and reads back single rows and the
 * bitmaps of alive and deleted rows. A fork copies the columns and takes the result of
 * columns_base(), so attribute columns kept by one version serve as a starting prefix for the
 * next; forget_columns_from shortens that prefix as rows change. The kept columns and the prefix
 * share one mutex, while the lexical contribution is published through an atomic flag. The row
 * readers check the geometry and encoding of stored bytes and report damage as errors.
 */
#include "store/active_segment.h"

#include <limits>

#include "quant/bits4/controlled.h"
#include "sys/utf8_check.h"
#include "wal/wal_attributes.h"
#include "wal/wal_mutation_error.h"
#include "wal/wal_payload_reader.h"

namespace qe {
namespace {

constexpr uint16_t kAttributeReadOperation = 7;
// After a poll the counter restarts here, so the 64th deleted row after it polls again.
constexpr uint8_t kInterruptStride = 64;

}  // namespace

// The acquire load pairs with the release store in fill_lexical_contribution: whoever sees true
// also sees the finished pointer, which is not written again. Null means not filled yet.
std::shared_ptr<const ActiveLexicalContribution> ActiveSegment::lexical_contribution() const {
  if (!lexical_filled_.load(std::memory_order_acquire)) return nullptr;
  return lexical_value_;
}

std::shared_ptr<const ActiveColumnsCache> ActiveSegment::kept_columns() const {
  std::lock_guard lock(columns_mutex_);
  return kept_columns_;
}

// Kept columns cover the segment's own rows, so they count in full and win over an inherited
// prefix that writes may have cut.
ActiveSegment::ColumnsBase ActiveSegment::columns_base() const {
  std::lock_guard lock(columns_mutex_);
  if (kept_columns_) return {kept_columns_, kept_columns_->columns.row_count};
  return columns_base_;
}

// Several readers may build the columns at once; the first to arrive here wins, and the others
// must go on with the returned ones.
std::shared_ptr<const ActiveColumnsCache> ActiveSegment::keep_columns(
    std::shared_ptr<const ActiveColumnsCache> columns) const {
  std::lock_guard lock(columns_mutex_);
  if (!kept_columns_) {
    kept_columns_ = std::move(columns);
    // The inherited prefix only helps to build columns, so its reference to an older cache is
    // dropped once these are kept.
    columns_base_ = {};
  }
  return kept_columns_;
}

// The count only shrinks. With 100 kept rows, a change to row 40 leaves a prefix of 40; a later
// change to row 70 leaves it at 40, one to row 10 cuts it to 10, and one to row 0 drops the
// columns.
void ActiveSegment::forget_columns_from(uint64_t row) {
  std::lock_guard lock(columns_mutex_);
  if (kept_columns_) {
    // Read before the next statement moves the pointer away.
    const uint32_t rows = kept_columns_->columns.row_count;
    columns_base_ = {std::move(kept_columns_), rows};
    kept_columns_.reset();
  }
  if (row < columns_base_.rows) columns_base_.rows = static_cast<uint32_t>(row);
  if (columns_base_.rows == 0) columns_base_ = {};
}

// The lexical map is not among these: its charge is held in lexical_reservation.
void ActiveSegment::use_accountant(const std::shared_ptr<MemoryAccountant>& accountant) {
  accountant_ = accountant;
  ids.use_accountant(accountant);
  revisions.use_accountant(accountant);
  log_seqs.use_accountant(accountant);
  timestamps.use_accountant(accountant);
  metadata.use_accountant(accountant);
  text_present.use_accountant(accountant);
  text.use_accountant(accountant);
  attributes.use_accountant(accountant);
  vectors.use_accountant(accountant);
  codes.use_accountant(accountant);
  factors.use_accountant(accountant);
  deleted_rows.use_accountant(accountant);
}

// Stored rows are laid out by these widths, so they are fixed once a row exists. This leaves
// `dims` itself alone; append_active_row sets it after the first row is stored.
void ActiveSegment::set_dims(uint64_t d) {
  if (row_count() != 0) return;
  vectors.set_width(d);
  codes.set_width(bit4_code_bytes(d));
}

std::shared_ptr<ActiveSegment> new_empty_active_segment() { return std::make_shared<ActiveSegment>(); }

// Kept columns and the lexical reservation belong to one version and are not copied.
std::shared_ptr<ActiveSegment> fork_active_segment(const ActiveSegment& segment) {
  auto fork = std::make_shared<ActiveSegment>();
  fork->dims = segment.dims;
  fork->ids = segment.ids;
  fork->revisions = segment.revisions;
  fork->log_seqs = segment.log_seqs;
  fork->timestamps = segment.timestamps;
  fork->metadata = segment.metadata;
  fork->text_present = segment.text_present;
  fork->text = segment.text;
  fork->attributes = segment.attributes;
  fork->vectors = segment.vectors;
  fork->codes = segment.codes;
  fork->factors = segment.factors;
  fork->deleted_rows = segment.deleted_rows;
  // The map's pieces are shared; the fork is charged for it by whoever
  // changes or installs it (account_active_lexical_map). The contribution
  // starts empty.
  fork->lexical_map = segment.lexical_map;
  // The fork starts with the segment's rows, so columns built from them
  // (or from its first rows) serve as the start of the fork's own.
  fork->accountant_ = segment.accountant_;
  // Goes through the accessor for its lock, since a reader may be keeping columns on the source
  // segment at this moment.
  fork->columns_base_ = segment.columns_base();
  return fork;
}

Result<std::vector<AttributeValue>, StoreError> read_active_row_attributes(const ActiveSegment& segment,
                                                                           uint64_t row) {
  if (row >= segment.row_count()) return Err(StoreError::active_row_overflow());
  if (segment.attributes.empty()) return std::vector<AttributeValue>{};
  QE_TRY(std::span<const uint8_t> bytes, segment.attributes.row(row));
  // Used only in error reports, so a missing sequence becomes 0 instead of failing the read.
  const uint64_t seq = row < segment.log_seqs.rows() ? segment.log_seqs[row] : 0;
  WalPayloadReader reader(ByteView(bytes.data(), bytes.size()));
  auto decoded = decode_wal_attribute_list(reader);
  if (!decoded.ok()) return Err(StoreError::wal_mutation(seq, kAttributeReadOperation, decoded.error()));
  // A stored row must be exactly one list; leftover bytes are an error even when the list itself
  // decoded.
  if (reader.remaining() != 0)
    return Err(StoreError::wal_mutation(seq, kAttributeReadOperation,
                                        WalMutationError::trailing_bytes(reader.remaining())));
  return std::move(decoded).value();
}

Result<std::optional<std::string_view>, StoreError> read_active_row_text(const ActiveSegment& segment,
                                                                         uint64_t row) {
  if (row >= segment.row_count()) return Err(StoreError::active_row_overflow());
  if (segment.text_present.empty()) return std::optional<std::string_view>{};
  if (row >= segment.text_present.rows()) return Err(StoreError::active_row_overflow());
  const uint8_t present = segment.text_present[row];
  if (present > 1) return Err(StoreError::active_row_overflow());
  // Fetched before presence is looked at, so bad geometry is reported for rows without text too.
  QE_TRY(std::span<const uint8_t> bytes, segment.text.row(row));
  if (present == 0) return std::optional<std::string_view>{};
  if (!is_valid_utf8(ByteView(bytes.data(), bytes.size()))) return Err(StoreError::active_row_overflow());
  // The view points into the segment's own bytes. A caller about to rewrite the row must copy it
  // first, as replace_active_document does.
  return std::optional<std::string_view>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_active_row_deleted(const ActiveSegment& segment, uint64_t row) {
  if (row > std::numeric_limits<uint32_t>::max()) return false;
  return segment.deleted_rows.contains(row);
}

namespace {

// Without a deadline nothing is polled, not even the store-closing flag.
std::optional<InterruptReason> poll(const ActiveInterruption& control) {
  if (control.deadline == nullptr) return std::nullopt;
  return poll_query_interruption(*control.deadline, control.store_closing);
}

}  // namespace

Result<ActiveAliveOutcome, StoreError> build_active_alive_bitmap_cancellable(
    const ActiveSegment& segment, const ActiveInterruption* interruption) {
  const uint64_t rows = segment.row_count();
  // The bitmaps hold 32-bit row numbers.
  if (rows > std::numeric_limits<uint32_t>::max()) return Err(StoreError::active_row_overflow());
  ActiveAliveOutcome outcome;
  if (interruption) {
    if (auto reason = poll(*interruption)) {
      outcome.interrupt = reason;
      return outcome;
    }
  }
  ActiveAliveRows result;
  result.row_count = static_cast<uint32_t>(rows);
  if (rows > 0) result.alive.addRange(0, rows);
  // The flags are read a chunk at a time, and not at all past the last
  // deleted row: a segment without deletions costs nothing here.
  const ActiveColumn<uint8_t>& flags = segment.deleted_rows.flags();
  // Flagged rows still to be found. For flags 0 1 0 1 0 0 and a size of 2, the scan stops after
  // row 3 with rows 0, 2, 4 and 5 alive.
  uint64_t left = segment.deleted_rows.size();
  for (uint64_t k = 0; left > 0 && k < flags.chunk_count(); ++k) {
    const std::span<const uint8_t> chunk = flags.chunk(k);
    const uint64_t first = k * flags.chunk_rows();
    for (size_t at = 0; left > 0 && at < chunk.size(); ++at) {
      if (chunk[at] == 0) continue;
      --left;
      const uint64_t row = first + at;
      if (row >= rows) return Err(StoreError::active_row_overflow());
      if (result.alive.removeChecked(static_cast<uint32_t>(row))) result.deleted.add(static_cast<uint32_t>(row));
      if (interruption && interruption->step_counter) {
        uint8_t& counter = *interruption->step_counter;
        // A counter that arrives at 0 stays there and polls at the first deleted row; otherwise
        // the caller's remaining steps are used up first.
        counter = counter == 0 ? 0 : static_cast<uint8_t>(counter - 1);
        if (counter == 0) {
          counter = kInterruptStride;
          if (auto reason = poll(*interruption)) {
            outcome.interrupt = reason;
            return outcome;
          }
        }
      }
    }
  }
  if (interruption) {
    if (auto reason = poll(*interruption)) {
      outcome.interrupt = reason;
      return outcome;
    }
  }
  outcome.rows = std::move(result);
  return outcome;
}

// With no control the build cannot be interrupted, so a successful outcome has its rows set.
Result<ActiveAliveRows, StoreError> build_active_alive_bitmap(const ActiveSegment& segment) {
  QE_TRY(ActiveAliveOutcome outcome, build_active_alive_bitmap_cancellable(segment, nullptr));
  return std::move(*outcome.rows);
}

}  // namespace qe
