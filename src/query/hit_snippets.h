// Snippets of query hits: each hit's stored text read from the pinned view
// and its window cut around the query's terms.
//
// The text-only path needs a snippet for every hit (a hit without stored
// text or without a match fails the query). The hybrid path gives hits
// without stored text or without a match an absent snippet: a hit only the
// vector leg found need not contain a query term.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fts/bm25.h"
#include "fts/control.h"
#include "fts/lexical_search_error.h"
#include "fts/snippet_window.h"
#include "query/result_materialization_error.h"
#include "segment/document_versions_region.h"
#include "store/lexical_index_cache.h"
#include "store/read_view.h"
#include "sys/result.h"
#include "sys/segment_id.h"

namespace qe {

// The stored text of lexical source `source`, row `row` of the view (valid
// while `pinned` is): "sealed lexical segment {} row {} has no stored source
// text" when a sealed row has none; an active row without text (or without
// an identity) is "active segment row or byte geometry overflow".
[[nodiscard]] Result<std::string_view, LexicalSearchError> read_hit_stored_text(const LexicalIndexView& view,
                                                                                const ReadView& pinned,
                                                                                uint32_t source, uint32_t row);

// One snippet per hit, in rank order; a hit whose text has no match fails
// with "lexical source {} row {} has no snippet match span".
[[nodiscard]] Result<std::vector<SnippetRecord>, LexicalSearchError> collect_lexical_hit_snippets(
    const LexicalIndexView& view, const ReadView& pinned, std::span<const LexicalHit> hits, const Tokenizer& tokenizer,
    std::span<const std::string> terms, uint64_t window_length, const QueryControl* control);

// Where a fused hit's row lies (a sealed segment by id, or the active
// segment) and the identity the hit carries.
struct FusedHitRow {
  std::optional<SegmentId> segment;  // none: the active segment
  uint32_t row = 0;
  DocumentVersion expected{};
};

// What the snippet step did, for the query's statistics.
struct SnippetStepCounters {
  uint64_t rows_resolved = 0;
  uint64_t texts_copied = 0;
  uint64_t bytes_copied = 0;
};

// The hybrid snippet step: per hit in rank order, a snippet, or none when
// the row has no stored text or no match. Other failures (a row outside the
// snapshot, an identity that differs, an interruption, a segment error) end
// the step.
[[nodiscard]] Result<std::vector<std::optional<SnippetRecord>>, ResultMaterializationError> cut_fused_hit_snippets(
    const ReadView& pinned, std::span<const FusedHitRow> hits, const Tokenizer& tokenizer,
    std::span<const std::string> terms, uint64_t window_length, const QueryControl* control,
    SnippetStepCounters& counters);

}  // namespace qe
