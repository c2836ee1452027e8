/*
 * Computes, per segment, the bitmap of alive rows that pass a filter. The select functions first
 * obtain the alive rows and return them directly when there is no filter; otherwise they obtain
 * encoded columns and hand both to evaluate_for_segment. Sealed segments take both from the query
 * caches, after a check on time bounds that can avoid loading either. Active segments encode their
 * columns from the stored rows, and the pinned variant can reuse or extend columns kept with the
 * segment.
 */
#include "query/row_selection.h"

#include <utility>

#include "query/filter_evaluation.h"
#include "segment/query_caches.h"
#include "segment/segment_error.h"
#include "segment/segment_format.h"

namespace qe {
namespace {

// Only the message text survives: the original error type is replaced by a segment geometry error.
StoreError segment_fault(const Error& error) {
  return StoreError::segment(SegmentError::geometry(error.message()));
}

Result<::Roaring, StoreError> evaluate_for_segment(const FilterExpr& filter, const EncodedColumns& columns,
                                                   const ::Roaring& alive, uint32_t alive_rows) {
  // Bitmap and columns are both addressed by row number, so they must cover the same rows.
  // alive_rows is the number of rows covered, deleted ones included, not the number alive. Columns
  // of 100 rows against a bitmap made for 99 are refused instead of being matched up wrongly.
  if (columns.row_count != alive_rows)
    return Err(segment_fault(ColumnAccessError::row_count_mismatch(columns.row_count, alive_rows)));
  auto rows = evaluate_filter_rows(filter, columns, alive);
  if (!rows.ok()) return Err(segment_fault(rows.error()));
  return std::move(rows).value();
}

// Appends the segment's rows from builders.row_count on, then finishes.
Result<EncodedColumns, ActiveColumnsFailure> build_remaining_rows(const ActiveSegment& segment,
                                                                  ColumnBuilders builders) {
  const uint64_t rows = segment.row_count();
  // Builders that already hold 600 rows of a 1000-row segment get rows 600 to 999; empty builders
  // start at 0. Deleted rows are not skipped, since a gap would shift the numbers of all later
  // rows.
  for (uint64_t row = builders.row_count; row < rows; ++row) {
    auto attributes = read_active_row_attributes(segment, row);
    if (!attributes.ok()) return Err(ActiveColumnsFailure(std::move(attributes).error()));
    auto appended = append_document_attributes(builders, segment.timestamps[row], attributes.value());
    if (!appended.ok()) return Err(ActiveColumnsFailure(std::move(appended).error()));
  }
  auto finished = finish_column_builders(std::move(builders));
  if (!finished.ok()) return Err(ActiveColumnsFailure(std::move(finished).error()));
  return std::move(finished).value();
}

// The kept columns' charge; nullopt when the accountant refuses it (the
// columns then serve this read alone).
std::optional<MemoryReservation> charge_kept_columns(const ActiveSegment& segment, const EncodedColumns& columns) {
  uint64_t bytes = 0;
  // The charge is the columns' accounted bytes plus the cache object itself. A missing accountant
  // or a sum that overflows gives no charge, which the caller treats as "do not keep", not as a
  // failure.
  if (!segment.accountant() || !columns_accounted_bytes(columns, &bytes) ||
      __builtin_add_overflow(bytes, sizeof(ActiveColumnsCache), &bytes))
    return std::nullopt;
  auto reservation = new_memory_reservation(segment.accountant(), MemoryComponent::ActiveSegment);
  if (!reservation.ok() || !reservation.value().resize(bytes).ok()) return std::nullopt;
  return std::move(reservation).value();
}

}  // namespace

Result<::Roaring, StoreError> select_sealed_segment_rows(SealedSegment& segment, const FilterExpr* filter) {
  if (filter != nullptr) {
    // Uses the segment's metadata alone. Empty bounds match no filter, bounded ones are tested
    // against it, and any other kind falls through to the full evaluation.
    const TimeBounds& bounds = segment.meta.clustering_key_range;
    if (bounds.kind == TimeBounds::Kind::Empty) return ::Roaring();
    if (bounds.kind == TimeBounds::Kind::Bounded &&
        !filter_may_match_ts_range(*filter, bounds.min_ts, bounds.max_ts))
      return ::Roaring();
  }
  QE_TRY(auto alive, load_alive_query_cache(segment));
  // Copies the bitmap, because the cached one stays in place for later reads.
  if (filter == nullptr) return ::Roaring(alive->alive);
  QE_TRY(auto columns, load_columns_query_cache(segment));
  return evaluate_for_segment(*filter, *columns, alive->alive, alive->row_count);
}

StoreError active_columns_store_error(const ActiveColumnsFailure& failure) {
  if (const auto* store = std::get_if<StoreError>(&failure)) return *store;
  return segment_fault(std::get<ColumnDataError>(failure));
}

// Encodes from row 0 at every call and neither reads nor stores kept columns.
Result<EncodedColumns, StoreError> build_active_segment_columns(const ActiveSegment& segment, const Schema& schema) {
  auto built = build_remaining_rows(segment, new_column_builders(schema));
  if (!built.ok()) return Err(active_columns_store_error(built.error()));
  return std::move(built).value();
}

Result<std::shared_ptr<const EncodedColumns>, ActiveColumnsFailure> pinned_active_segment_columns(
    const ActiveSegment& segment, const Schema& schema) {
  // The returned pointer addresses the columns but shares ownership of the whole cache object, so
  // the memory reservation lives as long as any reader of the columns. The address is taken before
  // cache is moved.
  auto view = [](std::shared_ptr<const ActiveColumnsCache> cache) {
    const EncodedColumns* columns = &cache->columns;
    return std::shared_ptr<const EncodedColumns>(std::move(cache), columns);
  };
  if (auto kept = segment.kept_columns(); kept && kept->columns.schema == schema) return view(std::move(kept));

  const ActiveSegment::ColumnsBase base = segment.columns_base();
  // A base is usable only with an equal schema and no more rows than this segment has. With
  // base.rows at 600 and 1000 rows here, the first 600 are taken over; a base of 1200 rows is
  // ignored and encoding starts from 0.
  const bool resume = base.columns && base.columns->columns.schema == schema && base.rows <= segment.row_count();
  QE_TRY(EncodedColumns columns,
         build_remaining_rows(segment, resume ? resume_column_builders(base.columns->columns, base.rows)
                                              : new_column_builders(schema)));
  auto cache = std::make_shared<ActiveColumnsCache>();
  cache->columns = std::move(columns);
  // Columns of another schema stay kept; these serve this read alone.
  const auto kept = segment.kept_columns();
  // No charge is attempted when columns are already kept, so the missing reservation sends this
  // result down the unkept path below.
  if (!kept) cache->reservation = charge_kept_columns(segment, cache->columns);
  if (!cache->reservation) return view(std::move(cache));
  // The view is taken of what keep_columns returns, not of the local cache, which has been moved
  // away.
  return view(segment.keep_columns(std::move(cache)));
}

Result<::Roaring, StoreError> select_active_segment_rows(const ActiveSegment& segment, const Schema& schema,
                                                         const FilterExpr* filter) {
  QE_TRY(ActiveAliveRows alive, build_active_alive_bitmap(segment));
  if (filter == nullptr) return std::move(alive.alive);
  QE_TRY(EncodedColumns columns, build_active_segment_columns(segment, schema));
  return evaluate_for_segment(*filter, columns, alive.alive, alive.row_count);
}

Result<::Roaring, StoreError> select_pinned_active_segment_rows(const ActiveSegment& segment, const Schema& schema,
                                                                const FilterExpr* filter) {
  QE_TRY(ActiveAliveRows alive, build_active_alive_bitmap(segment));
  if (filter == nullptr) return std::move(alive.alive);
  auto columns = pinned_active_segment_columns(segment, schema);
  if (!columns.ok()) return Err(active_columns_store_error(columns.error()));
  return evaluate_for_segment(*filter, *columns.value(), alive.alive, alive.row_count);
}

// Looks at the first segment_count entries of the list: with a count of 3 and 5 entries, the last
// two are ignored. A missing snapshot or list, a zero count, or a count beyond the list's size
// gives false, and null entries are skipped.
bool view_has_graph_segment(const ReadView& view) {
  if (!view.snapshot || !view.snapshot->segments) return false;
  const auto& list = view.snapshot->segments->segments;
  const uint64_t count = view.snapshot->segment_count;
  if (count == 0 || count > list.size()) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (!list[i]) continue;
    for (const RegionEntry& entry : list[i]->regions())
      if (entry.kind == RegionKind::GraphNodeBlocks) return true;
  }
  return false;
}

}  // namespace qe
