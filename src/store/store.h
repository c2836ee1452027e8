// Store: one open store directory, the object every export works on.
//
// Fields without a lock are fixed once open_store returns. The others are
// guarded as noted. Lock order (a path holding several takes them in this
// order): "maintenance" or the purge mutex (never both), "state", "writer
// lock", "WAL writer", "active segment", "published snapshot". The slot
// mutexes ("lifecycle thread", "query pool", "pooled lexical worker",
// "snapshot pin", "logical writer lock", "reclamation pin", "health state",
// "lexical index cache") each guard one slot and are leaves.
//
// A poisoned lock makes every later user fail with StoreError
// Synchronization naming the lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "fts/tokenizer_config.h"
#include "segment/file_system.h"
#include "segment/schema.h"
#include "store/active_segment.h"
#include "store/handle_store.h"
#include "store/open_options.h"
#include "store/store_epoch.h"
#include "store/store_health.h"
#include "store/store_locks.h"
#include "store/store_snapshot.h"
#include "store/stoppable_query_pool.h"
#include "sys/interrupt.h"
#include "sys/memory.h"
#include "sys/poisonable_mutex.h"
#include "sys/result.h"
#include "sys/store_error.h"
#include "wal/wal_writer.h"

namespace qe {

class PooledLexicalWorker;

enum class StoreState : uint8_t { Open = 0, Closing = 1, Closed = 2 };

// A reader-writer lock that remembers a fault under its write side.
class PoisonableSharedMutex {
 public:
  std::shared_mutex& raw() { return mutex_; }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void mark_poisoned() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

class Store final : public HandleStore {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() override;

  Result<void, StoreError> close_store() override;
  bool is_record_only_store() const override;

  // The state under "state": Closing and Closed become their store errors.
  [[nodiscard]] Result<void, StoreError> check_open() const;
  [[nodiscard]] StoreState state() const;

  // A clone of the published snapshot (read side of "published snapshot").
  [[nodiscard]] Result<StoreSnapshotRef, StoreError> published_snapshot() const;
  // The current active segment and its generation ("active segment").
  struct ActiveSlot {
    ActiveSegmentRef segment;
    uint64_t generation = 0;
  };
  [[nodiscard]] Result<ActiveSlot, StoreError> active_slot() const;

  // ---- fixed after open ----
  std::string path;
  Schema schema;
  std::optional<DeclaredEpoch> declared_epoch;
  CloseTimeout close_timeout;
  std::optional<Tokenizer> tokenizer;
  uint64_t generation_at_open = 0;
  bool schema_changed_at_open = false;
  bool log_repaired_at_open = false;
  std::shared_ptr<StoreFileSystem> file_system;
  ClockRef clock;
  std::shared_ptr<std::atomic<uint64_t>> open_view_counter = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<MemoryAccountant> accountant;
  SyncMode file_sync = SyncMode::None;
  SyncMode directory_sync = SyncMode::None;

  // ---- guarded ----
  mutable PoisonableMutex state_mutex;  // "state"
  std::condition_variable state_changed;
  StoreState state_value = StoreState::Open;

  // "lifecycle thread": present for writable opens once the lifecycle
  // thread exists (its stop flag and join handle).
  mutable PoisonableMutex lifecycle_mutex;
  std::shared_ptr<void> lifecycle_thread;

  mutable PoisonableMutex query_pool_mutex;  // "query pool": started by the first query needing it
  std::shared_ptr<StoppableQueryPool> query_pool;
  mutable PoisonableMutex lexical_worker_mutex;  // "pooled lexical worker": started by the first hybrid query
  std::shared_ptr<PooledLexicalWorker> lexical_worker;

  mutable PoisonableSharedMutex published_mutex;  // "published snapshot"
  StoreSnapshotRef published;

  mutable PoisonableMutex active_mutex;  // "active segment"
  ActiveSegmentRef active;
  uint64_t active_generation = 0;

  mutable PoisonableMutex wal_mutex;  // "WAL writer"
  std::unique_ptr<WalWriter> wal_writer;  // none for read-only opens

  mutable PoisonableMutex writer_lock_mutex;  // "writer lock"
  SharedStoreLockGuard writer_lock;           // none for read-only opens

  mutable PoisonableMutex snapshot_pin_mutex;  // "snapshot pin": set only in frozen views
  std::shared_ptr<void> snapshot_pin;

  mutable PoisonableMutex logical_writer_lock_mutex;  // "logical writer lock"
  SharedStoreLockGuard logical_writer_lock;

  mutable PoisonableMutex reclamation_pin_mutex;  // "reclamation pin"
  SharedStoreLockGuard reclamation_pin;
  // Also under "reclamation pin": the namespace root's shared readers lock
  // of a store under a namespace root (none otherwise).
  SharedStoreLockGuard namespace_root_pin;

  // "maintenance": maintenance cycles, text reindexing, epoch switches and
  // drops, namespace batches.
  mutable PoisonableMutex maintenance_mutex;
  // The purge mutex: purge admissions, physical purges, delete-by-filter,
  // retention and partition drops. Poisoned, it is named by the job that
  // meets it ("physical purge", "delete matching", "partition retention").
  mutable PoisonableMutex purge_mutex;
  mutable PoisonableMutex health_mutex;  // "health state"
  StoreHealth health;
  mutable PoisonableMutex lexical_cache_mutex;  // "lexical index cache"
  std::shared_ptr<void> lexical_cache;

  // Shared with the views, which may outlive the record.
  std::shared_ptr<std::atomic<uint64_t>> pinned_read_views = std::make_shared<std::atomic<uint64_t>>(0);
  StampedEpochIdentity stamped_identity;

  // Under "state": the failure of a close that stopped half-way; a later
  // close returns it instead of waiting for a close that no longer runs.
  std::optional<StoreError> close_failure;
  // Set when a commit reached the disk but could not be installed in memory
  // (the manifest lists files memory does not know): every later write or
  // seal is refused until the store is reopened, which rebuilds a consistent
  // state from the manifest and the log.
  std::atomic<bool> reopen_required{false};
};

// The identity of the fixed record-only declaration, computed once.
[[nodiscard]] const EpochIdentity& record_only_epoch_identity();

// Opens `path` (non-empty; the callers check it) with every step of the open
// sequence. A failure releases everything acquired so far, in reverse order;
// no file or directory is removed.
[[nodiscard]] Result<std::unique_ptr<Store>, StoreError> open_store(std::string path, OpenOptions options,
                                                                   std::shared_ptr<StoreFileSystem> fs,
                                                                   ClockRef clock);

// StoreError Io with the path as text: "store I/O {path}: {error}".
[[nodiscard]] StoreError make_store_io_error(std::string_view path, const IoError& error);
[[nodiscard]] StoreError convert_purge_error_to_store_error(const Error& purge_error);

// Installs the first snapshot: raises the active generation to at least the
// snapshot's and replaces the published snapshot ("state", "active segment",
// "published snapshot" in that order).
[[nodiscard]] Result<void, StoreError> publish_opened_snapshot(Store& store, StoreSnapshotRef snapshot);

// The manifest's epoch registry for a manifest write: the given entries, or,
// when there are none, the entry of the store's declared epoch (if any).
[[nodiscard]] std::vector<EpochRegistryEntry> collect_manifest_epoch_entries(
    const Store& store, const std::vector<EpochRegistryEntry>& entries);

// The stamped identity, read without a lock.
[[nodiscard]] std::optional<EpochIdentity> read_stamped_epoch_identity(const Store& store);

}  // namespace qe
