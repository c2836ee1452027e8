// Switching a store's published epoch alias to another registered epoch
// whose segments hold exactly the published epoch's document revisions.
#pragma once

#include <cstdint>

#include "epoch/epoch_switch_error.h"
#include "manifest/epoch_identity.h"
#include "store/store.h"
#include "sys/result.h"

namespace qe {

struct EpochSwitchOutcome {
  uint64_t generation = 0;
  EpochIdentity previous;
  EpochIdentity target;
  bool switched = false;
};

// Under the transition's locks: checks the target, maps its segments,
// compares the two epochs' live document versions, writes the manifest,
// publishes the snapshot, waits for the old snapshot's readers (up to the
// close timeout, then cancelling them) and stamps the target. A failure of
// that wait is returned after the switch is published and stamped.
[[nodiscard]] Result<EpochSwitchOutcome, EpochSwitchError> switch_epoch_alias(Store& store, EpochIdentity target);

}  // namespace qe
