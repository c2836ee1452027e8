// TierMaintenanceError: the failure of one maintenance cycle (graph builds,
// consolidation, refinement). Budget and deadline stops are not errors: the
// cycle reports them as an Incomplete outcome.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "graph/graph_build_error.h"
#include "graph/graph_build_request.h"
#include "graph/refinement_error.h"
#include "sys/error.h"
#include "sys/store_error.h"
#include "tier/consolidation_error.h"

namespace qe {

// The alternatives a maintenance error can hold. Those that wrap another error put the failing
// area in front of its text; the last two carry no data, so their messages are fixed.
struct TierMaintenanceErrorVariants {
  struct Store : WrapsError<StoreError> {
    std::string message() const { return "tier maintenance store: " + inner(); }
  };
  struct Parameters : WrapsError<GraphParameterError> {
    std::string message() const { return "tier maintenance parameters: " + inner(); }
  };
  // No wrapped type is named because two unrelated error types are stored here. Code that needs
  // the details must first find out which one it holds.
  struct Graph : WrapsError<> {  // a GraphBuildError or RefinementError
    std::string message() const { return "tier maintenance graph: " + inner(); }
  };
  struct Consolidation : WrapsError<ConsolidationError> {
    std::string message() const { return "tier maintenance consolidation: " + inner(); }
  };
  struct Deadline {
    static std::string message() { return "tier maintenance deadline: query deadline is outside Instant's range"; }
  };
  struct ArithmeticOverflow {
    static std::string message() { return "tier maintenance byte arithmetic overflow"; }
  };
  using Value = std::variant<Store, Parameters, Graph, Consolidation, Deadline, ArithmeticOverflow>;
};

// The factories copy the error they are given into a shared constant object, so the result doesn't
// depend on the lifetime of the argument, and copies of it share one source.
class TierMaintenanceError final : public ErrorVariant<TierMaintenanceErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static TierMaintenanceError store(const StoreError& e) { return Store{{std::make_shared<const StoreError>(e)}}; }
  static TierMaintenanceError parameters(const GraphParameterError& e) {
    return Parameters{{std::make_shared<const GraphParameterError>(e)}};
  }
  static TierMaintenanceError graph(const GraphBuildError& e) {
    return Graph{{std::make_shared<const GraphBuildError>(e)}};
  }
  // Filed under Graph, so a refinement failure reads with the same prefix as a failed graph build.
  static TierMaintenanceError refinement(const RefinementError& e) {
    return Graph{{std::make_shared<const RefinementError>(e)}};
  }
  static TierMaintenanceError consolidation(const ConsolidationError& e) {
    return Consolidation{{std::make_shared<const ConsolidationError>(e)}};
  }
  // Used where a sum of counts or byte sizes would pass 64 bits, as in the consolidation totals.
  static TierMaintenanceError overflow() { return ArithmeticOverflow{}; }
};

}  // namespace qe
