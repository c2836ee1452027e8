#include "wal/retained_record.h"

namespace qe {

VisibleWalError VisibleWalError::invalid_range(uint64_t start, uint64_t end, uint64_t available) {
  VisibleWalError e;
  e.kind = Kind::InvalidEncodedRange;
  e.start = start;
  e.end = end;
  e.available = available;
  return e;
}

std::string VisibleWalError::message() const {
  if (kind == Kind::InvalidEncodedRange) {
    return "visible WAL encoded range " + std::to_string(start) + ".." + std::to_string(end) +
           " exceeds " + std::to_string(available) + " bytes";
  }
  return "visible WAL record: " + (frame ? frame->message() : std::string());
}

Result<WalFrame, VisibleWalError> decode_retained_wal_record(const RetainedWalRecord& record) {
  const uint64_t available = record.bytes ? record.bytes->size() : 0;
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
