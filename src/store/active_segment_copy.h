// The copy a delete makes of the active segment: a fork that shares every
// chunk of the installed segment, with the rows of given ids marked deleted.
// Only the chunks holding those rows are copied (their deleted flags and
// their log sequences, which the caller stamps once its record is durable).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "segment/doc_id.h"
#include "store/active_segment.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

struct ClonedActiveSegment {
  std::shared_ptr<ActiveSegment> copy;
  // The rows of the named ids in the order the ids were given (an id named
  // twice contributes its row twice; an unknown id nothing).
  std::vector<uint64_t> affected_rows;
};

// A fork of `segment` with the affected rows marked deleted unless they
// already are, dims kept and an empty lexical contribution. The chunks of
// the affected rows' log sequences are copied here, so stamping them later
// cannot fail for want of memory. Any failure releases everything charged.
[[nodiscard]] Result<ClonedActiveSegment, StoreError> clone_active_segment_accounted(
    const ActiveSegment& segment, std::span<const DocId> ids, const std::shared_ptr<MemoryAccountant>& accountant);

}  // namespace qe
