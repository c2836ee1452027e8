// The BM25 statistics of one structured query over all the segments of its
// lexical view together: N documents, L total field length, and per
// expansion its live document frequency and idf. Every segment is scored
// with these shared values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fts/bm25.h"
#include "fts/bm25_execution.h"
#include "fts/control.h"
#include "fts/controlled_sort.h"
#include "fts/query_term.h"
#include "sys/result.h"

namespace qe {

struct StructuredTermStatistics {
  std::vector<TermExpansion> expansions;
  std::vector<std::string> term_texts;          // per expansion, its text
  std::vector<FieldWeight> field_weights;       // normalized
  std::vector<uint32_t> document_frequencies;   // per expansion
  std::vector<Bm25TermParams> term_parameters;  // per expansion
  uint64_t document_count = 0;                  // N
  uint64_t length_total = 0;                    // L
  double k1 = kBm25K1;
  double b = kBm25B;
};

// Takes the expansions and the field list over. Document frequencies count
// every listed field, weight 0 included. Fails with a stop, with "corpus
// statistics unavailable: ..." when N or L is 0, or with the failure of a
// document frequency.
[[nodiscard]] Result<StructuredTermStatistics, StructuredQueryError> compute_structured_term_statistics(
    const LexicalRankingSources& sources, std::vector<TermExpansion> expansions,
    std::vector<FieldWeight> field_weights, const QueryControl* control);

}  // namespace qe
