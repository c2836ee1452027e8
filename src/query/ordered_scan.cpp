/*
 * Finds the positions of one ordered page by offering rows to a single bounded heap, first from
 * the sealed segments and then from the active one. The cursor is first turned into a full
 * position, with the same fields as a candidate, so that one comparison serves for skipping rows
 * before it, for evicting from the heap and for the final sort. Timestamp orders also use segment
 * bounds and bare timestamps to drop rows early, which relies on the order in which segments are
 * visited. The cursor's own row must come out first, or the scan fails.
 */
#include "query/ordered_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <utility>

#include "query/row_selection.h"
#include "segment/document_versions_region.h"
#include "segment/query_caches.h"

namespace qe {
namespace {

std::string num(uint64_t v) { return std::to_string(v); }
QueryError store_fault(StoreError e) { return QueryError::from_store(std::move(e)); }

bool is_ascending(const ScanOrder& order) {
  return order.kind == ScanOrder::Kind::TimestampAscending ||
         (order.kind == ScanOrder::Kind::Attribute && order.direction == ScanDirection::Ascending);
}

// The visiting order of sealed segments: unstamped, then bounded (by the
// bound the order reaches first), then empty; ties by segment id.
void sort_segments_for_order(std::vector<SealedSegment*>& segments, const ScanOrder& order) {
  // Unstamped segments have no bounds to judge them by, so they go before the bounded ones, where
  // the scan's early exit can't pass over them.
  auto rank = [](const SealedSegment* s) {
    switch (s->meta.clustering_key_range.kind) {
      case TimeBounds::Kind::Unstamped: return 0;
      case TimeBounds::Kind::Bounded: return 1;
      case TimeBounds::Kind::Empty: return 2;
    }
    return 2;
  };
  // Attribute orders take the descending branch whatever their direction. That affects only the
  // visiting order, not the result: they skip no segment, and the kept set does not depend on the
  // order of arrival.
  const bool ascending = order.kind == ScanOrder::Kind::TimestampAscending;
  std::stable_sort(segments.begin(), segments.end(), [&](const SealedSegment* a, const SealedSegment* b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (rank(a) == 1) {
      const TimeBounds &x = a->meta.clustering_key_range, &y = b->meta.clustering_key_range;
      if (ascending && x.min_ts != y.min_ts) return x.min_ts < y.min_ts;
      if (!ascending && x.max_ts != y.max_ts) return x.max_ts > y.max_ts;
    }
    return compare_segment_ids(a->meta.id, b->meta.id) < 0;
  });
}

}  // namespace

Result<std::optional<uint64_t>, StoreError> compute_scan_order_key(const EncodedColumns& columns, uint32_t row,
                                                                   uint32_t column_id) {
  const auto& defs = columns.schema.columns();
  const EncodedColumn* column = nullptr;
  // Definitions and stored columns are matched by index; the second bound covers a schema with
  // more definitions than stored columns.
  for (size_t i = 0; i < defs.size() && i < columns.columns.size(); ++i)
    if (defs[i].id == column_id) column = &columns.columns[i];
  if (column == nullptr)
    return Err(StoreError::invalid_scan("scan order attribute " + num(column_id) + " has no stored column"));
  if (const auto* c = std::get_if<U64Column>(column)) {
    // A row past the values or absent from the presence set has no key, which is not an error; the
    // comparison places such rows last.
    if (row >= c->values.size() || !c->presence.contains(row)) return std::optional<uint64_t>();
    return std::optional<uint64_t>(c->values[row]);
  }
  if (const auto* c = std::get_if<I64Column>(column)) {
    if (row >= c->values.size() || !c->presence.contains(row)) return std::optional<uint64_t>();
    // Flipping the top bit moves negatives below the rest: -1 becomes 0x7FFFFFFFFFFFFFFF and 0
    // becomes 0x8000000000000000.
    return std::optional<uint64_t>(static_cast<uint64_t>(c->values[row]) ^ (uint64_t{1} << 63));
  }
  if (const auto* c = std::get_if<F64Column>(column)) {
    if (row >= c->values.size() || !c->presence.contains(row)) return std::optional<uint64_t>();
    // Adding +0.0 turns -0.0 into +0.0, so the two zeros get one key and fall through to the
    // document id.
    const double x = c->values[row] + 0.0;
    if (std::isnan(x)) return std::optional<uint64_t>();
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    // Negative doubles grow in bits as they fall in value, so they are inverted, while the others
    // only get the top bit set. -2.0 (0xC000000000000000) gives 0x3FFFFFFFFFFFFFFF, -1.0
    // (0xBFF0000000000000) gives 0x400FFFFFFFFFFFFF and 1.0 gives 0xBFF0000000000000, which sort
    // in that order.
    return std::optional<uint64_t>((bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63));
  }
  return Err(StoreError::invalid_scan("scan order attribute column is not numeric"));
}

std::strong_ordering compare_ordered_scan_keys(const ScanPosition& a, const ScanPosition& b, const ScanOrder& order) {
  switch (order.kind) {
    case ScanOrder::Kind::TimestampAscending:
      if (auto c = a.timestamp <=> b.timestamp; c != 0) return c;
      break;
    case ScanOrder::Kind::TimestampDescending:
      // Only the timestamps are swapped for a descending scan; the tie-breakers after the switch
      // run the same way in every order.
      if (auto c = b.timestamp <=> a.timestamp; c != 0) return c;
      break;
    case ScanOrder::Kind::Attribute:
      // Rows without a key come after those with one in both directions, so this test stands
      // outside the choice of direction.
      if (a.key.has_value() != b.key.has_value())
        return a.key.has_value() ? std::strong_ordering::less : std::strong_ordering::greater;
      if (a.key) {
        auto c = order.direction == ScanDirection::Ascending ? *a.key <=> *b.key : *b.key <=> *a.key;
        if (c != 0) return c;
      }
      break;
    case ScanOrder::Kind::Storage: break;
  }
  if (auto c = compare_doc_ids(a.doc_id, b.doc_id); c != 0) return c;
  if (a.phase != b.phase)
    return a.phase == ScanPhase::Sealed ? std::strong_ordering::less : std::strong_ordering::greater;
  // Segment ids are compared only between sealed rows; positions of active rows are built without
  // one and are told apart by row alone.
  if (a.phase == ScanPhase::Sealed)
    if (auto c = compare_segment_ids(a.segment_id, b.segment_id); c != 0) return c;
  return a.row <=> b.row;
}

namespace {

// Of the positions offered, the `bound` that come first in scan order, kept
// as a heap whose top is the last of them: a position costs log(bound) however the rows
// arrive (a descending scan offers every row ahead of those kept). Scan
// keys never tie (they end in the row's place), so the set is exact.
class BoundedScanPositions {
 public:
  // The heap lives in the caller's vector, which must outlive this object and holds the result
  // once sorted.
  BoundedScanPositions(std::vector<ScanPosition>& storage, uint64_t bound, const ScanOrder& order)
      : heap_(storage), bound_(bound), before_{&order} {}

  // The emptiness test keeps a bound of 0 from counting as full, so a true result also means that
  // last() has an element to return.
  bool full() const { return !heap_.empty() && heap_.size() >= bound_; }
  // The last position kept; only when some are.
  const ScanPosition& last() const { return heap_.front(); }

  void offer(ScanPosition position) {
    if (bound_ == 0) return;
    if (full()) {
      // A position that doesn't come before the last one kept can't belong to the set. With a
      // bound of 2 and 10 and 20 kept in ascending order, 25 is turned away here, while 15 goes on
      // to replace 20.
      if (compare_ordered_scan_keys(position, last(), *before_.order) >= 0) return;
      // Moves the last position to the back, where the next line overwrites it; the push below
      // then restores the heap. The vector never grows past the bound.
      std::pop_heap(heap_.begin(), heap_.end(), before_);
      heap_.back() = std::move(position);
    } else {
      heap_.push_back(std::move(position));
    }
    std::push_heap(heap_.begin(), heap_.end(), before_);
  }

  // Leaves the kept positions in scan order.
  void sort() { std::sort_heap(heap_.begin(), heap_.end(), before_); }

 private:
  // Used as the heap's less-than, it puts the position that comes last in scan order at the front.
  // Pushing, popping and sorting must all use this same comparison.
  struct Before {
    const ScanOrder* order;
    bool operator()(const ScanPosition& a, const ScanPosition& b) const {
      return compare_ordered_scan_keys(a, b, *order) < 0;
    }
  };
  std::vector<ScanPosition>& heap_;
  uint64_t bound_;
  Before before_;
};

}  // namespace

Result<std::vector<ScanPosition>, QueryError> scan_ordered_by_attribute(const ScanSources& sources,
                                                                       const ScanOrder& order, ScanProbe& probe) {
  const uint64_t bound = sources.limit + 1;
  std::vector<ScanPosition> buffer;
  try {
    // Reserves the whole buffer up front, so running out of memory shows up here as a store error
    // and later pushes need no reallocation.
    buffer.reserve(bound + 1);
  } catch (const std::bad_alloc&) {
    return Err(store_fault(StoreError::allocation_failed("scan positions", (bound + 1) * sizeof(ScanPosition))));
  }
  const bool by_attribute = order.kind == ScanOrder::Kind::Attribute;
  const bool ascending = is_ascending(order);
  const ActiveSegment& active = *sources.view->active;
  std::shared_ptr<const EncodedColumns> active_columns;
  // Only attribute orders read a key from the active rows; timestamp orders leave this pointer
  // null and must not touch it.
  if (by_attribute) {
    auto built = pinned_active_segment_columns(active, *sources.schema);
    if (!built.ok()) return Err(store_fault(active_columns_store_error(built.error())));
    active_columns = std::move(built).value();
  }
  std::vector<SealedSegment*> segments = view_sealed_segments(*sources.view);

  // The cursor's own position: every candidate before it is skipped.
  const std::optional<ScanCursor>& cursor = *sources.cursor;
  std::optional<ScanPosition> from;
  if (cursor) {
    if (cursor->phase == ScanPhase::Active) {
      // A cursor is the caller's: one past the active rows names no row.
      if (cursor->start >= active.ids.rows() || cursor->start >= active.revisions.rows() ||
          cursor->start >= active.timestamps.rows())
        return Err(unmatched_cursor());
      ScanPosition p;
      p.doc_id = active.ids[cursor->start];
      p.timestamp = active.timestamps[cursor->start];
      p.row = cursor->start;
      p.phase = ScanPhase::Active;
      // The key has to come from the same function as the candidates' keys, or the cursor's row
      // would not compare equal to itself when the scan reaches it.
      if (by_attribute) {
        auto key = compute_scan_order_key(*active_columns, cursor->start, order.column);
        if (!key.ok()) return Err(store_fault(std::move(key).error()));
        p.key = key.value();
      }
      from = std::move(p);
    } else {
      auto found = std::find_if(segments.begin(), segments.end(),
                                [&](SealedSegment* s) { return s->meta.id == cursor->segment_id; });
      if (found == segments.end())
        return Err(QueryError::from_store(
            StoreError::invalid_scan("scan cursor names absent segment " + cursor->segment_id.hex())));
      // Rejects a row number beyond the segment before the identity and columns are read with it.
      if (cursor->start >= (*found)->meta.row_count) return Err(unmatched_cursor());
      auto p = read_sealed_row_identity_and_ts(**found, cursor->start);
      if (!p.ok()) return Err(store_fault(std::move(p).error()));
      if (by_attribute) {
        auto columns = load_columns_query_cache(**found);
        if (!columns.ok()) return Err(store_fault(std::move(columns).error()));
        auto key = compute_scan_order_key(*columns.value(), cursor->start, order.column);
        if (!key.ok()) return Err(store_fault(std::move(key).error()));
        p.value().key = key.value();
      }
      from = std::move(p).value();
    }
  }

  // For timestamp orders a row whose timestamp alone puts it before the
  // cursor, or after a full buffer's last position, is dropped before its id
  // is read; whole bounded segments likewise.
  const bool by_time = !by_attribute;
  // Strict on purpose: rows with an equal timestamp are not settled by time and must go on to the
  // full comparison, where the document id decides.
  auto before_by_time = [&](int64_t ts, int64_t limit_ts) { return ascending ? ts < limit_ts : ts > limit_ts; };
  BoundedScanPositions kept(buffer, bound, order);
  // The test for a full buffer comes first because last() needs a kept position. Until the buffer
  // is full, no row can be ruled out as too late.
  auto full_and_after = [&](int64_t ts) { return kept.full() && before_by_time(kept.last().timestamp, ts); };
  auto offer = [&](ScanPosition p) {
    // Drops only what is strictly before the cursor. The cursor's own row is kept, and the check
    // at the end depends on it.
    if (from && compare_ordered_scan_keys(p, *from, order) < 0) return;
    kept.offer(std::move(p));
  };

  sort_segments_for_order(segments, order);
  for (SealedSegment* segment : segments) {
    const TimeBounds& bounds = segment->meta.clustering_key_range;
    if (by_time && bounds.kind == TimeBounds::Kind::Bounded) {
      const int64_t nearest = ascending ? bounds.min_ts : bounds.max_ts;
      const int64_t farthest = ascending ? bounds.max_ts : bounds.min_ts;
      // Even the segment's last row in scan order precedes the cursor: ascending, a segment of 10
      // to 20 is skipped for a cursor at 25, while one of 10 to 25 is still read.
      if (from && before_by_time(farthest, from->timestamp)) continue;
      // Safe to leave the loop only because bounded segments are sorted by this same nearest
      // bound: ascending, with the last kept position at 30, a segment starting at 31 ends the
      // loop and one starting at 30 doesn't. The active rows are still scanned afterwards.
      if (full_and_after(nearest)) break;  // later bounded segments start later still
    }
    auto rows = select_sealed_segment_rows(*segment, sources.filter);
    if (!rows.ok()) return Err(store_fault(std::move(rows).error()));
    // Nothing selected, so the columns and the versions region need not be loaded.
    if (rows.value().isEmpty()) continue;
    auto columns = load_columns_query_cache(*segment);
    if (!columns.ok()) return Err(store_fault(std::move(columns).error()));
    auto region = read_document_versions_region(*segment);
    if (!region.ok()) return Err(store_fault(StoreError::segment(region.error())));
    for (uint32_t row : rows.value()) {
      // Called for every selected row, including those dropped just below, so a long run of
      // skipped rows can still be stopped by an error from the probe.
      QE_TRY_VOID(probe.step());
      const std::optional<int64_t> ts = read_timestamp_column(*columns.value(), row);
      if (!ts) return Err(store_fault(segment_geometry_error("sealed document row " + num(row) + " has no timestamp")));
      // Settled on the timestamp alone, which saves reading the document's identity for rows that
      // can't be kept.
      if (by_time && ((from && before_by_time(*ts, from->timestamp)) || full_and_after(*ts))) continue;
      auto version = document_version_at(region.value(), row);
      if (!version.ok()) return Err(store_fault(StoreError::segment(version.error())));
      if (!version.value())
        return Err(store_fault(segment_geometry_error("sealed document row " + num(row) + " has no identity")));
      ScanPosition p;
      p.doc_id = version.value()->doc_id;
      p.timestamp = *ts;
      p.row = row;
      p.phase = ScanPhase::Sealed;
      p.segment_id = segment->meta.id;
      if (by_attribute) {
        auto key = compute_scan_order_key(*columns.value(), row, order.column);
        if (!key.ok()) return Err(store_fault(std::move(key).error()));
        p.key = key.value();
      }
      offer(std::move(p));
    }
  }

  // Active rows have no bounds to skip them by, so each selected one is tested, against a buffer
  // that the sealed rows may already have filled.
  auto rows = select_pinned_active_segment_rows(active, *sources.schema, sources.filter);
  if (!rows.ok()) return Err(store_fault(std::move(rows).error()));
  for (uint32_t row : rows.value()) {
    QE_TRY_VOID(probe.step());
    // All three arrays are indexed by row, so a row has to lie within each of them before any is
    // read.
    if (row >= active.ids.rows() || row >= active.revisions.rows() || row >= active.timestamps.rows())
      return Err(store_fault(StoreError::active_row_overflow()));
    const int64_t ts = active.timestamps[row];
    if (by_time && ((from && before_by_time(ts, from->timestamp)) || full_and_after(ts))) continue;
    ScanPosition p;
    p.doc_id = active.ids[row];
    p.timestamp = ts;
    p.row = row;
    p.phase = ScanPhase::Active;
    if (by_attribute) {
      auto key = compute_scan_order_key(*active_columns, row, order.column);
      if (!key.ok()) return Err(store_fault(std::move(key).error()));
      p.key = key.value();
    }
    offer(std::move(p));
  }
  // Turns the heap into scan order in `buffer` itself. It ends the heap, so nothing may be offered
  // after it, and the check below needs the first position at the front.
  kept.sort();

  if (from) {
    // Rows before the cursor were dropped, so its own row must be first if it still matches. If it
    // is no longer live or the filter leaves it out, another row or none stands here and the
    // cursor is refused. Row numbers repeat between segments, hence the segment id for sealed
    // rows.
    const bool matches = !buffer.empty() && buffer.front().phase == from->phase && buffer.front().row == from->row &&
                         (from->phase == ScanPhase::Active || buffer.front().segment_id == from->segment_id);
    if (!matches) return Err(unmatched_cursor());
  }
  return buffer;
}

}  // namespace qe
