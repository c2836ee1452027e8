// The shared inputs and outputs of the BM25 top-k executors: the term query,
// the sources it runs over, the work counters and the result, and the
// weighted row lengths every executor scores with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <roaring/roaring.hh>

#include "fts/bm25.h"
#include "fts/controlled_sort.h"
#include "fts/lexical_execution_failure.h"
#include "fts/lexical_region.h"
#include "fts/live_document_frequency.h"
#include "sys/result.h"

namespace qe {

// Analysed terms in query order (repeats kept) and the fields they are
// searched in (sorted by field id without repeats).
struct LexicalTermQuery {
  std::vector<std::string> terms;
  std::vector<FieldWeight> field_weights;
};

// The sources of a lexical view, in source order: region i and live rows i
// belong to source ordinal i.
struct LexicalRankingSources {
  std::span<const std::shared_ptr<const LexicalRegion>> regions;
  std::span<const std::shared_ptr<const SegmentLiveRows>> live_rows;
};

struct LexicalExecutionCounters {
  uint64_t candidates_scored = 0;
  uint64_t term_scores_computed = 0;
  uint64_t blocks_decoded = 0;
  uint64_t blocks_skipped = 0;
  bool operator==(const LexicalExecutionCounters&) const = default;
};

struct LexicalTopKResult {
  std::vector<LexicalHit> hits;  // rank order
  LexicalExecutionCounters counters;
};

// N and T over the sources; the two corpus-statistics errors when N or T is 0.
struct CorpusStatistics {
  uint64_t document_count = 0;
  uint64_t length_total = 0;
};
[[nodiscard]] Result<CorpusStatistics, LexicalIndexError> compute_corpus_statistics(
    std::span<const std::shared_ptr<const SegmentLiveRows>> live_rows);

// A source's weighted row length per row: one field at weight 1000 borrows
// its column, all fields at weight 1000 borrow the row totals, anything else
// computes floor(sum of length x weight / 1000) per row.
struct WeightedRowLengths {
  std::span<const uint32_t> lengths;
  std::vector<uint32_t> computed;  // backs `lengths` when computed
};
[[nodiscard]] Result<void, InterruptReason> compute_weighted_row_lengths(const LexicalRegion& region,
                                                                         std::span<const FieldWeight> weights,
                                                                         StopCountdown& countdown,
                                                                         WeightedRowLengths& out);
// The weighted length of one row (the structured search scores row by row).
[[nodiscard]] Result<uint32_t, InterruptReason> compute_weighted_row_length(const LexicalRegion& region,
                                                                            uint32_t row,
                                                                            std::span<const FieldWeight> weights,
                                                                            StopCountdown& countdown);

// Checks that there is one selected-row set per source, each within its
// source's rows; a null set stands for the source's alive rows.
[[nodiscard]] Result<void, LexicalExecutionFailure> check_selected_row_sets(
    const LexicalRankingSources& sources, std::span<const ::Roaring* const> selected_rows,
    StopCountdown& countdown);

// The smallest of `rows` at or past `row_count`; none when all are below.
[[nodiscard]] std::optional<uint32_t> first_row_outside(const ::Roaring& rows, uint32_t row_count);

}  // namespace qe
