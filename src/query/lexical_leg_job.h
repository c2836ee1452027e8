// The text leg of a hybrid query as a job of the store's pooled lexical
// worker: a term leg (BM25 over analysed terms) or a structured leg (a
// structured query term with its expansions), the preparation it keeps
// across the query's attempts, the outcome it hands back, and how the
// drivers submit, receive and join it with the vector leg.
//
// A hybrid driver owns one PreparedLexicalState for the whole query. The
// first attempt's job opens the lexical view (narrowed by the query's
// filter, like the vector leg), charges the preparation to "temporary" and
// computes the corpus statistics; later attempts rank again with a larger
// limit over the same preparation. The job writes the state in place on the
// worker thread; the driver reads it only after receiving the reply, and the
// reply slot keeps the driver's data alive until the job is done with it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fts/bm25_execution.h"
#include "fts/lexical_reply_channel.h"
#include "fts/lexical_status.h"
#include "fts/pooled_lexical_worker.h"
#include "fts/prepared_lexical_statistics.h"
#include "fts/query_term.h"
#include "fts/structured_term_statistics.h"
#include "query/filter_expr.h"
#include "query/query_context.h"
#include "query/vector_search_options.h"
#include "segment/document_versions_region.h"
#include "store/lexical_index_cache.h"
#include "store/read_view.h"
#include "sys/interrupt.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

class Store;

inline constexpr uint32_t kTermLexicalKind = 0;
inline constexpr uint32_t kStructuredLexicalKind = 1;

// What one text leg runs over: the pinned view of the hybrid query, its
// interruption context, its filter and its lexical query (terms for a term
// leg, a structured term for kind 1). All are the driver's and outlive the
// job.
struct LexicalLegRequest {
  Store* store = nullptr;
  const ReadView* pinned = nullptr;
  const QueryDeadline* deadline = nullptr;
  // The query's filter (the time range folded in), or null: the text leg
  // ranks only the rows it selects, as the vector leg does.
  const FilterExpr* filter = nullptr;
  uint32_t kind = kTermLexicalKind;
  const LexicalTermQuery* terms = nullptr;
  const LexicalQueryTerm* structured = nullptr;
};

struct TermLexicalPreparation {
  std::optional<PreparedLexicalStatistics> statistics;  // none for an empty view
  std::optional<MemoryReservation> reservation;  // "temporary", for the query's length
  std::shared_ptr<const LexicalIndexView> view;
  bool view_flag = false;
};

struct StructuredLexicalPreparation {
  std::optional<std::vector<TermExpansion>> expansions;
  std::optional<StructuredTermStatistics> statistics;  // none without sources or expansions
  std::optional<MemoryReservation> reservation;  // "temporary", for the query's length
  std::shared_ptr<const LexicalIndexView> view;
  bool view_flag = false;
};

struct PreparedLexicalState {
  uint32_t kind = kTermLexicalKind;  // 1 structured, anything else terms
  std::optional<TermLexicalPreparation> term;
  std::optional<StructuredLexicalPreparation> structured;
};

// One ranked row of the text leg with its document identity.
struct alignas(16) LexicalLegHit {
  bool has_identity = false;
  DocumentVersion identity{};
  uint32_t source = 0;
  uint32_t row = 0;
  double score = 0.0;
};

// The executor's work counters; all zero when nothing was executed.
struct LexicalLegCompletion {
  uint64_t candidates_scored = 0;
  uint64_t term_scores_computed = 0;
  uint64_t blocks_decoded = 0;
  uint64_t blocks_skipped = 0;
  bool operator==(const LexicalLegCompletion&) const = default;
};

struct LexicalLegSuccess {
  std::vector<LexicalLegHit> hits;  // rank order
  std::shared_ptr<const LexicalIndexView> view;
  LexicalLegCompletion completion;
  // The view's reuse flag on the attempt that prepared it, true later.
  bool view_flag = false;
};

using LexicalLegOutcome = Result<LexicalLegSuccess, LexicalStatus>;

struct LexicalWorkerReply {
  std::optional<std::string> thread_name;
  LexicalLegOutcome outcome = Err(LexicalStatus{});
  QueryDuration queue_wait{0, 0};
  std::array<uint64_t, 2> reserved_words{};
};

using LexicalReplySlotFor = LexicalReplySlot<LexicalWorkerReply>;

// The job body on the worker thread. `limit` arrives raised by one;
// `submitted` (none from the hybrid drivers) gives the queue wait.
[[nodiscard]] LexicalWorkerReply run_lexical_leg_job(const LexicalLegRequest& request, PreparedLexicalState& state,
                                                     uint64_t limit, std::optional<Instant> submitted);

[[nodiscard]] LexicalLegOutcome prepare_term_lexical_leg(const LexicalLegRequest& request, uint64_t limit,
                                                         PreparedLexicalState& state);
[[nodiscard]] LexicalLegOutcome prepare_structured_lexical_leg(const LexicalLegRequest& request, uint64_t limit,
                                                               PreparedLexicalState& state);

// Submits the attempt's job (its limit is the attempt's candidate limit; the
// job ranks limit + 1). On success the driver holds the reply slot, runs its
// vector leg and then receives, also when the vector leg failed. The request
// and the state must stay in place until the slot has received or is gone.
[[nodiscard]] Result<LexicalReplySlotFor, LexicalStatus> submit_lexical_leg_to_worker(
    PooledLexicalWorker& worker, const LexicalLegRequest& request, PreparedLexicalState& state, uint64_t limit);

// The reply, or make_unreported_lexical_reply of the receipt's status.
[[nodiscard]] LexicalWorkerReply receive_lexical_leg_reply(LexicalReplySlotFor& slot);
[[nodiscard]] LexicalWorkerReply make_unreported_lexical_reply(LexicalStatus status);

// Both legs of one attempt, or the status that ends the query.
struct HybridLegOutcome {
  VectorLegOutcome vector;
  LexicalLegSuccess lexical;
};
[[nodiscard]] Result<HybridLegOutcome, LexicalStatus> join_lexical_leg_outcome(
    Result<VectorLegOutcome, LexicalStatus> vector, LexicalLegOutcome lexical);

// The expansions cross-scoring scores with: a structured state's prepared
// expansions, moved out (a second call gives an empty list); for a term
// state one weight-1000 expansion per query term.
[[nodiscard]] Result<std::vector<TermExpansion>, LexicalStatus> take_structured_expansions(
    PreparedLexicalState& state, const LexicalTermQuery* terms);

// The failures of a lexical ranking step (index errors as Lexical, stops as
// stops, everything else as its query error), of opening the view, and of
// a structured step.
[[nodiscard]] LexicalStatus convert_lexical_scoring_error(const LexicalExecutionFailure& failure);
[[nodiscard]] LexicalStatus convert_sealed_lexical_source_error(const LexicalSourceError& error);
[[nodiscard]] LexicalStatus convert_structured_query_error(const StructuredQueryError& error);

}  // namespace qe
