// The beam width of a graph search: an explicit ef checked against k and the
// row count, or the adaptive rule of the segment's graph profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "graph/graph_beam_search.h"
#include "scan/graph_search_error.h"
#include "graph/graph_search_interruption.h"
#include "sys/error.h"
#include "sys/result.h"
#include "sys/template_text.h"

namespace qe {

struct GraphSearchWidthErrorVariants {
  struct ZeroK {
    static std::string message() { return "adaptive graph top-k must be positive"; }
  };
  struct KAboveRows {
    uint64_t k = 0, rows = 0;
    std::string message() const { return fill_template("graph top-k {} exceeds graph row count {}", k, rows); }
  };
  struct EfBelowK {
    uint64_t k = 0, ef = 0;
    std::string message() const { return fill_template("explicit graph ef {} is below top-k {}", ef, k); }
  };
  struct EfAboveRows {
    uint64_t ef = 0, rows = 0;
    std::string message() const {
      return fill_template("explicit graph ef {} exceeds graph row count {}", ef, rows);
    }
  };
  struct AdaptiveOverflow {
    static std::string message() { return "adaptive graph ef overflowed usize"; }
  };
  using Value = std::variant<ZeroK, KAboveRows, EfBelowK, EfAboveRows, AdaptiveOverflow>;
  enum class Kind : uint8_t { ZeroK, KAboveRows, EfBelowK, EfAboveRows, AdaptiveOverflow };
};

class GraphSearchWidthError final : public ErrorVariant<GraphSearchWidthErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static GraphSearchWidthError zero_k() { return ZeroK{}; }
  static GraphSearchWidthError k_above_rows(uint64_t k, uint64_t rows) { return KAboveRows{k, rows}; }
  static GraphSearchWidthError ef_below_k(uint64_t k, uint64_t ef) { return EfBelowK{k, ef}; }
  static GraphSearchWidthError ef_above_rows(uint64_t ef, uint64_t rows) { return EfAboveRows{ef, rows}; }
  static GraphSearchWidthError adaptive_overflow() { return AdaptiveOverflow{}; }
  Kind kind() const { return static_cast<Kind>(value.index()); }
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
