/*
 * Builds the status values of the lexical engine and names failure categories. The three failure
 * builders share lexical_worker_failure for message and leg and then replace the tag, while a stop
 * carries a tag alone.
 */
#include "fts/lexical_status.h"

namespace qe {

bool LexicalFailureCategory::from_byte(uint8_t byte, LexicalFailureCategory* out) {
  // The Caller byte, 24, is the highest one: 24 is accepted, while 25 returns false and leaves the
  // output untouched.
  if (byte > kCaller) return false;
  *out = LexicalFailureCategory(byte);
  return true;
}

std::string LexicalFailureCategory::name() const {
  // Store bytes must be handled first, because the switch would name them "Caller" through its
  // default.
  if (is_store()) return std::string("Store(") + store_error_kind_name(store_kind()) + ")";
  switch (byte_) {
    case kScan: return "Scan";
    case kGraph: return "Graph";
    case kSegment: return "Segment";
    case kLexical: return "Lexical";
    case kInvariant: return "Invariant";
    default: return "Caller";
  }
}

LexicalStatus lexical_worker_failure(std::string message, uint8_t leg) {
  LexicalStatus status;
  status.tag = LexicalStatus::kWorkerFailureOwned;
  status.message = std::move(message);
  status.leg = leg;
  return status;
}

LexicalStatus lexical_leg_panicked(std::string message, uint8_t leg) {
  LexicalStatus status = lexical_worker_failure(std::move(message), leg);
  // Replaces the tag 11 set by the shared builder; message and leg stay.
  status.tag = LexicalStatus::kWorkerFailureFixed;
  return status;
}

LexicalStatus lexical_leg_failed(LexicalFailureCategory category, std::string message, uint8_t leg) {
  LexicalStatus status = lexical_worker_failure(std::move(message), leg);
  status.tag = LexicalStatus::kCategorized;
  status.category = category.byte();
  return status;
}

LexicalStatus lexical_leg_stopped(InterruptReason reason) {
  LexicalStatus status;
  switch (reason) {
    case InterruptReason::DeadlineExpired: status.tag = LexicalStatus::kDeadlineExpired; break;
    case InterruptReason::Cancelled: status.tag = LexicalStatus::kCancelled; break;
    case InterruptReason::StoreClosing: status.tag = LexicalStatus::kStoreClose; break;
  }
  return status;
}

}  // namespace qe
