// The predicate delete of a namespace batch participant: a decoded filter
// made into the two steps the batch staging runs, a check of its columns
// against the store's schema and the selection of the live rows it matches.
#pragma once

#include "query/filter_expr.h"
#include "segment/schema.h"
#include "store/batch_staging.h"

namespace qe {

// `declared` is the participant's declared schema; the active rows are read
// with the store's schema once check_columns has seen it.
[[nodiscard]] StagedPredicateDelete make_staged_predicate_delete(FilterExpr filter, Schema declared);

}  // namespace qe
