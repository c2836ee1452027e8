// Decoding of the vector search request record (qe_search_request, also
// embedded in the filtered request) and of the search tier that the query
// and search requests share, and the writing of search hits.
#pragma once

#include <cstdint>
#include <vector>

#include "ffi_error.h"
#include "qe.h"
#include "query/vector_search_options.h"
#include "result_arena.h"
#include "sys/interrupt.h"

namespace qe {

inline constexpr uint32_t kSearchRequestPrefix = 96;
inline constexpr uint32_t kSearchResultPrefix = 112;

// has_tier, tier, graph_profile, graph_width, graph_extra of a request.
[[nodiscard]] FfiResult<SearchTier> decode_search_tier(uint32_t has_tier, uint32_t tier, uint32_t graph_profile,
                                                       uint64_t graph_width, uint64_t graph_extra);

struct DecodedSearch {
  std::vector<float> vector;
  uint64_t k = 0;
  VectorSearchOptions options;
  QueryDeadline deadline;
};

// k in 1..QE_MAX_K.
[[nodiscard]] FfiOutcome check_search_k(uint64_t k);

// The checks that follow k (dimension, vector copy, reserved field and
// tier, interruption options), in that order.
[[nodiscard]] FfiResult<DecodedSearch> decode_search_request(const qe_search_request& request);

// The ranked candidates as 64-byte hits in a search arena, and the figures
// (generation, then the ten plan words) written into the result record.
[[nodiscard]] FfiOutcome write_search_result(const VectorLegOutcome& outcome, qe_search_result* result);

}  // namespace qe
