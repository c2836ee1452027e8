// Delete by filter: every live document matching an attribute filter is
// deleted and then removed physically before the call returns. Under the
// store's purge mutex and its write locks, the matching ids are selected
// from one consistent view of the sealed and active segments; then a
// physical purge of them is admitted (the intent "purge.qe"), they are
// deleted exactly as a delete by id does, and the purge runs at once.
//
// On failure: an admission that fails leaves no trace; a failed delete
// removes the intent again; a failed physical purge leaves the committed
// delete and the pending intent, which the next writable open completes.
#pragma once

#include <cstdint>
#include <vector>

#include "query/filter_expr.h"
#include "segment/doc_id.h"
#include "store/store.h"
#include "sys/result.h"
#include "tier/delete_where_error.h"
#include "wal/wal_writer.h"

namespace qe {

struct DeleteWhereOutcome {
  std::vector<DocId> deleted;  // distinct, ascending
  uint64_t generation = 0;     // the active generation after the call
};

// Nothing matching writes nothing and returns the unchanged generation.
// Holds, in order, the purge mutex, "state", "writer lock" and "WAL writer"
// for its whole length.
[[nodiscard]] Result<DeleteWhereOutcome, DeleteWhereError> delete_matching_documents(Store& store,
                                                                                     const FilterExpr& filter);

// The tail, with those locks held: admit the purge of `ids`, delete them,
// purge them.
[[nodiscard]] Result<DeleteWhereOutcome, DeleteWhereError> delete_selected_with_purge(Store& store,
                                                                                      WalWriter& writer,
                                                                                      std::vector<DocId> ids);

}  // namespace qe
