/*
 * Forwards to the one error its constructor stored; an empty store means graph is set.
 */
#include "graph/graph_search_failure.h"

namespace qe {

std::string GraphSearchFailure::message() const {
  return store ? store->message() : graph->message();
}

const Error* GraphSearchFailure::cause() const {
  if (store) return &*store;
  return &*graph;
}

}  // namespace qe
