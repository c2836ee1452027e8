/*
 * Picks the beam width for one graph search and pairs it with the calling thread's quality of
 * service. resolve_graph_search_width checks the query length, packs the options into a
 * GraphWidthRequest and passes it to resolve_adaptive_graph_width, whose error is then wrapped for
 * the outer error type. A width that is returned lies between k and the row count, whichever rule
 * produced it.
 */
#include "graph/graph_search_width.h"

#include <algorithm>
#include <memory>

#include "sys/thread_qos.h"

namespace qe {
namespace {

// ceil(1.4 k) = ceil(14 k / 10); none when 14 k overflows.
std::optional<uint64_t> ceil_1_4(uint64_t k) {
  uint64_t t = 0;
  if (__builtin_mul_overflow(k, uint64_t{14}, &t)) return std::nullopt;
  return t / 10 + (t % 10 != 0 ? 1 : 0);
}

}  // namespace

GraphSearchError width_error(GraphSearchWidthError error) {
  return GraphSearchError::width(std::make_shared<GraphSearchWidthError>(std::move(error)));
}

Result<uint64_t, GraphSearchWidthError> resolve_adaptive_graph_width(const GraphWidthRequest& request,
                                                                     uint64_t rows) {
  const uint64_t k = request.k;
  if (k == 0) return Err(GraphSearchWidthError::zero_k());
  // With zero rows every positive k fails here. Past this point k <= rows, so the clamp at the end
  // can never push the width below k.
  if (k > rows) return Err(GraphSearchWidthError::k_above_rows(k, rows));
  if (request.explicit_ef) {
    if (request.ef < k) return Err(GraphSearchWidthError::ef_below_k(k, request.ef));
    if (request.ef > rows) return Err(GraphSearchWidthError::ef_above_rows(request.ef, rows));
    return request.ef;
  }
  uint64_t width = 0;
  if (request.graph_profile == 1) {
    // The largest k accepted is 2^62 - 1, for which 4k is 2^64 - 4 and still fits.
    if (k > (uint64_t{1} << 62) - 1) return Err(GraphSearchWidthError::adaptive_overflow());
    width = 4 * k;
  } else {
    const auto scaled = ceil_1_4(k);
    if (!scaled) return Err(GraphSearchWidthError::adaptive_overflow());
    // k = 50 scales to 70 and is lifted to 140; k = 101 scales to 142, which profile 0 then raises
    // to 202.
    width = std::max<uint64_t>(*scaled, 140);
    if (request.graph_profile == 0) width = std::max(width, 2 * k);  // 14k fits, so 2k does
  }
  return std::min(rows, width);
}

Result<ResolvedGraphWidth, GraphSearchError> resolve_graph_search_width(uint32_t logical_dims, uint64_t rows,
                                                                        const GraphSearchOptions& options,
                                                                        const GraphSearchInterruption* interruption) {
  if (options.query.size() != logical_dims)
    return Err(GraphSearchError::geometry(
        fill_template("query has {} dimensions, expected {}", options.query.size(), logical_dims)));
  GraphWidthRequest request;
  request.explicit_ef = options.explicit_ef.has_value();
  request.ef = options.explicit_ef.value_or(0);
  request.k = options.k;
  request.graph_profile = options.graph_profile;
  // The search's own rule takes 4k for any profile with bit 0 set; the
  // adaptive rule only for profile 1.
  if (!request.explicit_ef && (request.graph_profile & 1) != 0) request.graph_profile = 1;
  auto ef = resolve_adaptive_graph_width(request, rows);
  if (!ef.ok()) return Err(width_error(ef.error()));
  // Polled after the width is settled, so an invalid request reports its own error even if the
  // search is already interrupted.
  QE_TRY_VOID(poll_graph_search_interruption(interruption));
  const ThreadQos qos = current_thread_qos();
  return ResolvedGraphWidth{*ef, qos.qos_class, qos.relative_priority};
}

}  // namespace qe
