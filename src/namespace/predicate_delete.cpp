/*
 * Turns a filter into two callbacks that share one heap-allocated state. The column check must run
 * first: it validates the filter and stores the schema that the selection of active rows later
 * uses. Selection then yields document ids from either a sealed snapshot or the active segment.
 */
#include "namespace/predicate_delete.h"

#include <memory>
#include <utility>
#include <vector>

#include "query/document_scan.h"
#include "query/row_selection.h"
#include "store/active_segment.h"
#include "store/snapshot_mapping.h"
#include "store/store_snapshot.h"

namespace qe {
namespace {

// Owned jointly by both callbacks, so a schema stored by one is seen by the other and the state
// outlives the factory call.
struct PredicateState {
  FilterExpr filter;
  Schema schema;
};

Result<std::vector<DocId>, std::string> select_sealed(const PredicateState& state, const StoreSnapshot& snapshot) {
  std::vector<DocId> ids;
  if (!snapshot.segments) return ids;
  for (const auto& segment : snapshot.segments->segments) {
    if (!segment) continue;
    // Rows are numbered within their segment, so each match is turned into a document id before
    // moving on. Ids come out in segment order and are not deduplicated.
    auto rows = select_sealed_segment_rows(*segment, &state.filter);
    if (!rows.ok()) return Err(rows.error().message());
    for (uint32_t row : rows.value()) {
      auto identity = read_sealed_row_identity_and_ts(*segment, row);
      if (!identity.ok()) return Err(identity.error().message());
      ids.push_back(identity.value().doc_id);
    }
  }
  return ids;
}

Result<std::vector<DocId>, std::string> select_active(const PredicateState& state, const ActiveSegment& active) {
  auto rows = select_active_segment_rows(active, state.schema, &state.filter);
  if (!rows.ok()) return Err(rows.error().message());
  std::vector<DocId> ids;
  for (uint32_t row : rows.value()) ids.push_back(active.ids[row]);
  return ids;
}

}  // namespace

StagedPredicateDelete make_staged_predicate_delete(FilterExpr filter, Schema declared) {
  auto state = std::make_shared<PredicateState>(PredicateState{std::move(filter), std::move(declared)});
  StagedPredicateDelete predicate;
  predicate.check_columns = [state](const Schema& schema) -> Result<void, std::string> {
    auto checked = validate_filter_columns(state->filter, schema.columns());
    if (!checked.ok()) return Err(checked.error().message());
    // Replaced only after validation succeeds; a failed check leaves the declared schema in place.
    state->schema = schema;
    return Ok{};
  };
  predicate.select = [state](const StoreSnapshot* sealed,
                             const ActiveSegment* active) -> Result<std::vector<DocId>, std::string> {
    // A sealed snapshot wins when both pointers are given, and with neither the result is empty,
    // not an error.
    if (sealed != nullptr) return select_sealed(*state, *sealed);
    if (active != nullptr) return select_active(*state, *active);
    return std::vector<DocId>{};
  };
  return predicate;
}

}  // namespace qe
