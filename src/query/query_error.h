// QueryError: the query-level failure. The three interruptions carry whether
// partial results existed; the wrapped errors print their own messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "graph/graph_search_error.h"
#include "scan/scan_error.h"
#include "sys/error.h"
#include "sys/interrupt.h"
#include "sys/store_error.h"

namespace qe {

class QueryError final : public Error {
 public:
  enum class Kind : uint8_t { DeadlineExpired, Cancelled, StoreClose, Store, Scan, Graph };

  Kind kind = Kind::Cancelled;
  bool partial = false;
  std::optional<StoreError> store;
  std::optional<ScanError> scan;
  std::optional<GraphSearchError> graph;

  static QueryError deadline_expired(bool partial);
  static QueryError cancelled(bool partial);
  static QueryError store_close(bool partial);
  static QueryError interrupted(InterruptReason reason, bool partial);
  static QueryError from_store(StoreError error);
  static QueryError from_scan(ScanError error);
  static QueryError from_graph(GraphSearchError error);

  std::string message() const override;
  const Error* cause() const override;
};

// The scan's interruptions (deadline, cancelled, store closing) become the
// query's, keeping the partial flag; any other scan error is carried as the
// query's scan error.
[[nodiscard]] QueryError classify_scan_interruption(ScanError error);

}  // namespace qe
