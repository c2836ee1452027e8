// The BM25 top-k executors over a lexical view's sources.
//
// The pruned executor walks the sources one after the other, document at a
// time, through one collector shared by all sources so that the threshold
// reached in one source prunes the next. The accumulated executor serves
// queries that select few rows: it scores every selected row exactly, row by
// row, and ranks them at the end. Both give the same hits and scores.
//
// Selected rows: one entry per source (a different count is refused); a
// null entry means the source's alive rows, so a deleted row is never
// offered.
#pragma once

#include <cstdint>
#include <span>

#include <roaring/roaring.hh>

#include "fts/bm25_execution.h"
#include "fts/control.h"
#include "fts/prepared_lexical_statistics.h"
#include "fts/term_clause.h"

namespace qe {

inline constexpr uint8_t kStrategyBlockMaxWand = 1;
inline constexpr uint8_t kStrategyMaxScore = 2;

// MaxScore for up to 3 terms, block-max WAND from 4.
[[nodiscard]] inline uint8_t preferred_strategy(size_t term_count) {
  return term_count <= 3 ? kStrategyMaxScore : kStrategyBlockMaxWand;
}

// Whether the pruned executor serves a query whose selected rows number
// `selected` out of `documents` alive rows: N < 64 x S (saturating).
[[nodiscard]] bool prefer_pruned_executor(uint64_t documents, uint64_t selected);

// The strategy of a segment: exhaustive at a postings estimate of 64 or
// less, else MaxScore for preference 2 and block-max WAND otherwise.
enum class SegmentStrategy : uint8_t { Exhaustive, MaxScore, BlockMaxWand };
[[nodiscard]] SegmentStrategy choose_segment_strategy(std::span<const TermClause> clauses, uint8_t preference);

[[nodiscard]] Result<LexicalTopKResult, LexicalExecutionFailure> execute_bm25_topk_pruned(
    const LexicalRankingSources& sources, const LexicalTermQuery& query, uint64_t k, uint8_t strategy,
    std::span<const ::Roaring* const> selected_rows, const QueryControl* control);

// The same with every segment ranked by `forced`, whatever its postings
// estimate: the strategies are compared with each other this way.
[[nodiscard]] Result<LexicalTopKResult, LexicalExecutionFailure> execute_bm25_topk_pruned_forced(
    const LexicalRankingSources& sources, const LexicalTermQuery& query, uint64_t k, SegmentStrategy forced,
    std::span<const ::Roaring* const> selected_rows, const QueryControl* control);

[[nodiscard]] Result<LexicalTopKResult, LexicalExecutionFailure> execute_bm25_topk_accumulated(
    const LexicalRankingSources& sources, const LexicalTermQuery& query, uint64_t k,
    std::span<const ::Roaring* const> candidate_rows, const QueryControl* control);

// The forms of the pooled text leg: the terms, field weights, document
// frequencies and term parameters come from statistics prepared over the
// same view (a term past the prepared frequencies is skipped), so they raise
// no corpus-statistics error.
[[nodiscard]] Result<LexicalTopKResult, LexicalExecutionFailure> execute_bm25_topk_pruned_pooled(
    const LexicalRankingSources& sources, const PreparedLexicalStatistics& prepared, uint64_t k, uint8_t strategy,
    std::span<const ::Roaring* const> selected_rows, const QueryControl* control);
[[nodiscard]] Result<LexicalTopKResult, LexicalExecutionFailure> execute_bm25_topk_accumulated_pooled(
    const LexicalRankingSources& sources, const PreparedLexicalStatistics& prepared, uint64_t k,
    std::span<const ::Roaring* const> candidate_rows, const QueryControl* control);

}  // namespace qe
