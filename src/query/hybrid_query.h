// The hybrid query driver: a query with a vector and a text leg. One view is
// pinned for the whole query; each round runs the text leg on the store's
// pooled lexical worker while the calling thread runs the vector leg, then
// cross-fills and fuses the two windows. Rounds stop once fusion proves no
// unseen candidate can enter the top k, once nothing is unseen, when the
// vector leg is not exact, or when the window covers the view; otherwise the
// window doubles, and after the round limit a last round covers every row.
//
// The query's filter narrows both legs: a text hit is never a row the filter
// refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fts/bm25_execution.h"
#include "fts/query_term.h"
#include "fts/tokenizer_config.h"
#include "query/filter_expr.h"
#include "query/hybrid_fusion.h"
#include "query/hybrid_snippets.h"
#include "query/hybrid_statistics.h"
#include "query/query_context.h"
#include "query/vector_search_options.h"
#include "store/read_view.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

class Store;

struct HybridQueryInput {
  std::span<const float> vector;
  const FilterExpr* filter = nullptr;  // both legs; null: no filter
  bool prefix_query = false;           // the text leg's form
  const LexicalTermQuery* terms = nullptr;         // term query
  const LexicalQueryTerm* structured = nullptr;    // prefix query
  FusionOptions fusion;
  VectorSearchOptions options;
  // The analyzer the query text went through (its fingerprint is reported,
  // and snippets are cut with it); null: the store's.
  const Tokenizer* tokenizer = nullptr;
  // Whether the vector leg keeps its exact scans of sealed segments for the
  // later rounds; turning it off changes only the cost.
  bool keep_exact_scans = true;
};

struct HybridOutcome {
  std::vector<FusedHit> hits;  // at most k, best first
  std::vector<TermExpansion> expansions;
  QueryContext context;
  uint64_t generation = 0;  // the pinned view's active-segment generation
  std::optional<HybridSnippetStep> snippet_step;  // the snippet driver only
  HybridStatistics statistics;                     // summed over the rounds
};

[[nodiscard]] Result<HybridOutcome, HybridQueryError> run_hybrid_query(Store& store, const HybridQueryInput& input,
                                                                      QueryDeadline deadline);

// The same driver for a query with snippets: cross-fill refuses one document
// ranked under two versions, and after fusion one snippet of
// `window_length` bytes is cut per hit while the view is still pinned,
// around `terms` (none: the texts of the outcome's expansions). A filter the
// vector input carries but the deferred preparation does not is refused as
// the vector leg's failure.
struct HybridSnippetRequest {
  uint64_t window_length = 0;
  const std::vector<std::string>* terms = nullptr;
};
[[nodiscard]] Result<HybridOutcome, HybridQueryError> run_hybrid_query_with_snippets(
    Store& store, const HybridQueryInput& input, const FilterExpr* deferred_filter, QueryDeadline deadline,
    const HybridSnippetRequest& snippets);

// The first window: every row when there is no round limit, else
// min(rows, max(50, 5k)).
[[nodiscard]] Result<uint64_t, HybridQueryError> first_hybrid_window(uint64_t rows, uint64_t k, uint64_t max_rounds);

}  // namespace qe
