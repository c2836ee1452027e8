// Frozen snapshot views: a read-only Store record that sees a writable store
// exactly as it was when the view was made, for as long as the view lives,
// while the source goes on writing. The view shares the source's directory,
// file system, accountant and mapped segments, owns a private copy of the
// published snapshot (its own readers gate and close-cancel flag) and holds
// the active segment of that moment, which later writes replace but never
// change.
//
// While a view is open, its pin counts it in the open-view counter shared
// with the source (the source then keeps obsolete segment files and refuses
// physical removals) and keeps the source's "writer.lock" held, so no other
// writer can open the directory until the last view is closed.
#pragma once

#include <memory>

#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;

// Takes "state", "writer lock", "active segment", the read side of
// "published snapshot", then "reclamation pin", in that order. Closing /
// Closed for a store shutting down; ReadOnly for a store without a writer
// lock (read-only, inspection or itself a view); GenerationOverflow when the
// open-view counter is full; Synchronization naming a poisoned lock. A
// failed freeze leaves the counter unchanged.
[[nodiscard]] Result<std::shared_ptr<Store>, StoreError> freeze_store_snapshot_view(Store& store);

}  // namespace qe
