/*
 * Opens the view that a lexical query ranks over. Without a filter the shared index cache itself
 * is returned; with one, a new view is built that takes its sources and pins from the cache but
 * has row sets narrowed to the filter's rows.
 */
#include "query/lexical_query_view.h"

#include "query/filter_evaluation.h"
#include "query/row_selection.h"
#include "segment/query_caches.h"
#include "store/store.h"

namespace qe {

Result<LexicalViewOutcome, LexicalSourceError> open_lexical_query_view(Store& store, const ReadView& pinned,
                                                                      const FilterExpr* filter, bool check_identity,
                                                                      const QueryControl* control) {
  LexicalCacheRequest request{&store, pinned.snapshot, pinned.active, pinned.generation};
  QE_TRY(LexicalCacheOutcome got, get_or_build_lexical_index_cache(request, check_identity, control));
  if (filter == nullptr) return LexicalViewOutcome{std::move(got.cache), got.reused};

  const LexicalIndexCache& cache = *got.cache;
  auto view = std::make_shared<LexicalIndexView>();
  // Row sets and pins are read with the same index, so the shorter length bounds the loop.
  const size_t n = std::min(cache.row_sets.size(), cache.pins.size());
  view->row_sets.reserve(n);
  const auto* list = pinned.snapshot->segments.get();
  // A running size estimate: the loop adds each row set's bitmaps, and the total is charged once
  // at the end.
  uint64_t bytes = 168 + 8 * (cache.sources.size() + cache.live_rows.size() + n) + 16 * cache.pins.size() +
                   8 * cache.segment_entries.size();
  for (size_t i = 0; i < n; ++i) {
    if (auto stop = poll_query_interruption(control)) return Err(LexicalSourceError::interrupted(*stop));
    Result<::Roaring, StoreError> selected = ::Roaring();
    if (cache.pins[i].kind == LexicalSourcePin::kActive) {
      // The store's schema, like every other driver: a snapshot published before
      // the first seal carries no columns.
      selected = select_pinned_active_segment_rows(*pinned.active, store.schema, filter);
    } else {
      const uint64_t at = cache.pins[i].segment_index;
      if (list == nullptr || at >= list->segments.size())
        return Err(LexicalSourceError::store_failure(StoreError::active_row_overflow()));
      selected = select_sealed_segment_rows(*list->segments[at], filter);
    }
    if (!selected.ok()) return Err(LexicalSourceError::store_failure(std::move(selected).error()));
    // Copied because the next step changes the bitmaps, and the cached set may be in use by other
    // queries.
    auto rows = std::make_shared<SegmentRowSets>(*cache.row_sets[i]);
    move_masked_rows(rows->candidate_rows, rows->excluded_rows, *selected);
    uint64_t c = 0, e = 0;
    // A sum that overflows is refused, since a wrapped total would charge far too little.
    if (!bitmap_accounted_bytes(rows->candidate_rows, &c) || !bitmap_accounted_bytes(rows->excluded_rows, &e) ||
        __builtin_add_overflow(bytes, 72 + c + e, &bytes))
      return Err(LexicalSourceError::store_failure(StoreError::active_row_overflow()));
    view->row_sets.push_back(std::move(rows));
  }
  if (auto stop = poll_query_interruption(control)) return Err(LexicalSourceError::interrupted(*stop));
  // Without an accountant the view carries no reservation.
  if (store.accountant) {
    auto reservation = new_memory_reservation(store.accountant, MemoryComponent::Temporary);
    if (!reservation.ok()) return Err(LexicalSourceError::store_failure(std::move(reservation).error()));
    auto resized = reservation->resize(bytes);
    if (!resized.ok()) return Err(LexicalSourceError::store_failure(std::move(resized).error()));
    view->reservation = std::move(reservation).value();
  }
  // Sources and live rows are carried over unfiltered, so statistics computed from them do not
  // change with the filter; it narrows only which rows can rank.
  view->sources = cache.sources;
  view->live_rows = cache.live_rows;
  view->has_df_cache = cache.has_df_cache;
  view->pins = cache.pins;
  view->segment_entries = cache.segment_entries;
  // The view holds on to the cache it was derived from.
  view->base_cache = got.cache;
  view->vocabulary_slot = cache.vocabulary_slot;
  return LexicalViewOutcome{std::move(view), got.reused};
}

}  // namespace qe
