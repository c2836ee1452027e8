// The snippet step of a hybrid query: after fusion, each fused hit is found
// again in the last round's windows (by its document id), its stored row is
// read from the pinned view and a window is cut around the query's terms.
// A hit without stored text or without a match gets an absent snippet: a
// hit only the vector leg found need not contain a query term.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fts/control.h"
#include "fts/snippet_window.h"
#include "query/hit_snippets.h"
#include "query/hybrid_cross_fill.h"
#include "query/hybrid_fusion.h"
#include "query/result_materialization_error.h"
#include "query/vector_candidates.h"
#include "store/lexical_index_cache.h"
#include "store/read_view.h"
#include "sys/result.h"

namespace qe {

// One snippet per fused hit, or the first failure of reading a hit's row
// (the export reports it instead of hits).
using FusedHitSnippets = Result<std::vector<std::optional<SnippetRecord>>, ResultMaterializationError>;

struct HybridSnippetStep {
  FusedHitSnippets snippets = std::vector<std::optional<SnippetRecord>>{};
  SnippetStepCounters counters;
};

// A ranked document of the last round and where its row lies.
struct FusedCandidateRow {
  DocId doc_id{};
  FusedHitRow row;
};

// The last round's ranked rows that carry an identity, ordered by document
// id: the vector candidates, then the text hits routed through the lexical
// view's sources.
[[nodiscard]] std::vector<FusedCandidateRow> build_fused_candidate_table(
    std::span<const GlobalVectorCandidate> vector, std::span<const HybridTextHit> text, const LexicalIndexView& view,
    const StoreSnapshot& snapshot);

// The row of the hit at `rank`: "result rank {} is outside {} returned rows",
// or "fused document {} has no ranked source identity" when the table lacks
// its document.
[[nodiscard]] Result<FusedHitRow, ResultMaterializationError> find_fused_hit_row(
    std::span<const FusedCandidateRow> table, std::span<const FusedHit> hits, uint64_t rank);

// The step itself. Interruptions before and after it end the query; a
// failure while reading the rows is kept in the returned step.
[[nodiscard]] Result<HybridSnippetStep, HybridQueryError> attach_hit_snippets(
    const ReadView& pinned, std::span<const FusedCandidateRow> table, std::span<const FusedHit> hits,
    const Tokenizer& tokenizer, std::span<const std::string> terms, uint64_t window_length,
    const QueryControl* control);

}  // namespace qe
