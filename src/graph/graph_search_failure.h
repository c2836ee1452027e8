// What the graph-search cache operations fail with: a store error (region
// reads, accounting, a poisoned cache lock) or a graph-search error.
#pragma once

#include <optional>
#include <string>

#include "graph/graph_search_error.h"
#include "sys/error.h"
#include "sys/store_error.h"

namespace qe {

class GraphSearchFailure final : public Error {
 public:
  GraphSearchFailure(StoreError error) : store(std::move(error)) {}        // NOLINT: converting
  GraphSearchFailure(GraphSearchError error) : graph(std::move(error)) {}  // NOLINT: converting

  bool is_store() const { return store.has_value(); }

  std::optional<StoreError> store;
  std::optional<GraphSearchError> graph;

  std::string message() const override;
  const Error* cause() const override;
};

}  // namespace qe
