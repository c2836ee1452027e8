/*
 * Takes a query to exactly scored rows: it is padded and quantized, the beam search collects a
 * candidate pool, exact rescoring ranks that pool, and the scores become distances again. The
 * steps meet in the context's scratch, where the pool is copied into rescore buffers that the
 * request then borrows, so the scratch must stay checked out and unchanged until rescoring has
 * finished. Scores are negated distances in both directions. Counters start in the beam search and
 * are completed during assembly, on success and for a filtered pool that came out too small.
 */
#include "graph/graph_search_rescore.h"

#include <cmath>
#include <new>

#include "graph/graph_search_width.h"
#include "sys/template_text.h"

namespace qe {
namespace {

GraphSearchError geometry(std::string text) { return GraphSearchError::geometry(std::move(text)); }

// Half a byte per padded dimension, rounded up, plus 12 bytes per row: 128 dimensions give 64 + 12
// = 76, and 5 give 3 + 12 = 15. Widening first keeps the + 1 from wrapping at the largest
// uint32_t.
uint64_t code_row_bytes(uint32_t padded_dims) { return (uint64_t{padded_dims} + 1) / 2 + 12; }

// Empties the buffer but keeps its capacity, so a reused scratch allocates only when a pool
// outgrows the earlier ones. The label tells the two rescore buffers apart in the error text.
template <class T>
Result<void, GraphSearchError> make_room(std::vector<T>& buffer, size_t count, const char* label) {
  buffer.clear();
  if (buffer.capacity() >= count) return Ok{};
  try {
    buffer.reserve(count);
  } catch (const std::exception& e) {
    return Err(geometry(fill_template("{} allocation failed: {}", label, e.what())));
  }
  return Ok{};
}

}  // namespace

Result<void, GraphSearchError> prepare_graph_query_into(std::span<const float> query, uint32_t padded_dims,
                                                        uint64_t seed, PreparedGraphQuery& out) {
  if (padded_dims < query.size()) return Err(geometry("query padding is smaller than its original dimensions"));
  std::span<const float> values = query;
  if (padded_dims != query.size()) {
    try {
      // Zeroes the whole buffer, not just the tail, so no value of an earlier, longer query
      // survives reuse.
      out.padded.assign(padded_dims, 0.0f);
    } catch (const std::bad_alloc&) {
      return Err(GraphSearchError::from_quantization(QuantizationError::allocation_failed()));
    }
    std::copy(query.begin(), query.end(), out.padded.begin());
    values = out.padded;
  }
  auto quantized = quantize_query_int8_stochastic_into(values, seed, out.quantized);
  if (!quantized.ok()) return Err(GraphSearchError::from_quantization(quantized.error()));
  // Summed in double over the unpadded values, so (3, 4) gives 25. Starting from -0.0 does not
  // alter the sum, since adding the first square yields that square exactly.
  double norm = -0.0;
  for (float v : query) norm += static_cast<double>(v) * static_cast<double>(v);
  out.squared_norm = norm;
  return Ok{};
}

Result<PreparedGraphQuery, GraphSearchError> prepare_graph_query(std::span<const float> query,
                                                                 uint32_t padded_dims, uint64_t seed) {
  PreparedGraphQuery out;
  QE_TRY_VOID(prepare_graph_query_into(query, padded_dims, seed, out));
  return out;
}

Result<RescoreRequest, GraphSearchError> rescore_graph_candidates(GraphSearchContext& context, bool prefetch,
                                                                  const GraphSearchInterruption* interruption,
                                                                  uint64_t scored_count) {
  QE_TRY_VOID(poll_graph_search_interruption(interruption));
  if (context.scratch == nullptr) return Err(geometry("checked-out scratch is absent"));
  GraphScratch& scratch = *context.scratch;
  // Both buffers are filled in step, one entry per candidate, so index i names the same candidate
  // in each. An error midway may leave them uneven, which the clearing here repairs on the next
  // use.
  QE_TRY_VOID(make_room(scratch.rescore_row_ids, scratch.pool.size(), "rescore row-id"));
  QE_TRY_VOID(make_room(scratch.rescore_scores, scratch.pool.size(), "rescore score"));
  for (const GraphCandidate& c : scratch.pool) {
    scratch.rescore_row_ids.push_back(c.node);
    const float distance = static_cast<float>(c.distance);
    // A distance too large for f32 becomes infinite in the cast, and is refused here together with
    // NaN before it can enter the ranking.
    if (!std::isfinite(distance))
      return Err(geometry(fill_template("coarse distance for row {} is not representable as f32", c.node)));
    // Rescoring takes higher scores as better, so distances 2 and 5 become -2 and -5 and the
    // nearer node still leads.
    scratch.rescore_scores.push_back(-distance);
  }
  if (context.rescore_source != nullptr) {
    auto readable = context.rescore_source->read_rescore_vectors_for_rows(scratch.rescore_row_ids);
    if (!readable.ok()) return Err(GraphSearchError::message_text(readable.error()));
  }
  RescoreRequest request;
  request.all_candidates = true;
  request.coarse_scores = scratch.rescore_scores;
  request.retained_rows = std::span<const uint32_t>(scratch.rescore_row_ids);
  // This is the number of lanes the beam search scored, not the pool's length, because
  // bytes_scored covers all coarse work and is later taken from the rescoring's total.
  request.coarse_rows = scored_count;
  request.coarse_row_bytes = code_row_bytes(context.region.geometry.padded_dims);
  request.squared_l2 = true;
  request.prefetch = prefetch;
  return request;
}

Result<void, RescoreError> rescore_graph_pool_exact(const GraphSearchContext& context, std::span<const float> query,
                                                    const RescoreRequest& request, uint64_t k, RescoreOutput& out) {
  // Uses the logical dimensions and the unpadded query; padding serves the code space only.
  return rescore_candidates_exact_into(query, context.rescore_values, context.region.geometry.logical_dims,
                                       request, k, out);
}

Result<void, GraphSearchError> assemble_graph_search_result(uint32_t logical_dims, uint32_t padded_dims,
                                                            const ::Roaring* allow_set,
                                                            const GraphSearchInterruption* interruption,
                                                            const GraphSearchCounters& counters, uint64_t k,
                                                            const Result<void, RescoreError>& rescoring,
                                                            const RescoreOutput& rescored,
                                                            RescoredGraphResult& out) {
  out.counters = counters;
  GraphSearchCounters& c = out.counters;
  const uint64_t scored = counters.scored_candidates;
  // The failure is examined here rather than returned by the caller, because a filtered search
  // needs its counters attached to the error.
  if (!rescoring.ok()) {
    const RescoreError& error = rescoring.error();
    // With k = 10 and an allow-set that leaves a pool of 4, the caller gets FilteredRetention with
    // retained = 4. Without an allow-set the same failure stays a Rescore error.
    if (allow_set != nullptr && error.kind == RescoreError::Kind::PoolTooSmall) {
      // Nothing was rescored, so both totals cover coarse work alone: 1000 lanes at 128
      // dimensions, logical and padded, count 128000 dimensions and 76000 bytes.
      c.rescored_candidates = 0;
      if (__builtin_mul_overflow(scored, uint64_t{logical_dims}, &c.dimensions_scored))
        return Err(geometry("dimension counter overflow"));
      if (__builtin_mul_overflow(scored, code_row_bytes(padded_dims), &c.bytes_scored))
        return Err(geometry("byte counter exceeds u64"));
      return Err(GraphSearchError::filtered_retention(error.pool, k, c));
    }
    return Err(GraphSearchError::from_rescore(error));
  }
  // An interruption noticed here discards rows that are already rescored. A rescoring failure has
  // been reported before this point and takes precedence.
  QE_TRY_VOID(poll_graph_search_interruption(interruption));
  const uint64_t n = rescored.results.size();
  c.rescored_candidates = n;
  uint64_t rows = 0;
  // 1000 scored lanes and 10 rescored rows at 128 dimensions count 1010 * 128 = 129280. Either
  // step overflowing is an error, so a wrapped counter is never reported.
  if (__builtin_add_overflow(scored, n, &rows) ||
      __builtin_mul_overflow(rows, uint64_t{logical_dims}, &c.dimensions_scored))
    return Err(geometry("dimension counter overflow"));
  c.bytes_scored = rescored.total_bytes;
  out.rows.clear();
  try {
    out.rows.reserve(n);
  } catch (const std::bad_alloc&) {
    return Err(geometry(fill_template("{} allocation failed: {}", "rescored row", "out of memory")));
  }
  for (const RescoredRow& r : rescored.results) {
    if (r.row > UINT32_MAX) return Err(geometry("rescored row id exceeds u32"));
    double distance = -r.score;
    // Clamping NaN and negative values to 0 keeps the promise that distances are never negative.
    // Rows stay in the order rescoring gave them; nothing is sorted again here.
    if (std::isnan(distance) || distance < 0.0) distance = 0.0;
    out.rows.push_back(GraphDistanceRow{distance, static_cast<uint32_t>(r.row)});
  }
  return Ok{};
}

Result<GraphSearchOutcome, GraphSearchError> run_graph_search_with_rescore(
    GraphSearchContext& context, const GraphSearchOptions& options, const ::Roaring* allow_set,
    bool budget_mode, std::optional<uint64_t> visit_budget, const GraphSearchInterruption* interruption) {
  const GraphNodeGeometry& g = context.region.geometry;
  QE_TRY(ResolvedGraphWidth width,
         resolve_graph_search_width(g.logical_dims, context.region.node_count, options, interruption));
  QE_TRY(PreparedGraphQuery query, prepare_graph_query(options.query, g.padded_dims, options.quantization_seed));
  QE_TRY(GraphBeamOutcome beam, run_graph_beam_search(context, options, allow_set, budget_mode, visit_budget,
                                                      interruption, width, query));
  // The beam search may end with a budget disposition instead of candidates; it goes straight to
  // the caller, with no rescoring and no rows.
  if (auto* disposition = std::get_if<FilteredBudgetDisposition>(&beam)) return GraphSearchOutcome(*disposition);
  auto& candidates = std::get<GraphSearchCandidates>(beam);
  QE_TRY(RescoreRequest request, rescore_graph_candidates(context, !options.disable_prefetch, interruption,
                                                          candidates.counters.scored_candidates));
  RescoreOutput rescored;
  // Kept as a Result and not unwrapped, so that assembly can decide which error it becomes.
  const auto rescoring = rescore_graph_pool_exact(context, options.query, request, options.k, rescored);
  RescoredGraphResult out;
  QE_TRY_VOID(assemble_graph_search_result(g.logical_dims, g.padded_dims, allow_set, interruption,
                                           candidates.counters, options.k, rescoring, rescored, out));
  // Assembly does not fill scored_rows, so the beam search's list is moved over here, once nothing
  // further can fail.
  out.scored_rows = std::move(candidates.scored_rows);
  return GraphSearchOutcome(std::move(out));
}

}  // namespace qe
