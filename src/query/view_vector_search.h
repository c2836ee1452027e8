// The vector leg over one pinned view: the k rows nearest the query by
// squared Euclidean distance over the active segment and every sealed
// segment. Sealed segments are visited largest first; each is searched by
// graph (when its tier and profile allow and it carries a graph), skipped by
// its certified norm bounds, or scanned exactly (f32 rows by the exact query,
// stored codes by the scan tier, both on the query pool). One plan entry per
// source records what was done.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "query/filter_expr.h"
#include "query/prepared_vector_context.h"
#include "query/query_pool.h"
#include "query/vector_search_options.h"
#include "scan/query_error.h"
#include "segment/schema.h"
#include "store/active_segment.h"
#include "store/store_snapshot.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

inline constexpr uint64_t kGraphRowThreshold = 30000;

struct ViewVectorSearch {
  QueryPool* pool = nullptr;  // absent when pinning the view needed none
  StoreSnapshotRef snapshot;
  ActiveSegmentRef active;
  std::shared_ptr<MemoryAccountant> accountant;
  uint64_t generation = 0;
  std::optional<EpochIdentity> epoch;
  std::span<const float> query;
  const FilterExpr* filter = nullptr;
  const Schema* schema = nullptr;  // the store's columns; needed with a filter
  uint64_t k = 0;
  VectorSearchOptions options;
  const QueryDeadline* deadline = nullptr;
  SearchTier requested_tier;  // labels the plan entries
  HybridLegDisposition disposition;
  Instant start;
  ClockRef clock;
  PreparedVectorContext* context = nullptr;
  // Passes that follow this one ask again for more rows of the same
  // selection (the hybrid rounds): exact-tier scans of sealed segments keep
  // more than k rows in the context and later passes answer from them. A
  // kept scan is found by segment and selected-row count only, so every pass
  // must use the same filter over the same view.
  bool keep_exact_scans = false;
};

[[nodiscard]] Result<VectorLegOutcome, QueryError> search_view_vectors(const ViewVectorSearch& search);

// The view's sealed segments (the snapshot's counted entries, in order).
[[nodiscard]] std::span<const std::shared_ptr<SealedSegment>> view_sealed_segments(const StoreSnapshot& snapshot);

// The larger of the snapshot's absorbed log sequence and the active
// segment's highest row sequence.
[[nodiscard]] uint64_t view_log_sequence(const StoreSnapshot& snapshot, const ActiveSegment* active);

// Time since `start` on `clock`.
[[nodiscard]] QueryDuration elapsed_since(const Clock& clock, Instant start);

}  // namespace qe
