// The filtered vector search: the k nearest rows among those that pass an
// attribute filter. Per source the effective mask is the alive rows that
// pass; masks of at most 64 rows and sources without a usable graph are
// scored exactly, others by a filtered graph traversal that falls back to an
// exact scan of the mask when its visit budget runs out or it retains too
// few rows. The filtered road never widens and never rescores.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "query/filter_expr.h"
#include "query/vector_plan_error.h"
#include "query/vector_search_options.h"
#include "segment/column_definition.h"
#include "store/active_segment.h"
#include "store/store.h"
#include "store/store_snapshot.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

inline constexpr uint64_t kExactMaskRows = 64;

struct FilteredVectorSearch {
  StoreSnapshotRef snapshot;
  ActiveSegmentRef active;
  std::span<const ColumnDefinition> columns;  // the store's schema
  std::shared_ptr<MemoryAccountant> accountant;
  uint64_t generation = 0;
  std::optional<EpochIdentity> epoch;
  std::span<const float> query;
  const FilterExpr* filter = nullptr;  // never null
  uint64_t k = 0;
  VectorSearchOptions options;  // no rescore part on this road
  const QueryDeadline* deadline = nullptr;
  Instant start;
  ClockRef clock;
};

[[nodiscard]] Result<VectorLegOutcome, VectorPlanError> search_segments_filtered(const FilteredVectorSearch& search);

// Pins the store's view and runs the search: the filter is checked against
// the schema and a Tier3 request against the segments before anything is
// read. The deadline must already run on the store's clock.
[[nodiscard]] Result<VectorLegOutcome, VectorPlanError> run_filtered_vector_search(
    Store& store, std::span<const float> query, const FilterExpr& filter, uint64_t k,
    const VectorSearchOptions& options, const QueryDeadline& deadline);

}  // namespace qe
