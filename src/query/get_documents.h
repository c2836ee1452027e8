// Get by id: the live version of each requested document in one pinned view,
// proving on the way that no id is live in two places.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "query/stored_document.h"
#include "segment/doc_id.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;

struct GetOutcome {
  uint64_t generation = 0;                           // of the view that was read
  std::vector<std::optional<StoredDocument>> entries;  // one per id, request order
};

// The active segment is searched through its id index, every sealed segment
// through its document-version index; every segment is probed even after
// the document was found, and a second live row is SegmentDuplicateLiveDocument.
[[nodiscard]] Result<GetOutcome, StoreError> get_documents(Store& store, std::span<const DocId> ids,
                                                           uint8_t include);

}  // namespace qe
