/*
 * Maps the reason a query must stop to a graph-search error, or to Ok when there is none.
 */
#include "graph/graph_search_interruption.h"

namespace qe {

Result<void, GraphSearchError> poll_graph_search_interruption(const GraphSearchInterruption* context) {
  if (context == nullptr) return Ok{};
  std::optional<InterruptReason> reason;
  if (context->deadline != nullptr) {
    // The close flag goes into this call too, so the branch below is needed only when there is no
    // deadline.
    reason = poll_query_interruption(*context->deadline, context->close_cancellation);
  } else if (context->close_cancellation != nullptr &&
             context->close_cancellation->load(std::memory_order_acquire)) {
    reason = InterruptReason::StoreClosing;
  }
  if (!reason) return Ok{};
  switch (*reason) {
    case InterruptReason::StoreClosing: return Err(GraphSearchError::store_closing(false));
    case InterruptReason::Cancelled: return Err(GraphSearchError::cancelled(false));
    case InterruptReason::DeadlineExpired: break;
  }
  // Only DeadlineExpired breaks out of the switch.
  return Err(GraphSearchError::deadline_expired(false));
}

}  // namespace qe
