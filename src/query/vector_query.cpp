/*
 * Drives a vector-only query from a pinned view to a finished outcome. run_vector_query moves the
 * deadline onto the store's clock, pins a view with the query pool attached when a scan is
 * possible, rejects a query of the wrong dimension, and hands the view, the prepared context and
 * the options to search_view_vectors. The view has to be pinned first: the dimension check, the
 * pool and the snapshot are all read from it.
 */
#include "query/vector_query.h"

#include <algorithm>

#include "query/prepared_vector_context.h"
#include "query/view_vector_search.h"
#include "store/snapshot_graph_profile.h"

namespace qe {
namespace {

// Whether a query over the view may scan something exactly, and so needs
// the query pool. Unsealed rows are always scanned. Otherwise it depends on
// the tier: tier 2 always scans, tier 1 scans every sealed segment, tier 3
// never scans, and tier 0 or no tier scans the sealed segments without a
// graph. A hybrid leg without a tier takes the pool for any sealed segment.
bool needs_scan(const ReadView& view, const SearchTier& tier, bool hybrid_without_tier) {
  if (view.active && view.active->row_count() > 0) return true;
  const auto sealed = view_sealed_segments(*view.snapshot);
  if (hybrid_without_tier) return !sealed.empty();
  switch (tier.kind) {
    case SearchTierKind::Tier2: return true;
    case SearchTierKind::Tier3: return false;
    case SearchTierKind::Tier1: return !sealed.empty();
    default:
      return std::any_of(sealed.begin(), sealed.end(), [](const auto& s) { return !segment_has_graph_region(*s); });
  }
}

}  // namespace

std::optional<uint64_t> view_vector_dimension(const Store& store, const ReadView& view) {
  if (view.active && view.active->dims) return view.active->dims;
  // A sealed segment whose dims is 0 fixes nothing and is passed over, so the first one with a
  // real dimension decides.
  for (const auto& segment : view_sealed_segments(*view.snapshot))
    if (segment->meta.dims > 0) return segment->meta.dims;
  if (store.declared_epoch && store.declared_epoch->declaration.first.dimensions > 0)
    return store.declared_epoch->declaration.first.dimensions;
  return std::nullopt;
}

// The cast relies on query_pool having been filled from a shared_ptr<QueryPool>, as
// pin_query_view_with_pool does.
QueryPool* view_query_pool(const ReadView& view) { return static_cast<QueryPool*>(view.query_pool.get()); }

Result<ReadView, StoreError> pin_query_view_with_pool(Store& store, VectorSearchOptions& options,
                                                      bool rewrite_to_exact) {
  QE_TRY(ReadView view, pin_read_view(store));
  if (rewrite_to_exact && options.tier.kind == SearchTierKind::NoPreference) {
    const auto sealed = view_sealed_segments(*view.snapshot);
    // none_of also holds for an empty list, so a view with no sealed segments is switched to Tier1
    // as well.
    if (std::none_of(sealed.begin(), sealed.end(), [](const auto& s) { return segment_has_graph_region(*s); }))
      options.tier = SearchTier{SearchTierKind::Tier1};
  }
  if (needs_scan(view, options.tier, rewrite_to_exact)) {
    QE_TRY(std::shared_ptr<QueryPool> pool, get_or_start_query_pool(store));
    view.query_pool = std::move(pool);
  }
  return view;
}

Result<VectorLegOutcome, QueryError> run_vector_query(Store& store, std::span<const float> vector,
                                                      const FilterExpr* filter, uint64_t k,
                                                      VectorSearchOptions options, QueryDeadline deadline) {
  // Done before the start time is read, so that the deadline and the elapsed time are measured on
  // the same clock.
  if (deadline.has_deadline()) deadline = replace_deadline_clock(std::move(deadline), store.clock);
  const Instant start = store.clock->now();
  auto pinned = pin_query_view_with_pool(store, options, false);
  if (!pinned.ok()) return Err(QueryError::from_store(std::move(pinned).error()));
  // A reference into `pinned`, which owns the view; the raw pool pointer taken below depends on it
  // living until the search returns.
  ReadView& view = pinned.value();
  // With a fixed dimension of 768, a query of 384 values fails here, before a context is prepared.
  // An empty undeclared store fixes none and lets any length pass.
  if (auto fixed = view_vector_dimension(store, view); fixed && *fixed != vector.size())
    return Err(QueryError::from_store(StoreError::dimension_mismatch(*fixed, vector.size())));
  const std::optional<EpochIdentity> context_epoch = read_stamped_epoch_identity(store);
  const std::optional<EpochIdentity> epoch = read_stamped_epoch_identity(store);
  auto context = new_prepared_vector_context(vector, context_epoch, store.accountant);
  if (!context.ok()) return Err(QueryError::from_store(std::move(context).error()));

  ViewVectorSearch search;
  search.pool = view_query_pool(view);
  search.snapshot = view.snapshot;
  search.active = view.active;
  search.accountant = store.accountant;
  search.generation = view.generation;
  search.epoch = epoch;
  search.query = vector;
  search.filter = filter;
  search.schema = &store.schema;
  search.k = k;
  search.options = options;
  // The search borrows the deadline and the context by address; both are locals here, so nothing
  // may use them after this call returns.
  search.deadline = &deadline;
  search.requested_tier = options.tier;
  search.start = start;
  search.clock = store.clock;
  search.context = &context.value();
  return search_view_vectors(search);
}

}  // namespace qe
