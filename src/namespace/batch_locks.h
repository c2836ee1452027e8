// The store locks a namespace batch holds over its participants: each kind
// over every participant (in ascending name order) before the next kind, so
// that two batches over overlapping participants take every lock in the
// same global order. "published snapshot" is write-locked only from the
// prepare until the install.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "sys/poisonable_mutex.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class BatchLockSet {
 public:
  // "maintenance", "state" (refusing closing and closed stores), "writer
  // lock" (refusing read-only stores), "WAL writer", "active segment".
  // A poisoned lock is Io(root, "{kind} lock").
  [[nodiscard]] Result<void, StoreError> lock_participants(std::span<Store* const> stores, std::string_view root);
  [[nodiscard]] Result<void, StoreError> lock_published_snapshots(std::span<Store* const> stores,
                                                                  std::string_view root);
  // Drops the "published snapshot" and "active segment" locks.
  void release_install_locks();

 private:
  // Released in reverse order of declaration.
  std::vector<PoisonGuard> maintenance_;
  std::vector<PoisonGuard> state_;
  std::vector<PoisonGuard> writer_;
  std::vector<PoisonGuard> wal_;
  std::vector<PoisonGuard> active_;
  std::vector<std::unique_lock<std::shared_mutex>> published_;
};

}  // namespace qe
