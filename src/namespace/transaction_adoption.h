// Where a store meets a committed namespace transaction after the fact: the
// log replay (which transactions' prepared records it may apply), the first
// snapshot of an open (the verified staged manifest of a committed but not
// yet accepted transaction), and a pending purge (whether its intent was
// written by an accepted or committed transaction).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "manifest/manifest.h"
#include "segment/file_system.h"
#include "sys/result.h"
#include "sys/store_error.h"
#include "wal/retained_record.h"
#include "wal/wal_recovery.h"

namespace qe {

// Transaction id -> binding of every transaction whose kind-9 records above
// `absorbed` this store adopted (through its acceptance marker, or through
// the root's decision once its prepared range is verified).
[[nodiscard]] Result<CommittedTransactions, StoreError> collect_adopted_prepared_transactions(
    StoreFileSystem& fs, std::string_view store_directory, std::span<const RetainedWalRecord> records,
    uint64_t absorbed);

// The staged manifest that stands in for "manifest.qe" while the store has
// not accepted the committed transaction that lists it; writes nothing.
[[nodiscard]] Result<std::optional<Manifest>, StoreError> committed_staged_manifest_for_snapshot(
    StoreFileSystem& fs, std::string_view store_directory);

// Whether a pending purge whose digest is `tag` belongs to a transaction this
// store accepted (its marker) or that the root committed for it (its
// verified decision entry).
[[nodiscard]] Result<bool, StoreError> verify_purge_intent_transaction(StoreFileSystem& fs,
                                                                      std::string_view store_directory, uint64_t tag);

}  // namespace qe
