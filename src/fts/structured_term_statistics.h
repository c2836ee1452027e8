// The BM25 statistics of one structured query over all the segments of its
// lexical view together: N documents, L total field length, and per
// expansion its live document frequency and idf. Every segment is scored
// with these shared values.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "fts/control.h"
#include "fts/controlled_sort.h"
#include "fts/query_term.h"
#include "sys/result.h"

namespace qe {

inline constexpr double kStructuredBm25K1 = 1.2;
inline constexpr double kStructuredBm25B = 0.75;

struct StructuredTermParams {
  double k1 = kStructuredBm25K1;
  double b = kStructuredBm25B;
  double idf = 0.0;
  double avgdl = 0.0;
};

struct StructuredTermStatistics {
  std::vector<TermExpansion> expansions;
  std::vector<std::string> term_texts;            // per expansion, its text
  std::vector<FieldWeight> field_weights;         // normalized
  std::vector<uint32_t> document_frequencies;     // per expansion
  std::vector<StructuredTermParams> term_parameters;  // per expansion
  uint64_t document_count = 0;                    // N
  uint64_t length_total = 0;                      // L
  double k1 = kStructuredBm25K1;
  double b = kStructuredBm25B;
};

// What the statistics read of the query's lexical view.
struct StatisticsSources {
  std::span<const uint64_t> document_counts;  // per segment, in view order
  std::span<const uint64_t> length_totals;    // per segment, in view order
  // Per term text in order: its live documents holding it in any of the
  // fields, summed over the view (saturating), or a stop or failure.
  std::function<Result<std::vector<uint32_t>, StructuredQueryError>(std::span<const std::string> terms,
                                                                     std::span<const uint16_t> fields)>
      live_document_frequencies;
};

// idf = ln(((N - d) + 0.5) / (d + 0.5) + 1) with d = min(df, N).
[[nodiscard]] double structured_idf(uint64_t document_count, uint32_t document_frequency);

// Takes the expansions and the field list over. Fails with a stop, with
// "corpus statistics unavailable: ..." when N or L is 0, or with the failure
// of the document frequencies.
[[nodiscard]] Result<StructuredTermStatistics, StructuredQueryError> compute_structured_term_statistics(
    const StatisticsSources& sources, std::vector<TermExpansion> expansions, std::vector<FieldWeight> field_weights,
    const QueryControl* control);

}  // namespace qe
