// Installing the snapshot of a manifest just committed.
#pragma once

#include <memory>

#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;
class StoreFileSystem;
struct StoreSnapshot;

// Builds the snapshot of the committed manifest and puts it in place of the
// published one, trying the load up to `load_attempts` times. The manifest
// already lists what memory does not hold yet, so a failure leaves the store
// reopen-required. Called with the store's writer locks held.
[[nodiscard]] Result<void, StoreError> install_committed_snapshot(Store& store, StoreFileSystem& fs,
                                                                  int load_attempts);

// Puts a snapshot built before its manifest was committed in place of the
// published one. Only a poisoned "published snapshot" can fail it, which
// leaves the store reopen-required. Called with the store's writer locks held.
[[nodiscard]] Result<void, StoreError> install_prepared_snapshot(Store& store, std::shared_ptr<StoreSnapshot> snapshot);

}  // namespace qe
