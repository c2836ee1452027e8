// The driver of text-only term queries: pins a read view, opens the query's
// lexical view over it, ranks with the pruned executor (MaxScore for up to 3
// terms, block-max WAND from 4) unless the filter keeps at most one row in
// 64, where the accumulated executor scores the selected rows exactly, and
// turns the ranked rows into document identities.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "fts/bm25_execution.h"
#include "fts/lexical_search_error.h"
#include "fts/query_term.h"
#include "fts/snippet_window.h"
#include "query/filter_expr.h"
#include "query/query_context.h"
#include "segment/document_versions_region.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

class Store;
struct ReadView;

struct LexicalResultEntry {
  DocId doc_id{};
  uint64_t revision = 0;
  double score = 0.0;
};

struct LexicalQueryOutcome {
  QueryContext context;
  std::vector<LexicalResultEntry> entries;  // rank order
  uint64_t generation = 0;                  // the pinned view's active-segment generation
  std::vector<SnippetRecord> snippets;      // one per entry when snippets were asked for
  std::vector<TermExpansion> expansions;    // structured queries: the expansions the ranking used
};

// The context a text-only driver attaches to its outcome, built on the
// calling thread: the store tokenizer's fingerprint, the four statistics
// words, the cache words (1, 0 when the view's lexical index came from the
// store's cache; 0, 1 when it was built for this query), the pinned view's
// generation and log sequence, k, the entry count, and the time since
// `started` on the store's clock.
[[nodiscard]] QueryContext finish_lexical_query_context(const Store& store, const ReadView& pinned, Instant started,
                                                        bool cache_reused, const std::array<uint64_t, 4>& statistics,
                                                        uint64_t k, uint64_t entries);

[[nodiscard]] Result<LexicalQueryOutcome, LexicalSearchError> run_lexical_term_query(
    Store& store, const LexicalTermQuery& query, uint64_t k, QueryDeadline deadline, const FilterExpr* filter);

// The same steps, then one snippet per hit in rank order: a window of
// `window_length` bytes of the hit's stored text around the query's terms,
// analysed with the store's tokenizer. A hit without stored text or without
// a match fails the query ("lexical source {} row {} has no snippet match
// span"); a window length of 0 is refused.
[[nodiscard]] Result<LexicalQueryOutcome, LexicalSearchError> run_lexical_query_with_snippets(
    Store& store, const LexicalTermQuery& query, uint64_t k, uint64_t window_length, QueryDeadline deadline,
    const FilterExpr* filter);

}  // namespace qe
