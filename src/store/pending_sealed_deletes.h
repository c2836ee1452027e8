// Completing, at open, writes whose log record is durable but whose manifest
// write never happened: sealed rows that replayed upserts superseded or
// replayed deletes removed, and that are still alive, are retired with a
// sealed mutation. No log record is written; only the sealed segments and
// the manifest catch up with the log.
#pragma once

#include <vector>

#include "store/wal_replay.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;

// Runs once per open, after publication. A store opened without the writer
// lock that needs the repair fails with SealedTombstoneRecoveryRequired
// (QE_ERR_ACCESS_MODE); with nothing to do no write lock is taken.
[[nodiscard]] Result<void, StoreError> apply_pending_sealed_deletes(Store& store,
                                                                    const std::vector<PendingSealedDelete>& pending);

}  // namespace qe
