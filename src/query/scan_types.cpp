/*
 * Implements the scan order's text form, the interruption probe and the id comparisons.
 */
#include "query/scan_types.h"

#include <cstring>

#include "store/write_document.h"

namespace qe {

std::string format_scan_order(const ScanOrder& order) {
  switch (order.kind) {
    case ScanOrder::Kind::Storage: return "Storage";
    case ScanOrder::Kind::TimestampAscending: return "TimestampAscending";
    case ScanOrder::Kind::TimestampDescending: return "TimestampDescending";
    case ScanOrder::Kind::Attribute: break;
  }
  return "Attribute { column: " + std::to_string(order.column) + ", direction: " +
         (order.direction == ScanDirection::Ascending ? "Ascending" : "Descending") + " }";
}

Result<void, QueryError> ScanProbe::probe() const {
  // The clock is consulted only while the state is Live, so an earlier cancellation is not
  // replaced by an expired deadline. The state is then loaded afresh, which lets this same call
  // report the expiry.
  if (deadline_.has_deadline() && deadline_.clock && deadline_.cancel_state->load() == CancelValue::Live &&
      deadline_.clock->now() >= *deadline_.deadline)
    deadline_.cancel_state->expire();
  switch (deadline_.cancel_state->load()) {
    case CancelValue::Cancelled: return Err(QueryError::cancelled(false));
    case CancelValue::DeadlineExpired: return Err(QueryError::deadline_expired(false));
    case CancelValue::Live: break;
  }
  if (close_cancel_ != nullptr && close_cancel_->load(std::memory_order_acquire))
    return Err(QueryError::from_store(StoreError::unit(StoreError::Variant::ReadCancelled)));
  return Ok{};
}

std::strong_ordering compare_doc_ids(const DocId& a, const DocId& b) {
  const unsigned __int128 x = doc_id_number(a), y = doc_id_number(b);
  return x <=> y;
}

std::strong_ordering compare_segment_ids(const SegmentId& a, const SegmentId& b) {
  // memcmp compares unsigned bytes from the front, which equals big-endian numeric order: 01 FF
  // sorts before 02 00. Its result has no fixed magnitude, so just its sign is used.
  const int c = std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size());
  return c <=> 0;
}

}  // namespace qe
