// The corpus statistics of a term query prepared ahead of ranking, for the
// text leg that runs on the pooled lexical worker: the terms and field
// weights copied, each term's live document frequency and BM25 parameters,
// N and T. estimate_lexical_preparation_bytes is what the worker charges to
// "temporary" for the record before it prepares it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fts/bm25_execution.h"
#include "fts/control.h"

namespace qe {

struct PreparedLexicalStatistics {
  std::vector<std::string> terms;
  std::vector<FieldWeight> field_weights;
  std::vector<uint32_t> document_frequencies;
  std::vector<Bm25TermParams> term_params;
  uint64_t document_count = 0;
  uint64_t length_total = 0;
  double k1 = kBm25K1;
  double b = kBm25B;
};

// Bytes of term text + 60 per term + 8 per field weight; none when the sum
// does not fit 64 bits.
[[nodiscard]] Result<std::optional<uint64_t>, InterruptReason> estimate_lexical_preparation_bytes(
    const LexicalTermQuery& query, StopCountdown& countdown);

[[nodiscard]] Result<PreparedLexicalStatistics, LexicalExecutionFailure> prepare_lexical_statistics(
    const LexicalRankingSources& sources, const LexicalTermQuery& query, const QueryControl* control);

}  // namespace qe
