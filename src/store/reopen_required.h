// The sticky "reopen required" state of a store.
//
// Once a write's log records are durable, a later failure (its manifest
// write, a lock, the generation check) leaves records on disk that the
// running store has not installed. A seal in the same process would then
// absorb the log prefix without them and lose the write. So after any such
// failure the store refuses writes, seals and maintenance until it is
// reopened; the reopen completes the write through log replay and the
// pending sealed deletes.
#pragma once

#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;

inline constexpr const char* kReopenRequiredMessage =
    "store must be reopened: a durable write could not be installed";

// Marks the store after a failure that left a durable write uninstalled.
void mark_store_reopen_required(Store& store);

// WalWrite "store must be reopened: a durable write could not be installed"
// (QE_ERR_IO) once the store is marked, else success.
[[nodiscard]] Result<void, StoreError> check_store_not_reopen_required(const Store& store);

}  // namespace qe
