// The interruption check of graph searches: the query's deadline and cancel
// state, and the close-cancellation flag of the pinned snapshot.
#pragma once

#include <atomic>

#include "graph/graph_search_error.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

struct GraphSearchInterruption {
  const QueryDeadline* deadline = nullptr;                // null: only the flag is read
  const std::atomic<bool>* close_cancellation = nullptr;  // null: no store involved
};

// No context: go on. Otherwise a passed deadline moves the cancel state to
// expired, then the close flag, a cancellation and an expiry stop the search
// in that order, each with partial = false.
[[nodiscard]] Result<void, GraphSearchError> poll_graph_search_interruption(
    const GraphSearchInterruption* context);

}  // namespace qe
