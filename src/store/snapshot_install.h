// Installing the snapshot of a manifest just committed.
#pragma once

#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;
class StoreFileSystem;

// Builds the snapshot of the committed manifest and puts it in place of the
// published one, trying the load up to `load_attempts` times. The manifest
// already lists what memory does not hold yet, so a failure leaves the store
// reopen-required. Called with the store's writer locks held.
[[nodiscard]] Result<void, StoreError> install_committed_snapshot(Store& store, StoreFileSystem& fs,
                                                                  int load_attempts);

}  // namespace qe
