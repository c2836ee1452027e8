// The graph profile maintenance builds with, resolved from the published
// snapshot's vector-space summary: unit-norm (L2) spaces get the high-degree
// profile (target 48, hard cap 64, connectivity repair), spaces without
// normalization the low-degree one (32 / 44).
#pragma once

#include <cstdint>

#include "graph/graph_build_error.h"
#include "graph/graph_build_request.h"
#include "store/store_snapshot.h"
#include "sys/result.h"

namespace qe {

struct ResolvedGraphProfile {
  GraphProfile profile;
  bool high_degree = false;
  uint8_t target_degree = 32;
  uint8_t max_degree = 44;
};

[[nodiscard]] Result<ResolvedGraphProfile, GraphProfileError> resolve_graph_profile(const StoreSnapshot& snapshot);

}  // namespace qe
