// Query-term expansion: a structured query term becomes the concrete index
// terms it stands for, each with a weight in thousandths.
//
//   terms and phrase terms     each term itself, weight 1000
//   prefix                     every vocabulary term with the prefix, 1000
//   terms + trailing prefix    the leading terms at 1000, then the prefix's
//                              matches (and, for prefixes of 4 bytes or
//                              more, the terms equal to its first 3 ..
//                              length - 1 bytes) at max(1, 1000 / matches)
//   fuzzy                      terms within the edit distance (0, 1, 2 give
//                              1000, 500, 250), in byte order
//   phonetic                   terms with the text's phonetic code, 250
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "fts/control.h"
#include "fts/query_term.h"
#include "fts/vocabulary.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

// What the phonetic lookup needs to build the phonetic table on first use.
struct PhoneticLookupContext {
  std::shared_ptr<MemoryAccountant> accountant;
  const QueryControl* control = nullptr;
};

// `vocabulary` may be null for the two term-list forms (and then counts as
// empty for the others). The countdown's control is the query's.
[[nodiscard]] Result<std::vector<TermExpansion>, StructuredQueryError> expand_query_term(
    const LexicalQueryTerm& term, const LexicalVocabulary* vocabulary, StopCountdown& countdown,
    const PhoneticLookupContext& phonetic);

// The edit distance of a and b over bytes (insertions, deletions and
// substitutions cost 1), computed only within `maximum` of the diagonal;
// none when it exceeds `maximum`. One counted step per row.
[[nodiscard]] Result<std::optional<uint32_t>, InterruptReason> banded_edit_distance(std::string_view a,
                                                                                    std::string_view b,
                                                                                    uint32_t maximum,
                                                                                    StopCountdown& countdown);

}  // namespace qe
