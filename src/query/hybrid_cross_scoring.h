// Exact BM25 scores for the vector candidates of a hybrid round that the
// text leg did not rank, with the text leg's prepared statistics so that
// the scores compare with the ones it ranked. Candidates are grouped per
// lexical source and scored in one batch per source.
#pragma once

#include <memory>
#include <span>

#include "fts/control.h"
#include "fts/lexical_status.h"
#include "fts/query_term.h"
#include "query/hybrid_cross_fill.h"
#include "query/lexical_leg_job.h"
#include "store/read_view.h"

namespace qe {

struct HybridCrossScoring {
  const ReadView* pinned = nullptr;
  const LexicalIndexView* view = nullptr;  // the text leg's
  PreparedLexicalState* state = nullptr;
  bool structured = false;  // a prefix query, scored with its prepared expansions
  const QueryControl* control = nullptr;
  // The structured query: a matched row of a phrase query keeps its score
  // only where the phrase occurs. Null or not a phrase: no phrase check.
  const LexicalQueryTerm* query = nullptr;
  std::shared_ptr<MemoryAccountant> accountant;  // the phrase check's scratch
};

// One score per candidate in input order (0 for a candidate without a
// lexical source, a row no query term holds, or a row without the query's
// phrase), and the scorer's counters.
[[nodiscard]] Result<CrossLexicalScores, HybridQueryError> prepare_hybrid_cross_scoring(
    const HybridCrossScoring& scoring, std::span<const RoutingKey> candidates);

// A lexical status as the hybrid error it stands for.
[[nodiscard]] HybridQueryError hybrid_error_from_status(const LexicalStatus& status);

}  // namespace qe
