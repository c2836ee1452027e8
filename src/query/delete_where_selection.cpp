/*
 * Finds the ids of the documents that match a filter and wraps that search in two callbacks for a
 * staged delete. Ids are gathered from the sealed segments, then from the active one, and are
 * sorted and freed of repeats at the end. The callbacks share one filter and one schema: a passed
 * column check replaces the schema that a later selection reads active rows with.
 */
#include "query/delete_where_selection.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "query/document_scan.h"
#include "query/row_selection.h"

namespace qe {

Result<std::vector<DocId>, QueryError> select_rows_for_delete_where(const Schema& schema, const ActiveSegment* active,
                                                                    const SnapshotSegmentList* segments,
                                                                    const FilterExpr& filter) {
  std::vector<DocId> ids;
  if (segments != nullptr) {
    for (const auto& segment : segments->segments) {
      if (!segment) continue;
      auto rows = select_sealed_segment_rows(*segment, &filter);
      if (!rows.ok()) return Err(QueryError::from_store(std::move(rows).error()));
      for (uint32_t row : rows.value()) {
        auto identity = read_sealed_row_identity_and_ts(*segment, row);
        if (!identity.ok()) return Err(QueryError::from_store(std::move(identity).error()));
        ids.push_back(identity.value().doc_id);
      }
    }
  }
  if (active != nullptr) {
    auto rows = select_active_segment_rows(*active, schema, &filter);
    if (!rows.ok()) return Err(QueryError::from_store(std::move(rows).error()));
    for (uint32_t row : rows.value()) {
      if (row >= active->row_count()) return Err(QueryError::from_store(StoreError::active_row_overflow()));
      ids.push_back(active->ids[row]);
    }
  }
  // std::unique drops adjacent repeats only, so the sort must come first: 7, 3, 7 becomes 3, 7, 7
  // and then 3, 7.
  std::sort(ids.begin(), ids.end(),
            [](const DocId& a, const DocId& b) { return doc_id_number(a) < doc_id_number(b); });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

StagedPredicateDelete make_staged_predicate_delete(FilterExpr filter, Schema schema) {
  // Shared ownership keeps the filter alive after this function returns, for as long as either
  // callback exists.
  auto shared_filter = std::make_shared<const FilterExpr>(std::move(filter));
  // The active rows are read with the store's own schema once the staging
  // has checked the filter against it.
  auto shared_schema = std::make_shared<Schema>(std::move(schema));
  StagedPredicateDelete predicate;
  predicate.check_columns = [shared_filter, shared_schema](const Schema& columns) -> Result<void, std::string> {
    // A failed check returns before the assignment below and leaves the earlier schema in place.
    auto checked = validate_filter_columns(*shared_filter, columns.columns());
    if (!checked.ok()) return Err(checked.error().message());
    *shared_schema = columns;
    return Ok{};
  };
  predicate.select = [shared_filter, shared_schema](const StoreSnapshot* sealed, const ActiveSegment* active)
      -> Result<std::vector<DocId>, std::string> {
    const SnapshotSegmentList* segments = sealed != nullptr ? sealed->segments.get() : nullptr;
    auto selected = select_rows_for_delete_where(*shared_schema, active, segments, *shared_filter);
    if (!selected.ok()) return Err(selected.error().message());
    return std::move(selected).value();
  };
  return predicate;
}

}  // namespace qe
