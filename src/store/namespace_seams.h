// The places where opening a store meets its namespace: the namespace code
// sits above the store engine, so it installs these steps here and the open
// sequence, the first snapshot load and the log replay call them. Until they
// are installed (or for a store outside any namespace root) every step is a
// no-op.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "manifest/manifest.h"
#include "segment/file_system.h"
#include "store/store_locks.h"
#include "sys/result.h"
#include "sys/store_error.h"
#include "wal/retained_record.h"
#include "wal/wal_recovery.h"

namespace qe {

struct NamespaceOpenSeams {
  // The shared readers lock of the namespace root the store directory lies
  // under (none outside a root); the store holds it while it is open.
  Result<SharedStoreLockGuard, StoreError> (*lock_root_for_reading)(std::string_view store_directory,
                                                                    bool create) = nullptr;
  // Refuses a directory retired from its namespace.
  Result<void, StoreError> (*refuse_retired)(StoreFileSystem& fs, std::string_view store_directory) = nullptr;
  // A writable open finishes the acceptance of a committed namespace
  // transaction that names this store.
  Result<void, StoreError> (*finish_adopted_transaction)(StoreFileSystem& fs,
                                                         std::string_view store_directory) = nullptr;
  // The verified staged manifest of a committed transaction this store has
  // not accepted yet: the first snapshot is built from it in place of
  // "manifest.qe". None when there is no such transaction.
  Result<std::optional<Manifest>, StoreError> (*committed_staged_manifest)(StoreFileSystem& fs,
                                                                          std::string_view store_directory) = nullptr;
  // The namespace transactions whose prepared records above `absorbed` the
  // replay may apply.
  Result<CommittedTransactions, StoreError> (*collect_adopted_transactions)(
      StoreFileSystem& fs, std::string_view store_directory, std::span<const RetainedWalRecord> records,
      uint64_t absorbed) = nullptr;
  // Whether the pending purge whose digest is `tag` is the obligation of a
  // namespace transaction this store accepted or that its root committed.
  Result<bool, StoreError> (*verify_purge_intent_transaction)(StoreFileSystem& fs, std::string_view store_directory,
                                                              uint64_t tag) = nullptr;
};

// Replaces the installed steps (the namespace code calls it once).
void install_namespace_open_seams(const NamespaceOpenSeams& seams);
[[nodiscard]] NamespaceOpenSeams namespace_open_seams();

}  // namespace qe
