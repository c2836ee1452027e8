// The per-query record that ties the vector leg's graph passes to one query
// vector and one epoch: the quantized queries made so far (one per seed,
// padded dimension and epoch), the memo of rows scored exactly, so later
// passes and segments reuse both, and the exact-tier scans' scores that
// later passes over the same rows are answered from. Everything is charged
// to "temporary".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "manifest/epoch_identity.h"
#include "graph/graph_beam_search.h"
#include "query/exact_query.h"
#include "segment/document_versions_region.h"
#include "sys/segment_id.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

inline constexpr uint64_t kExactScoreEntryBytes = 112;

struct PreparedGraphQueryEntry {
  std::optional<EpochIdentity> epoch;
  uint64_t padded_dims = 0;
  uint64_t query_length = 0;
  uint64_t seed = 0;
  PreparedGraphQuery prepared;
  MemoryReservation reservation;
};

struct ExactScoreEntry {
  DocumentVersion version;
  std::optional<SegmentId> source;
  uint32_t row = 0;
  double value = 0.0;  // the negated exact squared distance
};

// An exact-tier scan of one sealed segment kept for the query's later
// passes over the same selection: the score of each of its `selected` rows,
// in row order, the scan's own counts (`work`, without hits), and the best
// `best_reach` rows with ties in result order, made from the scores when a
// pass first asked beyond the last such list.
struct KeptExactScan {
  SegmentId segment;
  uint64_t selected = 0;
  std::vector<float> scores;
  ExactQueryResult work;
  uint64_t best_reach = 0;
  std::vector<ScoredRow> best;
};

// Memo order: source (big-endian bytes, the active segment first), row, version.
[[nodiscard]] bool exact_score_before(const ExactScoreEntry& a, const ExactScoreEntry& b);

struct PreparedVectorContext {
  std::span<const float> query;  // the storage the context was made for
  std::optional<EpochIdentity> epoch;
  std::shared_ptr<MemoryAccountant> accountant;
  std::vector<PreparedGraphQueryEntry> prepared_graph_queries;
  MemoryReservation prepared_list_reservation;  // entries × sizeof(entry)
  std::vector<ExactScoreEntry> exact_scores;
  MemoryReservation exact_scores_reservation;  // capacity × 112 bytes
  std::vector<KeptExactScan> kept_exact_scans;
  MemoryReservation kept_exact_scans_reservation;  // kept scores (4 bytes) and best rows (16 bytes each)
  // Set once a kept scan's ranked list was refused memory: the query's
  // later passes keep none.
  bool exact_scans_refused = false;
};

[[nodiscard]] Result<PreparedVectorContext, StoreError> new_prepared_vector_context(
    std::span<const float> query, std::optional<EpochIdentity> epoch, std::shared_ptr<MemoryAccountant> accountant);

}  // namespace qe
