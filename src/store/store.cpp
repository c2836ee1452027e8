#include "store/store.h"

#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fts/lexical_region_support.h"
#include "kernels/dispatch.h"
#include "manifest/manifest_file.h"
#include "lifecycle/lifecycle_thread.h"
#include "store/orphan_reclaim.h"
#include "store/log_continuity.h"
#include "store/namespace_seams.h"
#include "store/pending_sealed_deletes.h"
#include "store/physical_purge.h"
#include "store/purge_intent.h"
#include "store/reader_open_retry.h"
#include "store/store_close.h"
#include "store/wal_replay.h"
#include "sys/path_pieces.h"
#include "wal/wal_recovery.h"

namespace qe {
namespace {

StoreError synchronization(const char* name) { return StoreError::synchronization(name); }

StoreError state_error(StoreState state) {
  return state == StoreState::Closing ? StoreError::closing() : StoreError::closed();
}

}  // namespace

// ---- the record ----

Store::~Store() { drop_store(*this); }

StoreState Store::state() const {
  std::lock_guard<std::mutex> lock(state_mutex.raw());
  return state_value;
}

Result<void, StoreError> Store::check_open() const {
  PoisonGuard guard(state_mutex);
  if (guard.poisoned()) return Err(synchronization("state"));
  if (state_value != StoreState::Open) return Err(state_error(state_value));
  return Ok{};
}

Result<StoreSnapshotRef, StoreError> Store::published_snapshot() const {
  std::shared_lock<std::shared_mutex> lock(published_mutex.raw());
  if (published_mutex.poisoned()) return Err(synchronization("published snapshot"));
  if (!published) return Err(StoreError::closed());
  return published;
}

Result<Store::ActiveSlot, StoreError> Store::active_slot() const {
  PoisonGuard guard(active_mutex);
  if (guard.poisoned()) return Err(synchronization("active segment"));
  if (!active) return Err(StoreError::closed());
  return ActiveSlot{active, active_generation};
}

bool Store::is_record_only_store() const {
  auto identity = stamped_identity.read();
  return identity && *identity == record_only_epoch_identity();
}

Result<void, StoreError> Store::close_store() { return close_store_sequence(*this); }

const EpochIdentity& record_only_epoch_identity() {
  static const EpochIdentity identity =
      epoch_identity_of_declaration(make_fixed_epoch_identity("quorvane.record-only", 1, 0));
  return identity;
}

StoreError make_store_io_error(std::string_view path, const IoError& error) {
  return StoreError::io(std::string(path), error);
}

StoreError convert_purge_error_to_store_error(const Error& purge_error) {
  return StoreError::purge_recovery(purge_error.message());
}

Result<void, StoreError> publish_opened_snapshot(Store& store, StoreSnapshotRef snapshot) {
  PoisonGuard state(store.state_mutex);
  if (state.poisoned()) return Err(synchronization("state"));
  if (store.state_value != StoreState::Open) return Err(state_error(store.state_value));
  PoisonGuard active(store.active_mutex);
  if (active.poisoned()) return Err(synchronization("active segment"));
  if (!store.active) return Err(StoreError::closed());
  if (store.active_generation < snapshot->generation) store.active_generation = snapshot->generation;
  StoreSnapshotRef replaced;
  {
    std::unique_lock<std::shared_mutex> published(store.published_mutex.raw());
    if (store.published_mutex.poisoned()) return Err(synchronization("published snapshot"));
    replaced = std::exchange(store.published, std::move(snapshot));
  }
  return Ok{};
}

std::vector<EpochRegistryEntry> collect_manifest_epoch_entries(const Store& store,
                                                               const std::vector<EpochRegistryEntry>& entries) {
  if (!entries.empty()) return entries;
  if (!store.declared_epoch) return {};
  return {into_epoch_registry_entry(*store.declared_epoch)};
}

std::optional<EpochIdentity> read_stamped_epoch_identity(const Store& store) {
  return store.stamped_identity.read();
}

// ---- the open sequence ----

namespace {

// The epoch decision after the snapshot is loaded: returns the identity the
// store runs under (stored alias, else the declared one), if any.
Result<std::optional<EpochIdentity>, StoreError> decide_store_epoch(
    const std::optional<EpochIdentity>& stored, const OpenOptions& options, bool existing) {
  std::optional<EpochIdentity> declared;
  if (options.adopt_stored_epoch)
    declared = stored;
  else if (options.declared_epoch)
    declared = epoch_identity_of_declaration(*options.declared_epoch);
  if (!stored && declared && (existing || options.read_only()))
    return Err(StoreError::unit(StoreError::Variant::EpochUnstamped));
  if (stored && !declared) return Err(StoreError::unit(StoreError::Variant::EpochUndeclared));
  if (stored && *stored != *declared)
    return Err(StoreError::epoch_mismatch(EpochIdentityMismatch(*stored, *declared)));
  return stored ? stored : declared;
}

// Writes the manifest that a schema change at open needs and reloads the
// snapshot from it.
Result<std::shared_ptr<StoreSnapshot>, StoreError> persist_open_schema_change(
    StoreFileSystem& fs, const std::string& path, const Schema& schema, const StoreSnapshot& snapshot,
    const std::shared_ptr<MemoryAccountant>& accountant, SyncMode sync) {
  if (snapshot.generation == std::numeric_limits<uint64_t>::max())
    return Err(StoreError::unit(StoreError::Variant::GenerationOverflow));
  const std::string manifest_path = join_store_path(path, kManifestFileName);
  auto read = read_manifest_file(fs, manifest_path, snapshot.absorbed_seq);
  if (!read.ok()) return Err(StoreError::manifest(read.error()));
  Manifest manifest = std::move(read).value();
  manifest.schema = schema;
  manifest.generation += 1;
  auto written = write_manifest_file(fs, path, manifest, sync, sync);
  if (!written.ok()) return Err(StoreError::manifest(written.error()));
  return load_committed_snapshot(path, accountant, fs, false);
}

// `path` and each of its missing parents, deepest first; none when `path`
// exists (or cannot be looked at, which creating it then reports).
std::vector<std::string> missing_directories(StoreFileSystem& files, const std::string& path) {
  std::vector<std::string> missing;
  for (std::optional<std::string> p = path; p && !p->empty(); p = parent_path_of(*p)) {
    auto found = files.ensure_directory(*p, false);
    if (found.ok() || found.error().kind() != IoErrorKind::NotFound) break;
    missing.push_back(*p);
  }
  return missing;
}

// Syncs the parent of each directory in `made` (deepest first), the
// outermost first.
Result<void, StoreError> sync_parents_of(StoreFileSystem& files, const std::vector<std::string>& made, SyncMode sync) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    const std::string parent = directory_for_access(parent_path_of(*it).value_or(std::string()));
    auto synced = files.sync_directory(parent, sync == SyncMode::Full);
    if (!synced.ok()) return Err(make_store_io_error(parent, synced.error()));
  }
  return Ok{};
}

// One pass of the open sequence.
Result<std::unique_ptr<Store>, StoreError> open_store_once(std::string path, OpenOptions options,
                                                           std::shared_ptr<StoreFileSystem> fs, ClockRef clock) {
  StoreFileSystem& files = *fs;
  const bool writable = !options.read_only();

  // 1. The process-wide distance kernels.
  auto kernels = select_distance_kernels();
  if (!kernels.ok()) return Err(StoreError::kernel(kernels.error()));
  // Segments with postings are read, written and rewritten through the
  // lexical region codec.
  install_lexical_region_support();

  // 2. Sync mode (durability mode 2 is refused before anything is touched).
  QE_TRY(SyncMode sync, derive_store_sync_mode(options.durability_mode, options.commit_tier));

  // 3. Another engine's graph directory.
  QE_TRY_VOID(reject_native_graph_directory(files, path));

  // 4. The accountant with the request's budgets.
  auto accountant = MemoryAccountant::create(options.memory_budget, options.temporary_memory_budget);

  // 5. The directory, created with its parents for writable opens. Each
  //    directory made here is named durably (its parent is synced, top
  //    down), or a power cut could take a new store away with every write
  //    it acknowledged; the store's own entries are synced after replay.
  std::vector<std::string> made;
  if (writable && sync != SyncMode::None) made = missing_directories(files, path);
  //    A writable open of an entry that is not a directory fails in the
  //    creation, as an I/O error; only a read-only open gets to look at it.
  auto is_directory = files.ensure_directory(path, writable);
  if (!is_directory.ok()) return Err(make_store_io_error(path, is_directory.error()));
  if (!is_directory.value()) return Err(StoreError::not_directory(path));
  QE_TRY_VOID(sync_parents_of(files, made, sync));

  // 6. First epoch check, before any lock file is touched.
  QE_TRY_VOID(read_manifest_at_open(files, path, options));

  // 7. The namespace root's shared readers lock, held by the store.
  const NamespaceOpenSeams namespace_steps = namespace_open_seams();
  SharedStoreLockGuard namespace_root_pin;
  if (namespace_steps.lock_root_for_reading) {
    QE_TRY(namespace_root_pin, namespace_steps.lock_root_for_reading(path, writable));
  }

  // 8. The shared readers lock: the store's reclamation pin.
  QE_TRY(SharedStoreLockGuard reclamation_pin, acquire_store_read_lock(path, writable));

  // 9. A directory retired from its namespace is never opened again.
  if (namespace_steps.refuse_retired) QE_TRY_VOID(namespace_steps.refuse_retired(files, path));

  // 10. The writer lock.
  QE_TRY(SharedStoreLockGuard writer_lock, acquire_store_writer_lock(path, !writable));

  // 11. Second epoch check, under the writer lock.
  QE_TRY_VOID(read_manifest_at_open(files, path, options));

  // 12. Writers cut a torn log tail, then finish accepting a committed
  //     namespace transaction that names this store.
  bool log_repaired = false;
  if (writable) {
    QE_TRY(bool repaired, check_and_repair_wal_file(files, path, sync, sync));
    log_repaired = repaired;
    if (namespace_steps.finish_adopted_transaction)
      QE_TRY_VOID(namespace_steps.finish_adopted_transaction(files, path));
  }

  // 13. New or existing.
  const std::string manifest_path = join_store_path(path, kManifestFileName);
  bool existing = true;
  {
    auto length = files.file_len(manifest_path);
    if (!length.ok()) {
      if (length.error().kind() != IoErrorKind::NotFound)
        return Err(make_store_io_error(manifest_path, length.error()));
      existing = false;
    }
  }

  // 14. The committed snapshot.
  QE_TRY(std::shared_ptr<StoreSnapshot> snapshot, load_committed_snapshot(path, accountant, files, true));

  // 15. Schema.
  QE_TRY(ReconciledSchema reconciled,
         reconcile_store_schema(existing, *snapshot, options.requested_schema, !writable));

  // 16. Epoch decision.
  QE_TRY(std::optional<EpochIdentity> epoch, decide_store_epoch(snapshot->epoch_alias, options, existing));

  // 17. Tokenizer, which must match the epoch's tokenizer half.
  Tokenizer tokenizer = make_tokenizer(options.tokenizer ? *options.tokenizer : builtin_tokenizer_config(0));
  if (epoch && epoch->tokenizer != tokenizer.fingerprint())
    return Err(StoreError::epoch_mismatch(
        EpochIdentityMismatch(*epoch, EpochIdentity{epoch->embedding, tokenizer.fingerprint()})));

  // 18. Log replay into a fresh active segment.
  const std::string wal_path = join_store_path(path, kWalFileName);
  QE_TRY(LogReplayOutcome replay,
         replay_wal_into_active_segment(files, wal_path, snapshot->generation, snapshot->absorbed_seq,
                                        accountant, reconciled.schema, tokenizer, path));
  uint64_t active_generation = replay.generation;

  // The log must continue from the manifest: a gap is reported before
  // anything is written or removed (orphan reclamation would delete the
  // segments of the records that are missing from the log).
  //   A purge that replaced the log but stopped before its manifest caught
  //   up leaves the log starting past the manifest on purpose; the pending
  //   purge resumed below writes that manifest.
  if (auto continues = check_log_continues_manifest(replay.log, snapshot->absorbed_seq); !continues.ok()) {
    auto pending = purge_intent_exists(files, path);
    if (!pending.ok() || !pending.value()) return Err(std::move(continues).error());
  }

  // 19. Make the directory entries durable after repair and replay.
  if (writable && existing && sync != SyncMode::None) {
    auto synced = sync_directory_with_mode(files, path, sync);
    if (!synced.ok()) return Err(make_store_io_error(path, synced.error()));
  }

  // 20. A schema change is persisted in a new manifest.
  if (writable && reconciled.changed) {
    QE_TRY(auto reloaded, persist_open_schema_change(files, path, reconciled.schema, *snapshot,
                                                     accountant, sync));
    snapshot = std::move(reloaded);
    active_generation = snapshot->generation;
  }

  // 21. The first manifest of a new store that has a declaration or a schema.
  if (writable && !existing && (options.declared_epoch || options.requested_schema)) {
    Manifest manifest;
    manifest.generation = active_generation;
    manifest.absorbed_seq = 0;
    if (options.declared_epoch) {
      manifest.published_alias = epoch_identity_of_declaration(*options.declared_epoch);
      manifest.epochs.push_back(into_epoch_registry_entry(*options.declared_epoch));
    }
    manifest.schema = reconciled.schema;
    auto written = write_manifest_file(files, path, manifest, sync, sync);
    if (!written.ok()) return Err(StoreError::manifest(written.error()));
  }

  // 22. The log writer.
  std::unique_ptr<WalWriter> wal_writer;
  if (writable) {
    auto opened = !replay.log
                      ? create_wal_writer(files, path, wal_path, sync, accountant)
                      : reopen_wal_writer(files, wal_path, wal_read_back_from(std::move(*replay.log)), sync,
                                          snapshot->absorbed_seq, accountant);
    if (!opened.ok()) return Err(std::move(opened).error());
    wal_writer = std::move(opened).value();
  }

  // 23. The lifecycle thread of writable stores.
  std::shared_ptr<LifecycleThreadHandle> lifecycle;
  if (writable) {
    QE_TRY(auto spawned, spawn_lifecycle_thread());
    lifecycle = std::move(spawned);
  }

  // 24. The record.
  auto store = std::make_unique<Store>();
  store->path = path;
  store->schema = std::move(reconciled.schema);
  store->declared_epoch = std::move(options.declared_epoch);
  store->close_timeout = options.close_timeout;
  store->tokenizer = std::move(tokenizer);
  store->schema_changed_at_open = reconciled.changed;
  store->log_repaired_at_open = log_repaired;
  store->file_system = std::move(fs);
  store->clock = std::move(clock);
  store->accountant = accountant;
  store->file_sync = sync;
  store->directory_sync = sync;
  store->active = std::move(replay.active);
  store->active_generation = active_generation;
  store->wal_writer = std::move(wal_writer);
  store->writer_lock = std::move(writer_lock);
  store->reclamation_pin = std::move(reclamation_pin);
  store->namespace_root_pin = std::move(namespace_root_pin);
  store->lifecycle_thread = std::move(lifecycle);
  store->stamped_identity.store(epoch);

  // 25. Publication.
  QE_TRY_VOID(publish_opened_snapshot(*store, std::move(snapshot)));

  // 26. Pending sealed deletes: sealed rows the replayed records deleted or
  //     superseded are retired (writers only; others are refused when any
  //     such row is alive). They go before the purge below, which replaces
  //     the log records they come from.
  QE_TRY_VOID(apply_pending_sealed_deletes(*store, replay.pending_sealed_deletes));

  // 27. A pending physical purge: a writer carries it out; a reader, which
  //     never writes, is refused.
  if (auto resumed = resume_pending_purge_at_open(*store); !resumed.ok()) {
    const PurgeError& failure = resumed.error();
    const auto* refused = failure.as<PurgeError::Store>();
    if (!writable && refused && refused->error.is<StoreError::ReadOnly>()) return Err(refused->error);
    return Err(convert_purge_error_to_store_error(failure));
  }

  // 28. Orphan reclamation (writable opens only): files no manifest names.
  if (writable) {
    QE_TRY(OrphanSweepReport sweep, reclaim_orphan_files(*store));
    (void)sweep;
  }

  // 29. Generation at open.
  {
    PoisonGuard active(store->active_mutex);
    if (active.poisoned()) return Err(synchronization("active segment"));
    if (!store->active) return Err(StoreError::closed());
    store->generation_at_open = store->active_generation;
  }
  return store;
}

}  // namespace

Result<std::unique_ptr<Store>, StoreError> open_store(std::string path, OpenOptions options,
                                                      std::shared_ptr<StoreFileSystem> fs, ClockRef clock) {
  if (!options.read_only())
    return open_store_once(std::move(path), std::move(options), std::move(fs), std::move(clock));
  // A reader may lose a race with a writer in another process; it starts
  // again from the files the writer left.
  StoreFileSystem& files = *fs;
  const std::string directory = path;
  return retry_reader_open<std::unique_ptr<Store>>(
      files, directory, [&]() { return open_store_once(path, options, fs, clock); });
}

}  // namespace qe
