/*
 * Serves documents one page at a time from a pinned read view. A request is checked first, then
 * row positions are collected, and only those that belong to the page are read as full documents;
 * a position beyond the limit becomes the next cursor. Storage order walks the sealed segments in
 * snapshot order and the active segment after them, evaluating a filter over growing windows of
 * rows. An attribute order goes to the ordered scan, which yields the same kind of positions. A
 * cursor is accepted only with the order and generation it was issued for.
 */
#include "query/document_scan.h"

#include <algorithm>
#include <new>
#include <utility>

#include "query/filter_evaluation.h"
#include "query/ordered_scan.h"
#include "query/row_selection.h"
#include "segment/document_versions_region.h"
#include "segment/query_caches.h"
#include "store/store.h"

namespace qe {
namespace {

std::string num(uint64_t v) { return std::to_string(v); }

QueryError invalid_scan(std::string text) { return QueryError::from_store(StoreError::invalid_scan(std::move(text))); }
QueryError store_fault(StoreError e) { return QueryError::from_store(std::move(e)); }

// The first window of rows a filtered walk evaluates; later windows double,
// so a page costs about the rows up to its last match, not the segment.
uint64_t first_window(uint64_t need) { return std::max<uint64_t>(256, 2 * need); }

// Calls emit(row) for the alive rows of `segment` at or after `first` that
// match, in ascending order, until emit returns false. Returns whether the
// walk was stopped by emit.
template <class Emit>
Result<bool, QueryError> walk_sealed_rows(SealedSegment& segment, const FilterExpr* filter, uint32_t first,
                                          uint64_t need, Emit&& emit) {
  // The segment's time bounds can settle the matter before any bitmap or column is loaded.
  // Returning false says that emit did not stop the walk, so the caller goes on to its next
  // source.
  if (filter != nullptr) {
    const TimeBounds& bounds = segment.meta.clustering_key_range;
    if (bounds.kind == TimeBounds::Kind::Empty) return false;
    if (bounds.kind == TimeBounds::Kind::Bounded && !filter_may_match_ts_range(*filter, bounds.min_ts, bounds.max_ts))
      return false;
  }
  auto alive = load_alive_query_cache(segment);
  if (!alive.ok()) return Err(store_fault(std::move(alive).error()));
  // `live` refers into what `alive` holds, so `alive` must stay in scope for the whole walk.
  const ::Roaring& live = alive.value()->alive;
  if (filter == nullptr) {
    auto it = live.begin();
    // Moves to `first` or, if that row is not alive, to the next one that is. The caller's emit
    // can thus notice that a cursor's row was passed over.
    it.equalorlarger(first);
    for (; it != live.end(); ++it) {
      QE_TRY(bool go_on, emit(*it));
      if (!go_on) return true;
    }
    return false;
  }
  auto columns = load_columns_query_cache(segment);
  if (!columns.ok()) return Err(store_fault(std::move(columns).error()));
  const uint32_t rows = alive.value()->row_count;
  // The windows are cut from the alive row count but evaluated on the columns, so the two counts
  // must agree.
  if (columns.value()->row_count != rows)
    return Err(store_fault(segment_geometry_error(ColumnAccessError::row_count_mismatch(columns.value()->row_count, rows).message())));
  uint64_t window = first_window(need);
  // `lo` advances by the old width before the width doubles. With need 11 and 2000 rows from 0,
  // the windows are [0, 256), [256, 768), [768, 1792) and [1792, 2000).
  for (uint64_t lo = first; lo < rows; lo += window, window *= 2) {
    const uint64_t hi = std::min<uint64_t>(rows, lo + window);
    ::Roaring mask;
    // The range excludes `hi`, so neighbouring windows share no row.
    mask.addRange(lo, hi);
    mask &= live;
    if (mask.isEmpty()) continue;
    auto matched = evaluate_filter_rows(*filter, *columns.value(), mask);
    if (!matched.ok()) return Err(store_fault(segment_geometry_error(matched.error().message())));
    for (uint32_t row : matched.value()) {
      QE_TRY(bool go_on, emit(row));
      if (!go_on) return true;
    }
  }
  return false;
}

// Encoded columns of active rows [lo, hi) as rows 0 .. hi - lo - 1.
Result<EncodedColumns, StoreError> build_active_window_columns(const ActiveSegment& segment, const Schema& schema,
                                                               uint64_t lo, uint64_t hi) {
  ColumnBuilders builders = new_column_builders(schema);
  // Deleted rows are appended too. Leaving them out would shift the later ones and break the rule
  // that built row i is segment row lo + i.
  for (uint64_t row = lo; row < hi; ++row) {
    QE_TRY(auto attributes, read_active_row_attributes(segment, row));
    auto appended = append_document_attributes(builders, segment.timestamps[row], attributes);
    if (!appended.ok()) return Err(segment_geometry_error(appended.error().message()));
  }
  auto finished = finish_column_builders(std::move(builders));
  if (!finished.ok()) return Err(segment_geometry_error(finished.error().message()));
  return std::move(finished).value();
}

// As walk_sealed_rows for the active segment; a filter is evaluated over
// windows of rows whose columns are built for that window alone.
template <class Emit>
Result<bool, QueryError> walk_active_rows(const ActiveSegment& segment, const Schema& schema,
                                          const FilterExpr* filter, uint64_t first, uint64_t need, Emit&& emit) {
  const uint64_t rows = segment.row_count();
  // Rows are emitted as 32-bit numbers, so a larger segment is refused before the walk starts, as
  // are deletion flags that reach past the last row.
  if (rows > UINT32_MAX || segment.deleted_rows.flags().rows() > rows)
    return Err(store_fault(StoreError::active_row_overflow()));
  if (filter == nullptr) {
    for (uint64_t row = first; row < rows; ++row) {
      if (is_active_row_deleted(segment, row)) continue;
      QE_TRY(bool go_on, emit(static_cast<uint32_t>(row)));
      if (!go_on) return true;
    }
    return false;
  }
  uint64_t window = first_window(need);
  for (uint64_t lo = first; lo < rows; lo += window, window *= 2) {
    const uint64_t hi = std::min(rows, lo + window);
    ::Roaring mask;
    // The mask holds offsets into the window, matching the columns built for it: with lo 256, row
    // 300 becomes bit 44, and emit gets 256 + 44 = 300 back.
    for (uint64_t row = lo; row < hi; ++row)
      if (!is_active_row_deleted(segment, row)) mask.add(static_cast<uint32_t>(row - lo));
    // A window with only deleted rows is passed over before the cost of building its columns.
    if (mask.isEmpty()) continue;
    auto columns = build_active_window_columns(segment, schema, lo, hi);
    if (!columns.ok()) return Err(store_fault(std::move(columns).error()));
    auto matched = evaluate_filter_rows(*filter, columns.value(), mask);
    if (!matched.ok()) return Err(store_fault(segment_geometry_error(matched.error().message())));
    for (uint32_t offset : matched.value()) {
      QE_TRY(bool go_on, emit(static_cast<uint32_t>(lo + offset)));
      if (!go_on) return true;
    }
  }
  return false;
}

// The three columns are tested separately, since the row must exist in each before it is indexed.
// No segment id is set; the phase marks the position as active.
Result<ScanPosition, StoreError> active_position(const ActiveSegment& segment, uint32_t row) {
  if (row >= segment.ids.rows() || row >= segment.revisions.rows() || row >= segment.timestamps.rows())
    return Err(StoreError::active_row_overflow());
  ScanPosition p;
  p.doc_id = segment.ids[row];
  p.timestamp = segment.timestamps[row];
  p.row = row;
  p.phase = ScanPhase::Active;
  return p;
}

}  // namespace

QueryError unmatched_cursor() { return invalid_scan("scan cursor does not name a matching row"); }

// Leaves out null entries. The pointers do not own the segments, so the view must be kept for as
// long as they are used.
std::vector<SealedSegment*> view_sealed_segments(const ReadView& view) {
  std::vector<SealedSegment*> out;
  if (view.snapshot && view.snapshot->segments)
    for (const auto& s : view.snapshot->segments->segments)
      if (s) out.push_back(s.get());
  return out;
}

// Reads just the row's head, which is enough to place it in a page. The segment id is stored as
// well, because row numbers repeat from one segment to the next.
Result<ScanPosition, StoreError> read_sealed_row_identity_and_ts(SealedSegment& segment, uint32_t row) {
  QE_TRY(SealedRowHead head, read_sealed_row_head(segment, row));
  ScanPosition p;
  p.doc_id = head.doc_id;
  p.timestamp = head.timestamp;
  p.row = row;
  p.phase = ScanPhase::Sealed;
  p.segment_id = segment.meta.id;
  return p;
}

// The cursor names the first row of the page to be built, not the last row of the page before.
// `started` stays false until that row has been emitted, and until then nothing is collected.
Result<std::vector<ScanPosition>, QueryError> scan_in_storage_order(const ScanSources& sources, ScanProbe& probe) {
  // One position more than the limit shows whether another page exists: limit 10 collects up to
  // 11.
  const uint64_t bound = sources.limit + 1;
  std::vector<ScanPosition> positions;
  try {
    positions.reserve(bound);
  } catch (const std::bad_alloc&) {
    return Err(store_fault(StoreError::allocation_failed("scan positions", bound * sizeof(ScanPosition))));
  }
  const std::optional<ScanCursor>& cursor = *sources.cursor;
  bool started = !cursor.has_value();
  // Shrinks as positions are found, so a later segment's first window is sized for what is still
  // missing: bound 11 with 4 found asks for 7.
  auto need = [&] { return bound - positions.size(); };

  for (SealedSegment* segment : view_sealed_segments(*sources.view)) {
    uint32_t first = 0;
    if (!started) {
      // Rows before the cursor's are skipped without being visited.
      if (cursor->phase != ScanPhase::Sealed || !(segment->meta.id == cursor->segment_id)) continue;
      first = cursor->start;
    }
    QE_TRY(bool full, walk_sealed_rows(*segment, sources.filter, first, need(),
                                       [&](uint32_t row) -> Result<bool, QueryError> {
                                         // Stepped once for each emitted row; rows the filter
                                         // rejects do not get here.
                                         QE_TRY_VOID(probe.step());
                                         if (!started) {
                                           // The walk begins at the cursor's row, so the first row
                                           // emitted must be that one. If the cursor names row 40
                                           // and the first match is 43, the scan fails instead of
                                           // quietly starting at 43.
                                           if (row != cursor->start) return Err(unmatched_cursor());
                                           started = true;
                                         }
                                         auto p = read_sealed_row_identity_and_ts(*segment, row);
                                         if (!p.ok()) return Err(store_fault(std::move(p).error()));
                                         positions.push_back(std::move(p).value());
                                         // False at the bound stops the walk and makes it report a
                                         // full result.
                                         return positions.size() < bound;
                                       }));
    if (full) return positions;
    // The cursor's segment was walked without emitting a row, so the row it names does not match
    // and later segments are not tried.
    if (!started) return Err(unmatched_cursor());
  }

  const ActiveSegment& active = *sources.view->active;
  uint64_t first = 0;
  if (!started) {
    // A sealed cursor still pending here names a segment that the view does not contain.
    if (cursor->phase != ScanPhase::Active) return Err(unmatched_cursor());
    first = cursor->start;
  }
  QE_TRY(bool full, walk_active_rows(active, *sources.schema, sources.filter, first, need(),
                                     [&](uint32_t row) -> Result<bool, QueryError> {
                                       QE_TRY_VOID(probe.step());
                                       if (!started) {
                                         if (row != cursor->start) return Err(unmatched_cursor());
                                         started = true;
                                       }
                                       auto p = active_position(active, row);
                                       if (!p.ok()) return Err(store_fault(std::move(p).error()));
                                       positions.push_back(std::move(p).value());
                                       return positions.size() < bound;
                                     }));
  (void)full;
  // Without this test, a cursor behind the last matching active row would give an empty page, as
  // if the scan had simply ended.
  if (!started) return Err(unmatched_cursor());
  return positions;
}

// The checks that need no view come first; the cursor's generation can be compared only once a
// view is pinned.
Result<ScanPage, QueryError> scan_documents(Store& store, const ScanRequest& request) {
  if (request.limit == 0 || request.limit > kMaxDocumentScanLimit)
    return Err(invalid_scan("limit must be in 1..=" + num(kMaxDocumentScanLimit) + ", received " + num(request.limit)));
  if (request.order.kind == ScanOrder::Kind::Attribute) {
    const uint32_t column = request.order.column;
    if (column == kTimestampColumnId)
      return Err(invalid_scan("scan order attribute " + num(column) + " is the document timestamp; use a timestamp order"));
    const ColumnDefinition* def = find_column_definition_by_id(store.schema, column);
    if (def == nullptr) return Err(invalid_scan("scan order attribute " + num(column) + " is not a declared attribute"));
    if (def->column_type != ColumnType::U64 && def->column_type != ColumnType::I64 &&
        def->column_type != ColumnType::F64)
      return Err(invalid_scan("scan order attribute " + num(column) + " has type " +
                              std::string(column_type_name(def->column_type)) +
                              "; only u64, i64 and f64 attributes are orderable"));
  }
  if (request.cursor && !(request.cursor->order == request.order))
    return Err(invalid_scan("scan cursor was issued for order " + format_scan_order(request.cursor->order) +
                            ", but the request orders by " + format_scan_order(request.order)));
  QE_TRY(auto prepared, prepare_query_filter(store.schema.columns(), request.filter, request.time_range));
  const FilterExpr* filter = prepared && prepared->filter ? &*prepared->filter : nullptr;

  QueryDeadline deadline = request.deadline;
  if (deadline.has_deadline() && store.clock) deadline = replace_deadline_clock(std::move(deadline), store.clock);
  // Probing before the pin lets a request that is already out of time fail without pinning a view.
  QE_TRY_VOID(ScanProbe(deadline, nullptr).probe());

  auto pinned = pin_read_view(store);
  if (!pinned.ok()) return Err(store_fault(std::move(pinned).error()));
  ReadView view = std::move(pinned).value();
  // A cursor holds a bare row number, which is meaningful only within the generation it was taken
  // from.
  if (request.cursor && request.cursor->generation != view.generation)
    return Err(store_fault(StoreError::scan_stale(request.cursor->generation, view.generation)));

  ScanProbe probe(deadline, &view.snapshot->close_cancel);
  // The sources borrow the view, the prepared filter and the request's cursor, so all of these
  // must outlive the scan.
  const ScanSources sources{&view, &store.schema, filter, &request.cursor, request.limit};
  std::vector<ScanPosition> positions;
  if (request.order.kind == ScanOrder::Kind::Storage) {
    QE_TRY(positions, scan_in_storage_order(sources, probe));
  } else {
    QE_TRY(positions, scan_ordered_by_attribute(sources, request.order, probe));
  }

  ScanPage page;
  page.generation = view.generation;
  if (positions.size() > request.limit) {
    // With limit 10 and 11 positions, index 10 is the first row of the next page. It is copied
    // into the cursor before the resize, which destroys the element `next` refers to. With 10
    // positions or fewer there is no cursor and the page is the last.
    const ScanPosition& next = positions[request.limit];
    page.next_cursor = ScanCursor{request.order, view.generation, next.row, next.phase, next.segment_id};
    positions.resize(request.limit);
  }
  try {
    page.documents.reserve(positions.size());
  } catch (const std::bad_alloc&) {
    return Err(store_fault(StoreError::allocation_failed("scan documents", positions.size() * sizeof(StoredDocument))));
  }
  const std::vector<SealedSegment*> segments = view_sealed_segments(view);
  // Remembers the segment of the previous sealed row, so a run of rows from one segment needs a
  // single lookup.
  SealedSegment* last = nullptr;
  for (const ScanPosition& p : positions) {
    QE_TRY_VOID(probe.step());
    // Active rows must be handled before the segment lookup, since their positions name no sealed
    // segment.
    if (p.phase == ScanPhase::Active) {
      auto doc = read_document_for_get(*view.active, p.row, request.include);
      if (!doc.ok()) return Err(store_fault(std::move(doc).error()));
      page.documents.push_back(std::move(doc).value());
      continue;
    }
    if (last == nullptr || !(last->meta.id == p.segment_id)) {
      auto found = std::find_if(segments.begin(), segments.end(),
                                [&](SealedSegment* s) { return s->meta.id == p.segment_id; });
      if (found == segments.end()) return Err(invalid_scan("scan row names absent segment " + p.segment_id.hex()));
      last = *found;
    }
    auto doc = read_sealed_document_for_get(*last, p.row, request.include);
    if (!doc.ok()) return Err(store_fault(std::move(doc).error()));
    page.documents.push_back(std::move(doc).value());
  }
  // The pin is held until the last document has been read from the view.
  release_read_view_pin(view);
  return page;
}

}  // namespace qe
