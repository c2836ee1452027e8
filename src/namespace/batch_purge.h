// The physical purge a namespace batch runs, under its own locks, for every
// participant whose acceptance left a "purge.qe" (the batch deleted
// documents there). The purge lives with the purge code, which installs it
// here; a batch that deletes documents is refused before anything is
// written while no purge (or no purge intent writer) is installed, because
// its acceptance could not be completed after the commit point.
#pragma once

#include <cstdint>

#include "store/store.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// Runs the pending purge of `store` (whose locks the batch holds) and
// returns the store's generation afterwards.
using BatchPurgeRunner = Result<uint64_t, StoreError> (*)(Store& store);

void install_batch_purge_runner(BatchPurgeRunner runner);
[[nodiscard]] BatchPurgeRunner batch_purge_runner();

}  // namespace qe
