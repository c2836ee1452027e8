// Carrying out a pending purge intent: every row whose id the intent lists
// leaves every sealed segment (each rewritten segment committed by its own
// manifest write), the active segment and "wal.qe"; "purge.qe" goes last.
// Each step leaves a store that the next writable open finishes by running
// the same steps again.
//
// Runs on qe_await_physical_purge, at a writable open that finds the
// intent, before a namespace batch that includes the store, and inline in a
// delete-by-filter.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "segment/doc_id.h"
#include "segment/file_system.h"
#include "segment/segment_meta.h"
#include "store/purge_admission.h"
#include "store/purge_error.h"
#include "sys/result.h"
#include "wal/wal_writer.h"

namespace qe {

class Store;

struct PurgeOutcome {
  std::vector<DocId> unmatched;
  uint64_t generation = 0;  // the active-segment generation after the purge
  uint64_t rewritten_segments = 0;
  bool purged = false;
};

// An admission with nothing to purge returns at once; otherwise takes the
// purge mutex ("physical purge"), "state", "writer lock" and "WAL writer"
// and runs execute_physical_purge.
[[nodiscard]] Result<PurgeOutcome, PurgeError> await_physical_purge(Store& store, const PurgeAdmission& admission);
[[nodiscard]] Result<PurgeOutcome, PurgeError> run_admitted_physical_purge(Store& store,
                                                                           const PurgeAdmission& admission,
                                                                           StoreFileSystem& fs);

// Who keeps maintenance cycles out while a purge runs. A cycle writes its
// segment files before any manifest names them, so the purge's sweep of
// unreferenced files must not run beside one.
enum class PurgeMaintenance : uint8_t {
  // The caller holds the purge mutex only: a cycle may be running. The sweep
  // runs only when the maintenance lock is free at that moment (tried,
  // never waited for), and is otherwise left to the next purge or the next
  // writable open.
  MayRun,
  // The caller holds the store's maintenance lock itself (a namespace batch).
  Excluded,
};

// The purge itself; the caller holds the purge mutex (or the maintenance
// lock, as `maintenance` says), "state", "writer lock" and "WAL writer". The
// intent's digest must equal the admission's token.
[[nodiscard]] Result<PurgeOutcome, PurgeError> execute_physical_purge(Store& store, StoreFileSystem& fs,
                                                                      WalWriter& writer,
                                                                      const PurgeAdmission& admission,
                                                                      PurgeMaintenance maintenance);

// At open, after the first snapshot is published: a writer finishes a
// pending intent; a reader fails with "store handle is read-only" unless the
// intent is the obligation of an accepted namespace transaction.
[[nodiscard]] Result<void, PurgeError> resume_pending_purge_at_open(Store& store);
// A namespace batch holding the store's locks finishes a pending intent and
// gets the store's generation afterwards.
[[nodiscard]] Result<uint64_t, PurgeError> resume_pending_purge_for_batch(Store& store, WalWriter& writer);

// Removes segment files the list does not name, temporary segment files and
// ".wal.qe.purge.tmp"; syncs the directory when something went.
[[nodiscard]] Result<void, PurgeError> sweep_unreferenced_segments(StoreFileSystem& fs, std::string_view store_path,
                                                                   std::span<const SegmentMeta> segments,
                                                                   SyncMode directory_sync);

}  // namespace qe
