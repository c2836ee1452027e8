#include "query/row_selection.h"

#include <utility>

#include "query/filter_evaluation.h"
#include "segment/query_caches.h"
#include "segment/segment_error.h"
#include "segment/segment_format.h"

namespace qe {
namespace {

StoreError segment_fault(const Error& error) {
  return StoreError::segment(SegmentError::geometry(error.message()));
}

Result<::Roaring, StoreError> evaluate_for_segment(const FilterExpr& filter, const EncodedColumns& columns,
                                                   const ::Roaring& alive, uint32_t alive_rows) {
  if (columns.row_count != alive_rows)
    return Err(segment_fault(ColumnAccessError::row_count_mismatch(columns.row_count, alive_rows)));
  auto rows = evaluate_filter_rows(filter, columns, alive);
  if (!rows.ok()) return Err(segment_fault(rows.error()));
  return std::move(rows).value();
}

}  // namespace

Result<::Roaring, StoreError> select_sealed_segment_rows(SealedSegment& segment, const FilterExpr* filter) {
  if (filter != nullptr) {
    const TimeBounds& bounds = segment.meta.clustering_key_range;
    if (bounds.kind == TimeBounds::Kind::Empty) return ::Roaring();
    if (bounds.kind == TimeBounds::Kind::Bounded &&
        !filter_may_match_ts_range(*filter, bounds.min_ts, bounds.max_ts))
      return ::Roaring();
  }
  QE_TRY(auto alive, load_alive_query_cache(segment));
  if (filter == nullptr) return ::Roaring(alive->alive);
  QE_TRY(auto columns, load_columns_query_cache(segment));
  return evaluate_for_segment(*filter, *columns, alive->alive, alive->row_count);
}

Result<EncodedColumns, StoreError> build_active_segment_columns(const ActiveSegment& segment, const Schema& schema) {
  ColumnBuilders builders = new_column_builders(schema);
  const uint64_t rows = segment.row_count();
  for (uint64_t row = 0; row < rows; ++row) {
    QE_TRY(auto attributes, read_active_row_attributes(segment, row));
    auto appended = append_document_attributes(builders, segment.timestamps[row], attributes);
    if (!appended.ok()) return Err(segment_fault(appended.error()));
  }
  auto finished = finish_column_builders(std::move(builders));
  if (!finished.ok()) return Err(segment_fault(finished.error()));
  return std::move(finished).value();
}

Result<::Roaring, StoreError> select_active_segment_rows(const ActiveSegment& segment, const Schema& schema,
                                                         const FilterExpr* filter) {
  QE_TRY(ActiveAliveRows alive, build_active_alive_bitmap(segment));
  if (filter == nullptr) return std::move(alive.alive);
  QE_TRY(EncodedColumns columns, build_active_segment_columns(segment, schema));
  return evaluate_for_segment(*filter, columns, alive.alive, alive.row_count);
}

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
