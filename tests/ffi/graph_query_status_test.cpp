// Statuses of the failures the graph search and the scan classification
// hand to the query layer.
#include <gtest/gtest.h>

#include "graph/graph_search_width.h"
#include "higher_error_status.h"
#include "scan/query_error.h"

namespace qe {
namespace {

// Builds each failure with its own factory, maps it with map_query_error_to_status and compares
// both text and status, since callers see both.
TEST(GraphQueryStatus, GraphSearchErrorsAreCorruptWidthsInvalidScanInterruptionsKeepTheirStatus) {
  struct Case {
    QueryError error;
    const char* message;
    uint32_t status;
  };
  // The route alone does not decide the status. Geometry and width errors both pass through
  // from_graph, yet one is corruption and the other an invalid argument. Likewise,
  // classify_scan_interruption also receives a non-finite score, which is no interruption and maps
  // to an invalid argument. Cancellation and store closing share one status and differ only in
  // text. The width 1u << 20 is the 1048576 in its message.
  const Case cases[] = {
      {QueryError::from_graph(GraphSearchError::geometry("graph contains no persisted entry seed")),
       "graph search geometry is invalid: graph contains no persisted entry seed", QE_ERR_CORRUPT},
      {QueryError::from_graph(GraphSearchError::visited_cap(9, 8)),
       "graph search visited 9 nodes, exceeding the fail-closed cap 8", QE_ERR_CORRUPT},
      // The request's width against the segment's rows: the caller's mistake.
      {QueryError::from_graph(width_error(GraphSearchWidthError::ef_below_k(10, 5))),
       "explicit graph ef 5 is below top-k 10", QE_ERR_INVALID_ARGUMENT},
      {QueryError::from_graph(width_error(GraphSearchWidthError::ef_above_rows(1u << 20, 600))),
       "explicit graph ef 1048576 exceeds graph row count 600", QE_ERR_INVALID_ARGUMENT},
      {QueryError::from_graph(GraphSearchError::filtered_retention(3, 5)),
       "filtered graph search retained 3 candidates for requested k=5", QE_ERR_CORRUPT},
      {classify_scan_interruption(ScanError::deadline_expired(false)), "query deadline expired (partial=false)",
       QE_ERR_TIMEOUT},
      {classify_scan_interruption(ScanError::cancelled(true)), "query was cancelled (partial=true)",
       QE_ERR_CANCELLED},
      {classify_scan_interruption(ScanError::store_closing(false)), "store close cancelled query (partial=false)",
       QE_ERR_CANCELLED},
      {classify_scan_interruption(ScanError::non_finite_score(3)), "scan score is non-finite at row 3",
       QE_ERR_INVALID_ARGUMENT},
      {QueryError::from_store(StoreError::synchronization("graph search cache")),
       "store lifecycle synchronization poisoned: graph search cache", QE_ERR_SYNCHRONIZATION},
  };
  for (const Case& c : cases) {
    // The text has to survive the mapping unchanged, including any prefix the factory added.
    const FfiError mapped = map_query_error_to_status(c.error);
    EXPECT_EQ(mapped.text(), c.message);
    EXPECT_EQ(mapped.status(), c.status) << c.message;
  }
}

}  // namespace
}  // namespace qe
