/*
 * Counts the documents a filter selects in one pinned read view, either as a single total or per
 * distinct value of a grouping column. Both entry points prepare the filter before they pin the
 * view, then go through the snapshot's sealed segments and after them the active segment. The
 * grouped path feeds one accumulator from segment after segment, so a key found in several
 * segments ends up with one count, and it turns the accumulator into entries at the end. Sums
 * across segments are checked, and an overflow ends the query with an error.
 */
#include "query/count_documents.h"

#include <new>
#include <utility>

#include "query/filter_evaluation.h"
#include "query/row_selection.h"
#include "query/stored_document.h"
#include "segment/query_caches.h"
#include "store/read_view.h"
#include "store/store.h"

namespace qe {
namespace {

std::string num(uint64_t v) { return std::to_string(v); }

QueryError overflow() { return QueryError::from_scan(ScanError::window_overflow()); }
QueryError segment_fault(std::string text) { return QueryError::from_store(segment_geometry_error(std::move(text))); }

// On overflow the builtin still stores the wrapped sum in total, so a caller that gets false must
// drop the total and fail.
bool add_to(uint64_t& total, uint64_t n) { return !__builtin_add_overflow(total, n, &total); }

// Null means no filter, whether nothing was prepared or the prepared value holds no expression.
// The result points into `prepared`, which must outlive its use.
const FilterExpr* filter_of(const std::optional<PreparedQueryFilter>& prepared) {
  return prepared && prepared->filter ? &*prepared->filter : nullptr;
}

// Adds one to the key's count. The limit holds back new keys only: with limit 2 and keys 5 and 7
// present, another 5 is counted, while a 9 fails.
template <class Key>
Result<void, QueryError> count_key(std::map<Key, uint64_t>& map, Key key, uint64_t limit) {
  auto it = map.find(key);
  if (it != map.end()) {
    // Tested before the increment, because the unsigned count would wrap to 0 and look valid.
    if (it->second == UINT64_MAX) return Err(overflow());
    ++it->second;
    return Ok{};
  }
  if (map.size() >= limit) return Err(QueryError::from_store(StoreError::group_limit_exceeded(limit)));
  try {
    map.emplace(std::move(key), 1);
  } catch (const std::bad_alloc&) {
    return Err(QueryError::from_store(StoreError::allocation_failed("grouped count value", 0)));
  }
  return Ok{};
}

}  // namespace

// Only the prepared filter reaches the selections, so the time range takes effect through it
// alone.
Result<CountOutcome, QueryError> count_documents(Store& store, const std::optional<FilterExpr>& filter,
                                                 const std::optional<TimeRange>& range) {
  QE_TRY(auto prepared, prepare_query_filter(store.schema.columns(), filter, range));
  auto pinned = pin_read_view(store);
  if (!pinned.ok()) return Err(QueryError::from_store(std::move(pinned).error()));
  ReadView view = std::move(pinned).value();
  const FilterExpr* f = filter_of(prepared);
  CountOutcome out;
  out.generation = view.generation;
  // A snapshot may have no segment list; then the active segment alone makes up the count.
  if (const SnapshotSegmentList* list = view.snapshot->segments.get()) {
    for (const auto& segment : list->segments) {
      auto rows = select_sealed_segment_rows(*segment, f);
      if (!rows.ok()) return Err(QueryError::from_store(std::move(rows).error()));
      if (!add_to(out.count, rows.value().cardinality())) return Err(overflow());
    }
  }
  auto rows = select_pinned_active_segment_rows(*view.active, store.schema, f);
  if (!rows.ok()) return Err(QueryError::from_store(std::move(rows).error()));
  if (!add_to(out.count, rows.value().cardinality())) return Err(overflow());
  release_read_view_pin(view);
  return out;
}

// Finds the column by attribute id, checks that its stored form fits the accumulator's kind, then
// counts row by row. Selected values 7, null, 7 add 2 to key 7 and return 1. After an error the
// accumulator may already hold part of the segment's rows, so its counts must not be used.
Result<uint64_t, QueryError> count_groups_in_segment(GroupAccumulator& groups, const EncodedColumns& columns,
                                                     const ::Roaring& rows, uint32_t group_by_attribute,
                                                     bool nullable, uint64_t group_limit) {
  const auto& defs = columns.schema.columns();
  const EncodedColumn* column = nullptr;
  // Definitions and encoded columns are paired by position, and the shorter list bounds the loop.
  for (size_t i = 0; i < defs.size() && i < columns.columns.size(); ++i)
    if (defs[i].id == group_by_attribute) column = &columns.columns[i];
  if (column == nullptr) return Err(segment_fault("group-by attribute " + num(group_by_attribute) + " is missing from a segment"));

  // Dictionary and raw strings share one map, so segments that store the attribute in different
  // string forms still add to the same groups.
  const bool fits = (groups.kind == GroupKeyKind::U64 && std::holds_alternative<U64Column>(*column)) ||
                    (groups.kind == GroupKeyKind::I64 && std::holds_alternative<I64Column>(*column)) ||
                    (groups.kind == GroupKeyKind::String && (std::holds_alternative<DictionaryColumn>(*column) ||
                                                             std::holds_alternative<RawStringColumn>(*column)));
  if (!fits) {
    // The variant's index is read as a ColumnType, so the alternatives of EncodedColumn must keep
    // the order of that enum for the message to name the right type.
    const ColumnType stored = static_cast<ColumnType>(column->index());
    return Err(segment_fault("group-by attribute " + num(group_by_attribute) + " is stored as " +
                             std::string(column_type_name(stored))));
  }
  uint64_t nulls = 0;
  for (uint32_t row : rows) {
    bool present = false;
    Result<void, QueryError> counted = Ok{};
    if (const auto* c = std::get_if<U64Column>(column)) {
      // The assignment inside the condition is intended: `present` records whether the row has a
      // value, and only then is it counted. The bounds test comes first so that values[row] is not
      // read past the end.
      if ((present = row < c->values.size() && c->presence.contains(row)))
        counted = count_key(groups.u64_keys, c->values[row], group_limit);
    } else if (const auto* c = std::get_if<I64Column>(column)) {
      if ((present = row < c->values.size() && c->presence.contains(row)))
        counted = count_key(groups.i64_keys, c->values[row], group_limit);
    } else {
      auto s = std::holds_alternative<DictionaryColumn>(*column) ? read_dictionary_string_value(*column, row)
                                                                 : read_raw_string_value(*column, row);
      if ((present = s.has_value())) {
        // The key string is built before count_key is entered, so a failed allocation here is
        // outside that function's own handler and needs this one.
        try {
          counted = count_key(groups.string_keys, std::string(*s), group_limit);
        } catch (const std::bad_alloc&) {
          return Err(QueryError::from_store(StoreError::allocation_failed("grouped count value", s->size())));
        }
      }
    }
    // This must come before the `present` test: a row refused by the group limit has `present` set
    // and would otherwise pass as counted.
    if (!counted.ok()) return Err(std::move(counted).error());
    if (present) continue;
    if (!nullable)
      return Err(segment_fault("required group-by attribute " + num(group_by_attribute) + " is null at row " + num(row)));
    // Nulls are kept apart from the maps, so they take no place under the group limit.
    ++nulls;
  }
  return nulls;
}

// Counting fills only the map of the accumulator's kind, so appending the three maps one after
// another keeps ascending key order without a sort.
Result<std::vector<GroupEntry>, StoreError> finish_group_entries(const GroupAccumulator& groups) {
  std::vector<GroupEntry> out;
  try {
    out.reserve(groups.size());
    for (const auto& [k, n] : groups.u64_keys) out.push_back({k, n});
    for (const auto& [k, n] : groups.i64_keys) out.push_back({k, n});
    for (const auto& [k, n] : groups.string_keys) out.push_back({k, n});
  } catch (const std::bad_alloc&) {
    return Err(StoreError::allocation_failed("grouped count groups", groups.size() * sizeof(GroupEntry)));
  }
  return out;
}

Result<GroupedCountOutcome, QueryError> count_grouped_documents(Store& store, const std::optional<FilterExpr>& filter,
                                                                const std::optional<TimeRange>& range,
                                                                uint32_t group_by_attribute, uint64_t group_limit) {
  // With a limit of 0 the first row with a value would already fail, so it is refused up front.
  if (group_limit == 0 || group_limit > kMaxCountGroups)
    return Err(QueryError::from_store(StoreError::invalid_scan("group limit must be in 1..=" + num(kMaxCountGroups) +
                                                               ", received " + num(group_limit))));
  const ColumnDefinition* def = find_column_definition_by_id(store.schema, group_by_attribute);
  if (def == nullptr)
    return Err(QueryError::from_store(
        StoreError::invalid_scan("group-by attribute " + num(group_by_attribute) + " is not in the schema")));
  GroupAccumulator groups;
  // The kind chosen here comes from the store's schema; count_groups_in_segment checks it again
  // against what each segment holds.
  switch (def->column_type) {
    case ColumnType::U64: groups.kind = GroupKeyKind::U64; break;
    case ColumnType::I64: groups.kind = GroupKeyKind::I64; break;
    case ColumnType::DictionaryString:
    case ColumnType::RawString: groups.kind = GroupKeyKind::String; break;
    default:
      return Err(QueryError::from_store(StoreError::invalid_scan(
          "group-by attribute " + num(group_by_attribute) + " has type " +
          std::string(column_type_name(def->column_type)) +
          "; grouping supports U64, I64, DictionaryString and RawString")));
  }
  const bool nullable = def->nullable;
  QE_TRY(auto prepared, prepare_query_filter(store.schema.columns(), filter, range));
  auto pinned = pin_read_view(store);
  if (!pinned.ok()) return Err(QueryError::from_store(std::move(pinned).error()));
  ReadView view = std::move(pinned).value();
  const FilterExpr* f = filter_of(prepared);

  GroupedCountOutcome out;
  out.generation = view.generation;
  if (const SnapshotSegmentList* list = view.snapshot->segments.get()) {
    for (const auto& segment : list->segments) {
      auto rows = select_sealed_segment_rows(*segment, f);
      if (!rows.ok()) return Err(QueryError::from_store(std::move(rows).error()));
      // Skips loading the columns of a segment that contributes nothing.
      if (rows.value().isEmpty()) continue;
      auto columns = load_columns_query_cache(*segment);
      if (!columns.ok()) return Err(QueryError::from_store(std::move(columns).error()));
      // The full limit is passed each time because it is compared with the accumulated map, not
      // with the keys of this segment.
      QE_TRY(uint64_t nulls, count_groups_in_segment(groups, *columns.value(), rows.value(), group_by_attribute,
                                                     nullable, group_limit));
      if (!add_to(out.null_count, nulls)) return Err(overflow());
    }
  }
  if (view.active->row_count() > 0) {
    auto built = pinned_active_segment_columns(*view.active, store.schema);
    if (!built.ok()) return Err(QueryError::from_store(active_columns_store_error(built.error())));
    const EncodedColumns& columns = *built.value();
    auto alive = build_active_alive_bitmap(*view.active);
    if (!alive.ok()) return Err(QueryError::from_store(std::move(alive).error()));
    ::Roaring rows = std::move(alive.value().alive);
    // Without a filter the alive rows are the selection. With one, they are the candidates and the
    // matches replace them.
    if (f != nullptr) {
      // Bitmap rows serve as indexes into the columns, so both must cover the same number of rows.
      if (columns.row_count != alive.value().row_count)
        return Err(QueryError::from_store(StoreError::segment(SegmentError::columns(
            ColumnAccessError::row_count_mismatch(columns.row_count, alive.value().row_count).message()))));
      auto matched = evaluate_filter_rows(*f, columns, rows);
      if (!matched.ok())
        return Err(QueryError::from_store(StoreError::segment(SegmentError::columns(matched.error().message()))));
      rows = std::move(matched).value();
    }
    QE_TRY(uint64_t nulls,
           count_groups_in_segment(groups, columns, rows, group_by_attribute, nullable, group_limit));
    if (!add_to(out.null_count, nulls)) return Err(overflow());
  }
  // The accumulator owns its keys, so the entries can be built after the pin is released.
  release_read_view_pin(view);

  auto entries = finish_group_entries(groups);
  if (!entries.ok()) return Err(QueryError::from_store(std::move(entries).error()));
  out.groups = std::move(entries).value();
  // The total starts from the nulls: 4 null rows and groups of 3 and 2 give 4 + 3 + 2 = 9.
  out.total_count = out.null_count;
  for (const GroupEntry& g : out.groups)
    if (!add_to(out.total_count, g.count)) return Err(overflow());
  return out;
}

}  // namespace qe
