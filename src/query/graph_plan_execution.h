// One graph search pass over one sealed segment for the unfiltered vector
// leg, sharing work across the query's passes and segments through its
// PreparedVectorContext: the quantized query is made once per (seed, padded
// dimension, epoch), and rows already scored exactly take their memoized
// value instead of being scored again.
#pragma once

#include "graph/graph_beam_search.h"
#include "graph/graph_search_interruption.h"
#include "graph/graph_search_rescore.h"
#include "query/prepared_vector_context.h"
#include "scan/query_error.h"
#include "sys/segment_id.h"
#include "segment/segment_reader.h"
#include "sys/result.h"

namespace qe {

// GraphSearchError as the query reports it: interruptions keep their kind and
// partial flag, Message becomes a store error of the segment, Scan a scan
// error, anything else stays a graph error.
[[nodiscard]] QueryError graph_search_error_to_query_error(GraphSearchError error);

// The exact rescoring step of a pass: the checks of rescore_candidates_exact,
// then rows already scored take their memoized value and the others are
// scored sixteen per kernel call and memoized; the best k are kept.
[[nodiscard]] Result<RescoreOutput, QueryError> rescore_through_exact_scores(
    const GraphSearchContext& context, const GraphSearchOptions& options, const RescoreRequest& request,
    PreparedVectorContext& prepared, const SealedSegment& segment, const SegmentId& segment_id);

[[nodiscard]] Result<RescoredGraphResult, QueryError> execute_prepared_vector_plan(
    GraphSearchContext& context, const GraphSearchOptions& options, const GraphSearchInterruption& interruption,
    PreparedVectorContext& prepared, const SealedSegment& segment, const SegmentId& segment_id);

}  // namespace qe
