/*
 * Checks a retained record's byte range against its buffer, then decodes the frame inside it.
 */
#include "wal/retained_record.h"

namespace qe {

Result<WalFrame, VisibleWalError> decode_retained_wal_record(const RetainedWalRecord& record) {
  // A null buffer counts as 0 bytes, so only the range 0..0 passes.
  const uint64_t available = record.bytes ? record.bytes->size() : 0;
  // Testing end < start first keeps the subtraction below from wrapping.
  if (record.end < record.start || record.end > available) {
    return Err(VisibleWalError::invalid_range(record.start, record.end, available));
  }
  ByteView range;
  if (record.bytes) range = ByteView(*record.bytes).subspan(record.start, record.end - record.start);
  auto frame = decode_wal_frame(range);
  if (!frame.ok()) return Err(VisibleWalError(std::move(frame).error()));
  return std::move(frame).value();
}

}  // namespace qe
