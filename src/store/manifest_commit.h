// The two steps every whole-store publication ends with: committing a new
// manifest and installing the snapshot that goes with it. The caller holds
// "state", "writer lock", "WAL writer" and "active segment".
#pragma once

#include <cstdint>

#include "manifest/manifest.h"
#include "store/store_snapshot.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;

// Writes "manifest.qe" with the store's sync modes. When only the directory
// sync after the rename failed, the new manifest is in force while memory
// still holds the old state: the store then refuses writes until reopened.
[[nodiscard]] Result<void, StoreError> commit_store_manifest(Store& store, const Manifest& manifest);

// Installs `snapshot` under the write side of "published snapshot" and
// records `generation` as the last published one; returns the snapshot it
// replaced. A poisoned lock leaves memory behind the committed manifest, so
// the store then refuses writes until reopened.
[[nodiscard]] Result<StoreSnapshotRef, StoreError> install_committed_snapshot(Store& store,
                                                                              StoreSnapshotRef snapshot,
                                                                              uint64_t generation);

}  // namespace qe
