// Row selection: per segment, the rows that are alive and match an optional
// filter, for every read road that honours filters (vector search, lexical
// queries, counts, scans, filtered deletes).
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include <roaring/roaring.hh>

#include "query/filter_expr.h"
#include "segment/column_codecs.h"
#include "segment/schema.h"
#include "segment/segment_reader.h"
#include "store/active_segment.h"
#include "store/read_view.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// Alive rows of a sealed segment that match. A segment whose time bounds
// rule the filter out is answered with no rows before any region is read.
// Evaluation faults become StoreError Segment (reported as corruption).
[[nodiscard]] Result<::Roaring, StoreError> select_sealed_segment_rows(SealedSegment& segment,
                                                                       const FilterExpr* filter);

// Alive rows of the active segment that match, its columns built on demand.
[[nodiscard]] Result<::Roaring, StoreError> select_active_segment_rows(const ActiveSegment& segment,
                                                                       const Schema& schema,
                                                                       const FilterExpr* filter);

// Encoded columns of every row of the active segment, deleted rows included
// so that row numbers line up.
[[nodiscard]] Result<EncodedColumns, StoreError> build_active_segment_columns(const ActiveSegment& segment,
                                                                              const Schema& schema);

// Why the active segment's columns could not be built: a row whose attribute
// list does not read, or a value the column builders refuse.
using ActiveColumnsFailure = std::variant<StoreError, ColumnDataError>;

// The columns of build_active_segment_columns for a segment that a read view
// pinned, which no write changes any more. The first read builds them and
// keeps them with the segment, so later reads of the same version do not
// build them again. A version made by writes since then starts from what an
// earlier version kept, up to the first row a write changed, and builds the
// rows after it. Columns that cannot be charged are built for this read
// alone.
[[nodiscard]] Result<std::shared_ptr<const EncodedColumns>, ActiveColumnsFailure> pinned_active_segment_columns(
    const ActiveSegment& segment, const Schema& schema);

// select_active_segment_rows for a segment that a read view pinned, through
// pinned_active_segment_columns.
[[nodiscard]] Result<::Roaring, StoreError> select_pinned_active_segment_rows(const ActiveSegment& segment,
                                                                              const Schema& schema,
                                                                              const FilterExpr* filter);

// The StoreError a column-building failure is reported as.
[[nodiscard]] StoreError active_columns_store_error(const ActiveColumnsFailure& failure);

// Whether one of the view's sealed segments carries graph node blocks.
[[nodiscard]] bool view_has_graph_segment(const ReadView& view);

}  // namespace qe
