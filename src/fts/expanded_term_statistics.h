// The expansions of a structured query term against a query's lexical
// sources: the vocabulary is fetched when the form needs one, the term is
// expanded, and a trailing prefix that matches more than 32 terms keeps only
// the 32 with the most live documents (ties: smaller bytes, then earlier),
// each at weight 31.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "fts/control.h"
#include "fts/lexical_region.h"
#include "fts/query_term.h"
#include "fts/vocabulary.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

inline constexpr size_t kMaxTrailingPrefixExpansions = 32;
inline constexpr uint16_t kPrunedTrailingPrefixWeight = 31;

// The live documents holding `term` in any of `fields`, summed over the
// query's segments (saturating at the u32 maximum), or a stop or failure.
using LiveDocumentFrequencyLookup =
    std::function<Result<uint32_t, StructuredQueryError>(std::string_view term, std::span<const uint16_t> fields)>;

// What the expansion reads of the query's lexical view.
struct ExpansionSources {
  VocabularySlot* vocabulary_slot = nullptr;       // the view's slot
  std::span<const LexicalRegion* const> regions;  // the view's sources, in order
  LiveDocumentFrequencyLookup live_document_frequency;
};

[[nodiscard]] Result<std::vector<TermExpansion>, StructuredQueryError> prepare_expanded_term_statistics(
    const ExpansionSources& sources, const LexicalQueryTerm& term, const std::shared_ptr<MemoryAccountant>& accountant,
    const QueryControl* control);

}  // namespace qe
