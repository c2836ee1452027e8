// Committing a new "manifest.qe" for a whole-store publication. The caller
// holds "state", "writer lock", "WAL writer" and "active segment".
#pragma once

#include "manifest/manifest.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;

// Writes the manifest with the store's sync modes. When only the directory
// sync after the rename failed, the new manifest is in force while memory
// still holds the old state: its generation is recorded (never reused) and
// the store refuses writes until reopened.
[[nodiscard]] Result<void, StoreError> commit_store_manifest(Store& store, const Manifest& manifest);

}  // namespace qe
