// QueryError: the query-level failure. The three interruptions carry whether
// partial results existed; the wrapped errors print their own messages.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "scan/graph_search_error.h"
#include "scan/scan_error.h"
#include "sys/error.h"
#include "sys/interrupt.h"
#include "sys/store_error.h"
#include "sys/template_text.h"

namespace qe {

struct QueryErrorVariants {
  struct DeadlineExpired {
    bool partial = false;
    std::string message() const { return fill_template("query deadline expired (partial={})", partial); }
  };
  struct Cancelled {
    bool partial = false;
    std::string message() const { return fill_template("query was cancelled (partial={})", partial); }
  };
  struct StoreClose {
    bool partial = false;
    std::string message() const { return fill_template("store close cancelled query (partial={})", partial); }
  };
  struct Store : HoldsError<StoreError> {
    std::string message() const { return error.message(); }
  };
  struct Scan : HoldsError<ScanError> {
    std::string message() const { return error.message(); }
  };
  struct Graph : HoldsError<GraphSearchError> {
    std::string message() const { return error.message(); }
  };
  using Value = std::variant<DeadlineExpired, Cancelled, StoreClose, Store, Scan, Graph>;
};

class QueryError final : public ErrorVariant<QueryErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;

  // The variants in declaration order, as status tables list them.
  enum class Kind : uint8_t { DeadlineExpired, Cancelled, StoreClose, Store, Scan, Graph };
  Kind kind() const { return static_cast<Kind>(value.index()); }

  static QueryError deadline_expired(bool partial) { return DeadlineExpired{partial}; }
  static QueryError cancelled(bool partial) { return Cancelled{partial}; }
  static QueryError store_close(bool partial) { return StoreClose{partial}; }
  static QueryError interrupted(InterruptReason reason, bool partial);
  static QueryError from_store(StoreError error) { return Store{std::move(error)}; }
  static QueryError from_scan(ScanError error) { return Scan{std::move(error)}; }
  static QueryError from_graph(GraphSearchError error) { return Graph{std::move(error)}; }
};

// The scan's interruptions (deadline, cancelled, store closing) become the
// query's, keeping the partial flag; any other scan error is carried as the
// query's scan error.
[[nodiscard]] QueryError classify_scan_interruption(ScanError error);

}  // namespace qe
