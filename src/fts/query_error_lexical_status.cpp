/*
 * Turns a query failure into a leg's status, looking for an interruption first at the top level
 * and then inside a wrapped scan error, and categorizing whatever is left.
 */
#include "fts/query_error_lexical_status.h"

namespace qe {

LexicalStatus map_query_error_to_lexical_status(const QueryError& error) {
  auto interruption = [](uint8_t tag) {
    LexicalStatus status;
    status.tag = tag;
    return status;
  };
  using Kind = QueryError::Kind;
  switch (error.kind()) {
    case Kind::DeadlineExpired: return interruption(LexicalStatus::kDeadlineExpired);
    case Kind::Cancelled: return interruption(LexicalStatus::kCancelled);
    case Kind::StoreClose: return interruption(LexicalStatus::kStoreClose);
    default: break;
  }
  LexicalFailureCategory category = LexicalFailureCategory::graph();
  // A scan can be interrupted too, so its inner kind is checked before the category is chosen;
  // otherwise a deadline met while scanning would be reported as tag 13, an ordinary scan failure.
  if (const auto* scan = error.as<QueryError::Scan>()) {
    switch (scan->error.kind()) {
      case ScanError::Kind::DeadlineExpired: return interruption(LexicalStatus::kDeadlineExpired);
      case ScanError::Kind::Cancelled: return interruption(LexicalStatus::kCancelled);
      case ScanError::Kind::StoreClosing: return interruption(LexicalStatus::kStoreClose);
      default: category = LexicalFailureCategory::scan(); break;
    }
  } else if (const auto* store = error.as<QueryError::Store>()) {
    category = LexicalFailureCategory::store(classify_store_error(store->error));
  }
  LexicalStatus status;
  status.tag = LexicalStatus::kCategorized;
  status.category = category.byte();
  status.message = error.message();
  return status;
}

}  // namespace qe
