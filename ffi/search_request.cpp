/*
 * Turns the C search record into a DecodedSearch, and ranked candidates into C hit records.
 * Decoding stops at the first failed check, so the order of the checks decides which status a
 * request with several faults gets. The limit on k is not tested while decoding: callers run
 * check_search_k beforehand.
 */
#include "search_request.h"

#include <cstring>

#include "cancel_registry.h"
#include "record_checks.h"
#include "segment/document_versions_region.h"
#include "store/write_document.h"
#include "sys/bytes.h"

namespace qe {

FfiResult<SearchTier> decode_search_tier(uint32_t has_tier, uint32_t tier, uint32_t graph_profile,
                                         uint64_t graph_width, uint64_t graph_extra) {
  // The profile is range-checked whatever tier is asked for, though only tier 3 carries it, the
  // width and the extra into the result. A contradictory request is refused: has_tier 0 with tier
  // 2 is an error, not a search at tier 2.
  if (graph_profile > 1) return invalid_argument("graph_profile discriminant is out of range");
  if (has_tier == 0) {
    if (tier != 0) return invalid_argument("tier must be zero when has_tier expresses no preference");
    return SearchTier{SearchTierKind::NoPreference};
  }
  if (has_tier != 1) return invalid_argument("has_tier must be zero or one");
  switch (tier) {
    case 0: return SearchTier{SearchTierKind::Tier0};
    case 1: return SearchTier{SearchTierKind::Tier1};
    case 2: return SearchTier{SearchTierKind::Tier2};
    case 3: return SearchTier{SearchTierKind::Tier3, graph_width, graph_extra, static_cast<uint8_t>(graph_profile)};
    default: return invalid_argument("tier discriminant is out of range");
  }
}

FfiOutcome check_search_k(uint64_t k) {
  if (k == 0) return invalid_argument("search k must be nonzero");
  if (k > QE_MAX_K) return invalid_argument("search k exceeds QE_MAX_K");
  return Ok{};
}

FfiResult<DecodedSearch> decode_search_request(const qe_search_request& r) {
  if (r.dimension == 0 || r.dimension != r.vector_len)
    return ffi_err("search vector length does not match a nonzero dimension", QE_ERR_DIMENSION_MISMATCH);
  // A float takes 4 bytes, so 2^62 elements would need 2^64 bytes and wrap a 64-bit byte count to
  // 0. The bound must therefore be tested before the copy.
  if (r.vector_len >= (uint64_t{1} << 62)) return invalid_argument("search dimension byte length overflows");
  DecodedSearch out;
  QE_TRY(out.vector, copy_f32_input_buffer(r.vector, r.vector_len));
  if (r.reserved != 0) return invalid_argument("search reserved field must be zero");
  QE_TRY(out.options.tier, decode_search_tier(r.has_tier, r.tier, r.graph_profile, r.graph_width, r.graph_extra));
  out.options.max_scan_workers = r.max_scan_workers;
  QE_TRY(out.deadline, decode_query_interruption_options(r.cancel_token, r.deadline_ns));
  out.k = r.k;
  return out;
}

FfiOutcome write_search_result(const VectorLegOutcome& outcome, qe_search_result* result) {
  HitVector hits;
  if (!hits.reserve(outcome.candidates.size())) return ffi_err("search hit allocation failed", QE_ERR_OUT_OF_MEMORY);
  for (const GlobalVectorCandidate& c : outcome.candidates) {
    HitRecord hit;
    uint8_t* b = hit.bytes.data();
    // The flag at offset 0 says that the 16 source bytes at 8 to 23 are present; the flag at 28
    // does the same for the fields from 32 on.
    if (c.source) {
      store_u32(b, 1);
      std::memcpy(b + 8, c.source->bytes.data(), 16);
    }
    store_u32(b + 24, c.row);
    if (c.version) {
      store_u32(b + 28, 1);
      store_u64(b + 32, doc_id_high(c.version->doc_id));
      store_u64(b + 40, doc_id_low(c.version->doc_id));
      store_u64(b + 48, c.version->revision);
      std::memcpy(b + 56, &c.score, 4);
    }
    if (!hits.push_back(hit)) return ffi_err("search hit allocation failed", QE_ERR_OUT_OF_MEMORY);
  }
  // Registration is the last step that can fail, so an earlier error returns with no arena
  // registered and none of the result fields below assigned.
  QE_TRY(HitArena arena, register_hit_arena_for_search(std::move(hits)));
  result->abi_reserved = arena.generation;
  result->hits = arena.address;
  result->hit_count = arena.count;
  result->figures[0] = outcome.generation;
  for (size_t i = 0; i < outcome.words.size(); ++i) result->figures[1 + i] = outcome.words[i];
  return Ok{};
}

}  // namespace qe
