// Operations that replace or trim the log as a whole: the atomic rewrite of
// "wal.qe" through ".wal.qe.purge.tmp" (after a purge, and empty after a
// seal), the release of absorbed records from the writer's retained ring, and
// the retained tail that a snapshot copies.
//
// All of them run while the caller holds the store's "WAL writer" lock, so no
// append is in flight; they take the writer's own mutexes only to read or swap
// its state.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "segment/file_system.h"
#include "sys/result.h"
#include "sys/store_error.h"
#include "wal/retained_record.h"
#include "wal/wal_payload.h"
#include "wal/wal_writer.h"

namespace qe {

// Writes the complete image (header with `base_sequence`, one frame per record
// with consecutive sequences) under the temporary name, syncs it, reads it back
// and scans it, renames it over "wal.qe", reopens the writer on it (its whole
// state replaced) and syncs the directory. A failure before the rename leaves
// the old log in force and removes the temporary file; a writer that cannot
// be reopened after the rename stays poisoned.
[[nodiscard]] Result<void, StoreError> rewrite_wal_file(WalWriter& writer, StoreFileSystem& fs,
                                                        std::string_view store_directory,
                                                        SyncMode file_sync, SyncMode directory_sync,
                                                        uint64_t base_sequence,
                                                        std::span<const WalPayloadRecord> records);

// After a seal (and its release): rewrites the log empty with base sequence
// `absorbed` + 1. Refuses while the ring still holds records, and for
// `absorbed` = 2^64 − 1.
[[nodiscard]] Result<void, StoreError> retire_absorbed_wal_prefix(WalWriter& writer,
                                                                  StoreFileSystem& fs,
                                                                  std::string_view store_directory,
                                                                  SyncMode file_sync,
                                                                  SyncMode directory_sync,
                                                                  uint64_t absorbed);

// Drops the retained records with sequence ≤ `absorbed` and shrinks the "wal"
// reservation to what remains.
[[nodiscard]] Result<void, StoreError> release_retained_wal_records(WalWriter& writer,
                                                                    uint64_t absorbed);

// The retained records after `absorbed`, which must run consecutively to the
// newest one; refuses (SnapshotPin) while records are queued or being flushed.
[[nodiscard]] Result<std::vector<RetainedWalRecord>, StoreError> collect_wal_tail_for_snapshot(
    WalWriter& writer, uint64_t absorbed);

}  // namespace qe
