// The three ways the pruned executor ranks one segment's clauses into the
// query's shared collector: exhaustive term-at-a-time accumulation (small
// posting volumes), MaxScore and block-max WAND. All three score a document
// as the sum, in clause order, of the term scores of the clauses on it, so
// they differ only in how much work they do, never in a score.
//
// The pruning tests compare bounds with the collector's threshold lowered by
// a relative 1e-12, so that rounding in the summed bounds can never prune a
// document that could still enter the collector.
#pragma once

#include <cstdint>
#include <span>

#include <roaring/roaring.hh>

#include "fts/bm25_execution.h"
#include "fts/lexical_topk.h"
#include "fts/term_clause.h"

namespace qe {

struct StrategyInput {
  std::span<TermClause> clauses;
  std::span<const uint32_t> row_lengths;  // a row past the end has length 1
  uint32_t source = 0;
  LexicalTopK* topk = nullptr;
  LexicalExecutionCounters* counters = nullptr;
  const ::Roaring* selected_rows = nullptr;  // only rows in it are offered
  const QueryControl* control = nullptr;
};

[[nodiscard]] Stop run_exhaustive_bm25(const StrategyInput& in);
[[nodiscard]] Stop run_maxscore(const StrategyInput& in);
[[nodiscard]] Stop run_block_max_wand(const StrategyInput& in);

}  // namespace qe
