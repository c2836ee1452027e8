// The expansions of a structured query term against a query's lexical
// sources: the vocabulary is fetched when the form needs one, the term is
// expanded, and a trailing prefix that matches more than 32 terms keeps only
// the 32 with the most live documents (ties: smaller bytes, then earlier),
// each at weight 31.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fts/bm25_execution.h"
#include "fts/control.h"
#include "fts/query_term.h"
#include "fts/vocabulary.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

inline constexpr size_t kMaxTrailingPrefixExpansions = 32;
inline constexpr uint16_t kPrunedTrailingPrefixWeight = 31;

// `sources` and `vocabulary_slot` are the query's lexical view: its sources
// in order and the slot of the cache they come from.
[[nodiscard]] Result<std::vector<TermExpansion>, StructuredQueryError> prepare_expanded_term_statistics(
    const LexicalRankingSources& sources, VocabularySlot& vocabulary_slot, const LexicalQueryTerm& term,
    const std::shared_ptr<MemoryAccountant>& accountant, const QueryControl* control);

}  // namespace qe
