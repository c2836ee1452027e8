#include "store/active_segment.h"

#include <limits>

#include "sys/utf8_check.h"
#include "wal/wal_attributes.h"
#include "wal/wal_mutation_error.h"
#include "wal/wal_payload_reader.h"

namespace qe {
namespace {

constexpr uint16_t kAttributeReadOperation = 7;
constexpr uint8_t kInterruptStride = 64;

// The byte range [start, end) of row `row` in a byte column described by its
// end offsets; ActiveRowOverflow when the geometry is broken.
Result<std::pair<uint64_t, uint64_t>, StoreError> row_byte_range(const AccountedVec<uint64_t>& ends,
                                                                 uint64_t bytes_len, uint64_t row) {
  if (row >= ends.size()) return Err(StoreError::active_row_overflow());
  const uint64_t start = row == 0 ? 0 : ends[row - 1];
  const uint64_t end = ends[row];
  if (end > bytes_len || end < start) return Err(StoreError::active_row_overflow());
  return std::make_pair(start, end);
}

}  // namespace

std::shared_ptr<const ActiveLexicalContribution> ActiveSegment::lexical_contribution() const {
  if (!lexical_filled_.load(std::memory_order_acquire)) return nullptr;
  return lexical_value_;
}

std::shared_ptr<ActiveSegment> new_empty_active_segment() { return std::make_shared<ActiveSegment>(); }

Result<std::vector<AttributeValue>, StoreError> read_active_row_attributes(const ActiveSegment& segment,
                                                                           uint64_t row) {
  if (row >= segment.row_count()) return Err(StoreError::active_row_overflow());
  if (segment.attribute_ends.empty()) return std::vector<AttributeValue>{};
  QE_TRY(auto range, row_byte_range(segment.attribute_ends, segment.attribute_bytes.size(), row));
  const uint64_t seq = row < segment.log_seqs.size() ? segment.log_seqs[row] : 0;
  const ByteView bytes(segment.attribute_bytes.data() + range.first, range.second - range.first);
  WalPayloadReader reader(bytes);
  auto decoded = decode_wal_attribute_list(reader);
  if (!decoded.ok()) return Err(StoreError::wal_mutation(seq, kAttributeReadOperation, decoded.error()));
  if (reader.remaining() != 0)
    return Err(StoreError::wal_mutation(seq, kAttributeReadOperation,
                                        WalMutationError::trailing_bytes(reader.remaining())));
  return std::move(decoded).value();
}

Result<std::optional<std::string_view>, StoreError> read_active_row_text(const ActiveSegment& segment,
                                                                         uint64_t row) {
  if (row >= segment.row_count()) return Err(StoreError::active_row_overflow());
  if (segment.text_present.empty()) return std::optional<std::string_view>{};
  if (row >= segment.text_present.size()) return Err(StoreError::active_row_overflow());
  const uint8_t present = segment.text_present[row];
  if (present > 1) return Err(StoreError::active_row_overflow());
  QE_TRY(auto range, row_byte_range(segment.text_ends, segment.text_bytes.size(), row));
  if (present == 0) return std::optional<std::string_view>{};
  const ByteView bytes(segment.text_bytes.data() + range.first, range.second - range.first);
  if (!is_valid_utf8(bytes)) return Err(StoreError::active_row_overflow());
  return std::optional<std::string_view>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_active_row_deleted(const ActiveSegment& segment, uint64_t row) {
  if (row > std::numeric_limits<uint32_t>::max()) return false;
  for (uint32_t deleted : segment.deleted_rows)
    if (deleted == row) return true;
  return false;
}

namespace {

std::optional<InterruptReason> poll(const ActiveInterruption& control) {
  if (control.deadline == nullptr) return std::nullopt;
  return poll_query_interruption(*control.deadline, control.store_closing);
}

}  // namespace

Result<ActiveAliveOutcome, StoreError> build_active_alive_bitmap_cancellable(
    const ActiveSegment& segment, const ActiveInterruption* interruption) {
  const uint64_t rows = segment.row_count();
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
  for (uint32_t row : segment.deleted_rows) {
    if (row >= rows) return Err(StoreError::active_row_overflow());
    if (result.alive.removeChecked(row)) result.deleted.add(row);
    if (interruption && interruption->step_counter) {
      uint8_t& counter = *interruption->step_counter;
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
  if (interruption) {
    if (auto reason = poll(*interruption)) {
      outcome.interrupt = reason;
      return outcome;
    }
  }
  outcome.rows = std::move(result);
  return outcome;
}

Result<ActiveAliveRows, StoreError> build_active_alive_bitmap(const ActiveSegment& segment) {
  QE_TRY(ActiveAliveOutcome outcome, build_active_alive_bitmap_cancellable(segment, nullptr));
  return std::move(*outcome.rows);
}

}  // namespace qe
