// What the graph benchmarks share: one graph search over a sealed segment,
// step by step as the query path runs it (the segment's cached region, the
// width, the query in code space, a scratch checkout, the beam search, the
// rescoring hand-off, exact rescoring and the assembled (distance, row) list),
// all into buffers reused from query to query; recall against exact answers;
// and the environment variable that shrinks a data set for a quick run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "graph/graph_beam_search.h"
#include "graph/graph_search_cache.h"
#include "graph/graph_search_rescore.h"
#include "graph/graph_search_width.h"
#include "segment/segment_reader.h"
#include "sys/memory.h"

namespace qe_bench {

class SegmentGraphSearcher {
 public:
  // `segment` must outlive the searcher and have a graph region.
  SegmentGraphSearcher(qe::SealedSegment& segment, uint32_t dims, uint32_t k, uint64_t ef)
      : segment_(segment),
        dims_(dims),
        accountant_(qe::MemoryAccountant::create(qe::kUnlimitedBudget, qe::kUnlimitedBudget)),
        cache_(qe::graph_search_cache_of(segment)) {
    options_.k = k;
    options_.explicit_ef = ef;
    rescored_.results.reserve(ef);
    result_.rows.reserve(k);
    auto rescore = qe::view_f32_rescore(segment);
    if (rescore.ok()) {
      rescore_ = *rescore;
    } else {
      failure_ = rescore.error().message();
    }
  }

  // Searches for one query of `dims` floats; false with failure() set when a
  // step fails. result() holds the answer until the next search.
  bool search(const float* query, uint64_t seed) {
    if (!rescore_) return false;
    options_.query = std::span<const float>(query, dims_);
    options_.quantization_seed = seed;
    auto cached = qe::get_or_build_graph_search_cache(*cache_, segment_, nullptr);
    if (!cached.ok()) return fail(cached.error().message());
    auto width = qe::resolve_graph_search_width(dims_, cached->region.node_count, options_, nullptr);
    if (!width.ok()) return fail(width.error().message());
    auto prepared = qe::prepare_graph_query_into(options_.query, cached->region.geometry.padded_dims, seed, prepared_);
    if (!prepared.ok()) return fail(prepared.error().message());
    auto checkout = qe::acquire_graph_scratch(cache_, cached->region, width->ef, accountant_, nullptr);
    if (!checkout.ok()) return fail(checkout.error().message());
    auto context = qe::load_cached_graph_entry(cached->region, *rescore_, checkout->entry_seeds(),
                                               *qe::checked_out_scratch(*checkout).value());
    if (!context.ok()) return fail(context.error().message());
    auto beam =
        qe::run_graph_beam_search(*context, options_, nullptr, false, std::nullopt, nullptr, *width, prepared_);
    if (!beam.ok()) return fail(beam.error().message());
    const auto& counters = std::get<qe::GraphSearchCandidates>(*beam).counters;
    auto request = qe::rescore_graph_candidates(*context, true, nullptr, counters.scored_candidates);
    if (!request.ok()) return fail(request.error().message());
    const auto rescoring = qe::rescore_graph_pool_exact(*context, options_.query, *request, options_.k, rescored_);
    auto assembled = qe::assemble_graph_search_result(dims_, cached->region.geometry.padded_dims, nullptr, nullptr,
                                                      counters, options_.k, rescoring, rescored_, result_);
    if (!assembled.ok()) return fail(assembled.error().message());
    return true;
  }

  const qe::RescoredGraphResult& result() const { return result_; }
  const std::string& failure() const { return failure_; }

 private:
  bool fail(std::string message) {
    failure_ = std::move(message);
    return false;
  }

  qe::SealedSegment& segment_;
  uint32_t dims_;
  std::shared_ptr<qe::MemoryAccountant> accountant_;
  const std::shared_ptr<qe::GraphSearchCache>& cache_;
  std::optional<std::span<const float>> rescore_;
  qe::GraphSearchOptions options_;
  qe::PreparedGraphQuery prepared_;
  qe::RescoreOutput rescored_;
  qe::RescoredGraphResult result_;
  std::string failure_;
};

// The share of the k exact answers `truth` among the `count` rows found.
inline double recall_at_k(const uint32_t* truth, uint32_t k, const uint32_t* found, size_t count) {
  size_t hits = 0;
  for (size_t i = 0; i < count; ++i) hits += std::count(truth, truth + k, found[i]);
  return static_cast<double>(hits) / k;
}

// The divisor of a benchmark's row counts named by the environment variable
// `variable` (at least 1; 1 when unset).
inline uint32_t row_scale(const char* variable) {
  const char* text = std::getenv(variable);
  return text != nullptr ? static_cast<uint32_t>(std::max(1, std::atoi(text))) : 1;
}

}  // namespace qe_bench
