// The query side of structured lexical search: field lists in normal form,
// the plain text query of the term executors, the field scope of each query
// form, and the byte estimate that sizes a structured query's temporary
// memory before its statistics are computed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fts/control.h"
#include "fts/controlled_sort.h"
#include "fts/query_term.h"
#include "fts/term_clause.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

// (id, 1000) per id, normalized.
[[nodiscard]] std::vector<FieldWeight> make_default_field_weights(std::span<const uint16_t> fields);

// The input of the term executors: analyzed terms in analyzer order and a
// normalized field list.
struct LexicalTextQuery {
  std::vector<std::string> terms;
  std::vector<FieldWeight> field_weights;
};
[[nodiscard]] LexicalTextQuery make_lexical_text_query(std::vector<std::string> terms,
                                                       std::span<const uint16_t> fields);

// The normalized field list of a query: the term forms' own lists, brought
// to normal form, [(field, 1000)] for the single-field forms.
[[nodiscard]] Result<std::vector<FieldWeight>, InterruptReason> structured_query_field_weights(
    const LexicalQueryTerm& query, const QueryControl* control);

// 40 per slot of the expansion list's capacity, plus per expansion twice its
// text length and 60, plus 8 per field; none when the sum overflows.
[[nodiscard]] Result<std::optional<uint64_t>, InterruptReason> estimate_structured_query_bytes(
    const std::vector<TermExpansion>& expansions, uint64_t field_count, const QueryControl* control);

}  // namespace qe
