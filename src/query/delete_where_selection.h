// The documents a filtered delete removes: the ids of the live rows that match
// a filter, over one consistent view of the sealed segments and the active
// segment. A document live in two places (a sealed row and its newer active
// row) is named once. Filtered deletes and the predicate deletes of a
// namespace batch participant share this selection.
#pragma once

#include <vector>

#include "query/filter_expr.h"
#include "scan/query_error.h"
#include "segment/doc_id.h"
#include "segment/schema.h"
#include "store/active_segment.h"
#include "store/batch_staging.h"
#include "store/snapshot_mapping.h"
#include "sys/result.h"

namespace qe {

// The ids of the matching live rows of `segments` (in snapshot order; none
// when null) and of `active` (none when null), sorted by 128-bit value and
// without repeats. `schema` gives the active segment's attribute columns.
// A sealed row without an identity or a timestamp, an active row outside
// the columns, or a failed evaluation is an error.
[[nodiscard]] Result<std::vector<DocId>, QueryError> select_rows_for_delete_where(const Schema& schema,
                                                                                const ActiveSegment* active,
                                                                                const SnapshotSegmentList* segments,
                                                                                const FilterExpr& filter);

// The predicate delete a namespace batch hands its participant's staging:
// the filter's column check and the selection above over either half of the
// participant's view.
[[nodiscard]] StagedPredicateDelete make_staged_predicate_delete(FilterExpr filter, Schema schema);

}  // namespace qe
