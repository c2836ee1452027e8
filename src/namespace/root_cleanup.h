// The root cleanup, run with the root's writer lock held: it removes what
// interrupted or superseded batches left under the root (temporaries,
// unprotected staged manifests, orphan segment files, transaction
// directories no route reaches) and retires superseded directories with a
// ".qe-retired" marker. What a run will delete is first made durable in
// ".qe-cleanup"; an interrupted run is resumed from it, exactly as recorded,
// before anything new is planned. Only files are ever removed.
#pragma once

#include <string_view>

#include "segment/file_system.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// Does nothing while any store under the root is open (the root's readers
// lock is busy), unless an intent is pending: then StoreBusy.
[[nodiscard]] Result<void, StoreError> run_namespace_root_cleanup(std::string_view root);
// The same through `fs` (lstat, stat and the lock files still go to the
// operating system).
[[nodiscard]] Result<void, StoreError> run_namespace_root_cleanup(StoreFileSystem& fs, std::string_view root);

// Read-only: the pending decision verifies, and no directory still waits to
// be retired (StoreBusy naming it).
[[nodiscard]] Result<void, StoreError> check_namespace_root_settled(std::string_view root);

}  // namespace qe
