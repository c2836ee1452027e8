// The namespace steps of every store open: finding the namespace root of a
// store directory (its parent, or its grandparent when the parent is a
// ".qe-batch-" transaction directory, provided that root holds
// ".qe-namespaces"), the root's shared readers lock held by every store
// open under it, the store's own shared readers lock, the refusal of a
// retired directory, and the root cleanup of a writable open when the
// root's writer lock is free. No lock is ever waited for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "segment/file_system.h"
#include "store/store_locks.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// The namespace root of a store directory, or none when the directory lies
// under no namespace root. `route_message` is the text of the error for a
// transaction directory without a parent.
[[nodiscard]] Result<std::optional<std::string>, StoreError> find_namespace_root(std::string_view store_directory,
                                                                               std::string_view route_message);

// The root's ".qe-readers.lock" shared (created when `create`); none outside
// a namespace root.
[[nodiscard]] Result<SharedStoreLockGuard, StoreError> lock_namespace_root_for_reading(
    std::string_view store_directory, bool create);

// Fails with Io(dir, "retired namespace storage") when ".qe-retired" holds a
// well-formed record; a damaged one fails with its decoding error.
[[nodiscard]] Result<void, StoreError> refuse_retired_store_directory(StoreFileSystem& fs,
                                                                      std::string_view store_directory);

// The root's "writer.lock", taken without waiting: any failure, a busy lock
// included, is the Lock error (would-block for a busy lock).
[[nodiscard]] Result<SharedStoreLockGuard, StoreError> lock_root_writer(const std::string& root);

// A guard stays a guard; a busy lock is no guard; any other failure is Lock.
[[nodiscard]] Result<SharedStoreLockGuard, StoreError> convert_exclusive_try_lock(
    Result<SharedStoreLockGuard, StoreLockError> taken);

// Runs the root cleanup under the root's writer lock when that lock is free
// (a busy lock skips it).
[[nodiscard]] Result<void, StoreError> cleanup_namespace_root_on_open(std::string_view store_directory);

}  // namespace qe
