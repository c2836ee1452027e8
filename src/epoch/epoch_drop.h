// Dropping an embedding epoch: its segments leave the manifest and the disk.
#pragma once

#include <cstdint>
#include <vector>

#include "epoch/epoch_switch_error.h"
#include "store/store.h"
#include "sys/result.h"
#include "sys/segment_id.h"

namespace qe {

struct EpochDropOutcome {
  std::vector<SegmentId> removed;  // in manifest order
  uint64_t generation = 0;
  uint64_t removed_bytes = 0;
};

// Under the transition's locks: refuses open frozen views and the published
// epoch (compared by its embedding half only), publishes the manifest
// without the epoch's segments (its registry entry stays), then removes
// their files and syncs the directory. A removal or sync failure is returned
// although the drop is in effect; a file left behind is an orphan the next
// open reclaims.
[[nodiscard]] Result<EpochDropOutcome, EpochSwitchError> drop_embedding_epoch(Store& store, uint64_t embedding);

}  // namespace qe
