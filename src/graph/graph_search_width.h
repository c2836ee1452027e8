// The beam width of a graph search: an explicit ef checked against k and the
// row count, or the adaptive rule of the segment's graph profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "graph/graph_beam_search.h"
#include "graph/graph_search_error.h"
#include "graph/graph_search_interruption.h"
#include "sys/error.h"
#include "sys/result.h"

namespace qe {

class GraphSearchWidthError final : public Error {
 public:
  enum class Kind : uint8_t { ZeroK, KAboveRows, EfBelowK, EfAboveRows, AdaptiveOverflow };

  Kind kind = Kind::ZeroK;
  uint64_t k = 0, rows = 0, ef = 0;

  static GraphSearchWidthError zero_k();
  static GraphSearchWidthError k_above_rows(uint64_t k, uint64_t rows);
  static GraphSearchWidthError ef_below_k(uint64_t k, uint64_t ef);
  static GraphSearchWidthError ef_above_rows(uint64_t ef, uint64_t rows);
  static GraphSearchWidthError adaptive_overflow();

  std::string message() const override;
};

// The error as GraphSearchError Width.
[[nodiscard]] GraphSearchError width_error(GraphSearchWidthError error);

struct GraphWidthRequest {
  bool explicit_ef = false;
  uint64_t ef = 0;  // with explicit_ef
  uint64_t k = 0;
  uint8_t graph_profile = 0;
};

// Profile 1: min(rows, 4k). Any other profile: min(rows, max(ceil(1.4k),
// 140)), and for profile 0 at least 2k.
[[nodiscard]] Result<uint64_t, GraphSearchWidthError> resolve_adaptive_graph_width(const GraphWidthRequest& request,
                                                                                  uint64_t rows);

// The options' query must have the graph's d values; then the width, an
// interruption check, and the calling thread's quality of service.
[[nodiscard]] Result<ResolvedGraphWidth, GraphSearchError> resolve_graph_search_width(
    uint32_t logical_dims, uint64_t rows, const GraphSearchOptions& options,
    const GraphSearchInterruption* interruption);

}  // namespace qe
