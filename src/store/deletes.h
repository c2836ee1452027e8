// Deletes by id: the store's delete commit. Rows of the active segment are
// marked deleted in a working copy, sealed segments that still hold live rows
// of the ids are rewritten, one delete record is logged and made durable,
// the manifest is written when sealed segments changed, and the result is
// published with generation + 1.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "segment/doc_id.h"
#include "store/ingest_error.h"
#include "store/write_document.h"
#include "sys/result.h"

namespace qe {

class Store;
class WalWriter;

struct DeleteOutcome {
  uint64_t last_seq = 0;    // the delete record's sequence
  uint64_t generation = 0;  // the active generation the delete installed
};

// Checks the store's state, takes "WAL writer" and runs
// delete_documents_by_id. `conditions` is empty or pairs with `ids`.
[[nodiscard]] Result<DeleteOutcome, IngestError> delete_documents(Store& store, std::span<const DocId> ids,
                                                                  std::span<const RevisionCondition> conditions);

// The commit itself, with "WAL writer" held by the caller and its writer
// passed in. Ids found nowhere still log a record and take a generation.
[[nodiscard]] Result<DeleteOutcome, IngestError> delete_documents_by_id(
    Store& store, WalWriter& writer, std::span<const DocId> ids, std::span<const RevisionCondition> conditions);

}  // namespace qe
