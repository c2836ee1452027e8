/*
 * Maps interrupt reasons and scan errors onto query errors, so an interruption reads the same to
 * callers whichever layer noticed it.
 */
#include "scan/query_error.h"

namespace qe {

QueryError QueryError::interrupted(InterruptReason reason, bool partial) {
  switch (reason) {
    case InterruptReason::DeadlineExpired: return deadline_expired(partial);
    case InterruptReason::Cancelled: return cancelled(partial);
    case InterruptReason::StoreClosing: return store_close(partial);
  }
  // Reached when reason holds a value outside the three enumerators above; it then counts as a
  // cancellation.
  return cancelled(partial);
}

QueryError classify_scan_interruption(ScanError error) {
  if (const auto* e = error.as<ScanError::DeadlineExpired>()) return QueryError::deadline_expired(e->partial);
  if (const auto* e = error.as<ScanError::Cancelled>()) return QueryError::cancelled(e->partial);
  if (const auto* e = error.as<ScanError::StoreClosing>()) return QueryError::store_close(e->partial);
  return QueryError::from_scan(std::move(error));
}

}  // namespace qe
