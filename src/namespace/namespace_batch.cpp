/*
 * Applies writes to several stores under one root so that all of them take effect or none does.
 * Each store's writes are staged privately, then prepared on disk as a staged manifest and bound
 * log records, and one rename of the root file commits them all. Up to that rename a failure is
 * undone; after it was attempted nothing is rolled back, and a failed commit or installation drops
 * the log writers so the handles stop writing. The locks are taken before the stores are checked
 * and held through the installation, and runs stay in name order throughout.
 */
#include "namespace/namespace_batch.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include "fts/tokenizer_config.h"
#include "manifest/epoch_identity.h"
#include "manifest/manifest_codec.h"
#include "namespace/batch_locks.h"
#include "namespace/batch_purge.h"
#include "namespace/namespace_files.h"
#include "namespace/namespace_name.h"
#include "namespace/namespace_record.h"
#include "namespace/participant_acceptance.h"
#include "namespace/participant_binding.h"
#include "namespace/prepared_rollback.h"
#include "namespace/root_cleanup.h"
#include "namespace/root_locks.h"
#include "namespace/root_namespace_file.h"
#include "namespace/routed_directory.h"
#include "namespace/transaction_identity.h"
#include "store/read_view.h"
#include "store/reopen_required.h"
#include "store/store_snapshot.h"
#include "sys/checksum.h"
#include "sys/file_status.h"
#include "sys/path_pieces.h"
#include "sys/platform.h"
#include "sys/utf8_check.h"
#include "wal/transaction_binding.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

// While this file exists a purge is still owed. A batch refuses to start on such a store, and
// looks for the file again after its own acceptances.
constexpr std::string_view kPurgeIntentFileName = "purge.qe";
constexpr uint64_t kMinParticipants = 2;
constexpr uint64_t kMaxParticipants = 128;

// One participant as the batch works on it, kept in ascending name order.
struct ParticipantRun {
  // The runs are sorted by name, so this remembers the caller's position, where the result is put
  // back.
  size_t request_index = 0;
  // Points into the participants vector owned by run_namespace_batch, which must not grow or move
  // while the batch runs.
  BatchParticipant* request = nullptr;
  Store* store = nullptr;
  StoreSnapshotRef snapshot;  // the published snapshot the staging builds on
  std::optional<StagedParticipantWrites> staged;
  // Length of the log before the prepare, 0 if there is no log yet; the rollback receives it.
  uint64_t wal_length = 0;
  uint64_t absorbed_sequence = 0;
  std::optional<StagedParticipant> entry;  // set for participants of the decision
  // First the staged generation, then the purge's value if one ran.
  uint64_t result = 0;
};

struct BatchContext {
  StoreFileSystem& root_fs;
  std::string root;  // canonical
  std::vector<ParticipantRun> runs;
  std::vector<Store*> stores;  // the runs' stores, same order
  BatchLockSet locks;
};

StoreError io_text(std::string_view path, const char* text) { return make_namespace_io_error_with_message(path, text); }

bool any_deletes(const BatchContext& batch) {
  return std::any_of(batch.runs.begin(), batch.runs.end(), [](const auto& run) { return run.request->deletes(); });
}

// Without its writer a store fails the ReadOnly check of any later batch on the same handle. This
// is used where disk and memory may no longer agree, so nothing more is appended on top of a
// doubtful state.
void drop_log_writers(BatchContext& batch) {
  for (Store* store : batch.stores) store->wal_writer.reset();
}

// 6. An earlier decision that every participant accepted gives way to its
// route table; one not yet accepted everywhere stops the batch.
Result<void, StoreError> settle_earlier_decision(BatchContext& batch) {
  QE_TRY(RootNamespaceFile file, read_root_namespace_file(batch.root_fs, batch.root));
  const auto* decision = std::get_if<StagedDecision>(&file);
  if (!decision) return Ok{};
  for (const auto& [name, participant] : decision->participants) {
    auto route = decision->next_routes.find(name);
    // The acceptance is looked up where the decision's own table places the store, or in the
    // directory of its name if there is no route.
    const std::string directory = join_store_path(batch.root, route == decision->next_routes.end() ? name : route->second);
    QE_TRY(bool accepted, check_local_acceptance_binding(os_file_system(), directory, participant.binding));
    // The first participant that has not accepted ends the batch before the root file is touched,
    // so the decision remains available to finish it.
    if (!accepted) return Err(StoreError::store_busy(directory));
    // The acceptance has to be durable before the decision is overwritten. Otherwise a crash could
    // lose the acceptance when the decision it rests on is already gone.
    QE_TRY_VOID(sync_namespace_directory(os_file_system(), directory));
  }
  QE_TRY_VOID(commit_root_namespace_file(batch.root_fs, batch.root, encode_route_table(decision->next_routes)));
  QE_TRY(RootNamespaceFile again, read_root_namespace_file(batch.root_fs, batch.root));
  // The file is read back so that the batch goes on only if the root really holds a plain table.
  if (std::holds_alternative<StagedDecision>(again)) return Err(io_text(batch.root, "pending adoption"));
  return Ok{};
}

// 7, 8. Names, directories and stores.
Result<void, StoreError> check_participant_directories(BatchContext& batch) {
  std::set<std::string> seen_stores;
  // The runs are sorted by name, so equal names are neighbours and one pass finds them.
  for (size_t i = 1; i < batch.runs.size(); ++i)
    if (batch.runs[i].request->name == batch.runs[i - 1].request->name)
      return Err(io_text(batch.root, "duplicate participant"));
  for (ParticipantRun& run : batch.runs) {
    const BatchParticipant& participant = *run.request;
    if (!is_valid_namespace_name(participant.name) || participant.options.read_only())
      return Err(io_text(batch.root, "invalid or read-only participant"));
    const std::string directory = join_store_path(batch.root, participant.name);
    auto status = status_of_entry(directory);
    if (!status.ok()) return Err(make_namespace_io_error(directory, status.error()));
    // The link is refused before the name is resolved, because the resolved directory would no
    // longer show that a link was involved.
    if (status.value().type == FileType::SymbolicLink)
      return Err(io_text(directory, "namespace links are not transaction participants"));
    QE_TRY(std::string routed, validate_routed_namespace_directory(directory));
    auto expected = canonical_path(routed);
    if (!expected.ok()) return Err(make_namespace_io_error(directory, expected.error()));
    if (!run.store) return Err(io_text(directory, "foreign or aliased namespace handle"));
    auto actual = canonical_path(run.store->path);
    if (!actual.ok()) return Err(make_namespace_io_error(directory, actual.error()));
    // The open handle must be the store the name leads to now; a handle still open on a superseded
    // directory differs here. Canonical paths also expose two participants that reach one store by
    // different spellings.
    if (expected.value() != actual.value() || !seen_stores.insert(actual.value()).second)
      return Err(io_text(directory, "foreign or aliased namespace handle"));
  }
  return Ok{};
}

Result<void, StoreError> check_epoch(const Store& store, const OpenOptions& options) {
  // Stamp and declaration must both be absent or both be present and equal. Each of the three
  // mismatches has its own error: undeclared, unstamped, or different.
  const std::optional<EpochIdentity> stamped = read_stamped_epoch_identity(store);
  if (!options.declared_epoch) {
    if (stamped) return Err(StoreError::unit(StoreError::Variant::EpochUndeclared));
    return Ok{};
  }
  if (!stamped) return Err(StoreError::unit(StoreError::Variant::EpochUnstamped));
  const EpochIdentity declared = epoch_identity_of_declaration(*options.declared_epoch);
  if (!(declared == *stamped)) return Err(StoreError::epoch_mismatch(EpochIdentityMismatch(*stamped, declared)));
  return Ok{};
}

Result<void, StoreError> check_tokenizer(const Store& store, const OpenOptions& options, std::string_view root) {
  // Without a requested tokenizer the store is compared with the builtin configuration 0, so a
  // store with another tokenizer must have it named in the options. Both the fingerprint and the
  // full description have to agree.
  const Tokenizer wanted = make_tokenizer(options.tokenizer ? *options.tokenizer : builtin_tokenizer_config(0));
  if (!store.tokenizer || store.tokenizer->fingerprint() != wanted.fingerprint() ||
      describe_tokenizer(store.tokenizer->config()) != describe_tokenizer(wanted.config()))
    return Err(io_text(root, "participant tokenizer mismatch"));
  return Ok{};
}

// 14. Checks under the locks.
Result<void, StoreError> check_locked_participant(BatchContext& batch, ParticipantRun& run) {
  Store& store = *run.store;
  const BatchParticipant& participant = *run.request;
  if (!store.wal_writer) return Err(StoreError::unit(StoreError::Variant::ReadOnly));
  QE_TRY_VOID(check_store_not_reopen_required(store));
  // Only the intent's presence matters; a large one need not be read.
  const std::string purge_path = join_store_path(store.path, kPurgeIntentFileName);
  // Here success means failure: a length means the purge file exists and the store is busy. Only
  // not-found lets the batch continue, and other errors are passed on.
  auto purge = store.file_system->file_len(purge_path);
  if (purge.ok()) return Err(StoreError::store_busy(store.path));
  if (purge.error().kind() != IoErrorKind::NotFound) return Err(make_namespace_io_error(purge_path, purge.error()));
  if (!store.active) return Err(StoreError::closed());
  // Only participants that delete are held up by open views; pure additions may go ahead.
  if (participant.deletes() && store.open_view_counter->load(std::memory_order_acquire) > 0)
    return Err(StoreError::unit(StoreError::Variant::SnapshotViewsOpen));
  {
    // The reference is copied under the shared lock and the lock ends with this block. The copy
    // keeps that snapshot alive for staging while the mutex is free again for
    // lock_published_snapshots.
    std::shared_lock<std::shared_mutex> published(store.published_mutex.raw());
    if (store.published_mutex.poisoned()) return Err(io_text(batch.root, "snapshot lock"));
    run.snapshot = store.published;
  }
  if (!run.snapshot) return Err(StoreError::closed());
  run.absorbed_sequence = run.snapshot->absorbed_seq;
  QE_TRY_VOID(reconcile_store_schema(true, *run.snapshot, participant.options.requested_schema, false));
  QE_TRY_VOID(check_epoch(store, participant.options));
  return check_tokenizer(store, participant.options, batch.root);
}

// 15. Each participant's writes, staged privately in name order.
Result<void, StoreError> stage_participants(BatchContext& batch) {
  for (size_t i = 0; i < batch.runs.size(); ++i) {
    ParticipantRun& run = batch.runs[i];
    Store& store = *run.store;
    if (!store.wal_writer) return Err(StoreError::unit(StoreError::Variant::ReadOnly));
    if (!store.active) return Err(StoreError::closed());
    ParticipantBatchWrites writes;
    // The documents are moved out, but the delete ids and the filter are copied, so the request
    // still has them when any_deletes looks at it after the commit.
    writes.documents = std::move(run.request->documents);
    writes.delete_ids = run.request->delete_ids;
    writes.predicate = run.request->delete_filter;
    auto staged = stage_participant_batch_writes(store, std::move(writes), store.active, store.active_generation,
                                                 *run.snapshot, store.wal_writer->durable_mirror.load());
    if (!staged.ok()) {
      // Only the earlier runs have a staged value; run i has none, so its ids cannot be read. If a
      // removal fails, that error replaces the staging error.
      for (size_t k = 0; k < i; ++k)
        QE_TRY_VOID(remove_prepared_participant_files(*batch.runs[k].store, batch.runs[k].staged->prepared_ids,
                                                      std::nullopt));
      return Err(make_namespace_io_error_with_message(store.path, staged.error().message()));
    }
    run.staged = std::move(staged).value();
  }
  return Ok{};
}

// 16, 17. The transaction id and one binding per participant with writes.
Result<StagedDecision, StoreError> bind_participants(BatchContext& batch, const RouteTable& routes) {
  QE_TRY(TransactionId id, make_transaction_id(batch.root));
  StagedDecision decision;
  decision.next_routes = routes;
  for (ParticipantRun& run : batch.runs) {
    Store& store = *run.store;
    // A store that never logged anything may have no "wal.qe" yet.
    const std::string wal_path = join_store_path(store.path, kWalFileName);
    auto length = store.file_system->file_len(wal_path);
    if (!length.ok() && length.error().kind() != IoErrorKind::NotFound)
      return Err(make_namespace_io_error(wal_path, length.error()));
    // This is set for runs without records too, because roll_back passes on the length of every
    // run.
    run.wal_length = length.ok() ? length.value() : 0;
    // A run without records stays out of the decision: it gets no staged manifest, no prepared
    // records and no acceptance. Its staged state is still installed if others commit.
    if (run.staged->records.empty()) continue;

    auto manifest_bytes = encode_manifest_payload(run.staged->manifest);
    if (!manifest_bytes.ok()) return Err(StoreError::manifest(manifest_bytes.error()));
    if (!store.wal_writer) return Err(StoreError::unit(StoreError::Variant::ReadOnly));
    const uint64_t last = store.wal_writer->durable_mirror.load();
    const uint64_t count = run.staged->records.size();
    // The last sequence of the range may reach the largest u64 but must not wrap beyond it.
    if (last == std::numeric_limits<uint64_t>::max() || count > std::numeric_limits<uint64_t>::max() - last)
      return Err(StoreError::unit(StoreError::Variant::GenerationOverflow));
    QE_TRY(unsigned __int128 identity, compute_participant_identity(batch.root, run.request->name));
    // The range is fixed before anything is appended: with 40 as the last durable sequence and 3
    // records it is 41 to 43. The digest is taken from the encoded manifest, which
    // prepare_participant encodes again, so the staged manifest must not change in between.
    TransactionBinding binding{id, identity, last + 1, last + count, xxh3_64(manifest_bytes.value()),
                               run.staged->staged_generation};
    run.entry = StagedParticipant{staged_manifest_file_name(id), binding};
    decision.participants.emplace(run.request->name, *run.entry);
  }
  return decision;
}

// 20a. One decision participant: its staged manifest, then its prepared
// records, synced, and the staged rows stamped with their sequences.
Result<void, StoreError> prepare_participant(BatchContext& batch, ParticipantRun& run) {
  Store& store = *run.store;
  StoreFileSystem& fs = *store.file_system;
  const TransactionBinding& binding = run.entry->binding;
  auto manifest_bytes = encode_manifest_payload(run.staged->manifest);
  if (!manifest_bytes.ok()) return Err(StoreError::manifest(manifest_bytes.error()));
  // The manifest and its directory entry are synced before any prepared record is appended, so a
  // record that survives a crash does not refer to a manifest that was lost.
  QE_TRY_VOID(write_file_and_sync(fs, join_store_path(store.path, run.entry->staged_manifest_name),
                                  manifest_bytes.value()));
  QE_TRY_VOID(sync_namespace_directory(fs, store.path));

  const std::vector<StagedWalRecord>& members = run.staged->records;
  // Index and count are narrowed to 32 bits below; a larger batch would be truncated and its
  // records misnumbered.
  if (members.size() >= (uint64_t{1} << 32)) return Err(io_text(batch.root, "prepared member count"));
  std::vector<WalPayloadRecord> records;
  records.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    // Each record keeps its original kind and payload inside the bound form, along with its place
    // in the group: of 3 records, indices 0, 1 and 2 with count 3.
    auto bound = encode_bound_wal_record(binding, static_cast<uint32_t>(i), static_cast<uint32_t>(members.size()),
                                         members[i].record.kind, members[i].record.payload);
    if (!bound.ok()) return Err(make_namespace_io_error_from_error(batch.root, bound.error()));
    records.push_back(WalPayloadRecord{kWalKindTransactionBound, std::move(bound).value()});
  }
  if (!store.wal_writer) return Err(StoreError::unit(StoreError::Variant::ReadOnly));
  QE_TRY(WalAppendRange appended, append_wal_batch(*store.wal_writer, records));
  // The binding inside the records already names their sequences. If the log numbered them
  // differently, the records and the decision would contradict each other.
  if (appended.first != binding.first_prepared_sequence)
    return Err(io_text(batch.root, "prepared sequence moved"));
  const std::string wal_path = join_store_path(store.path, kWalFileName);
  auto synced = fs.sync_file(wal_path, true);
  if (!synced.ok()) return Err(make_namespace_io_error(store.path, synced.error()));

  std::shared_ptr<ActiveSegment>& active = run.staged->active;
  // The rows are about to be changed in place, so no snapshot or other holder may share this
  // segment.
  if (!active || active.use_count() != 1) return Err(io_text(batch.root, "private active ownership"));
  for (size_t i = 0; i < members.size(); ++i)
    for (uint64_t row : members[i].rows) {
      if (row >= active->row_count()) return Err(StoreError::active_row_overflow());
      // A row takes the sequence of the record that wrote it: with 41 as the first, the rows of
      // member 2 get 43.
      QE_TRY_VOID(active->log_seqs.set(row, binding.first_prepared_sequence + i));
    }
  return Ok{};
}

// 20b, 20c. The root file exists and every participant names its root.
Result<void, StoreError> mark_participant_roots(BatchContext& batch) {
  auto present = batch.root_fs.file_len(join_store_path(batch.root, kRootNamespaceFileName));
  if (!present.ok()) {
    if (present.error().kind() != IoErrorKind::NotFound)
      return Err(make_namespace_io_error(batch.root, present.error()));
    // An empty table is written first, so the root file is in place before any store is marked as
    // belonging to this root.
    QE_TRY_VOID(commit_root_namespace_file(batch.root_fs, batch.root, encode_route_table({})));
  }
  for (ParticipantRun& run : batch.runs) {
    StoreFileSystem& fs = *run.store->file_system;
    const std::string directory = join_store_path(batch.root, run.request->name);
    const std::string marker = join_store_path(directory, kNamespaceRootMarkerFileName);
    auto exists = fs.file_len(marker);
    // An existing marker is left as it is, and its contents are not compared here.
    if (exists.ok()) continue;
    if (exists.error().kind() != IoErrorKind::NotFound) return Err(make_namespace_io_error(marker, exists.error()));
    const ByteView root_bytes(reinterpret_cast<const uint8_t*>(batch.root.data()), batch.root.size());
    if (!is_valid_utf8(root_bytes)) return Err(io_text(batch.root, "root UTF-8"));
    // Written aside and renamed: a torn marker would refuse every open of
    // the store.
    QE_TRY_VOID(write_file_by_rename(fs, marker, encode_namespace_record(root_bytes)));
    QE_TRY_VOID(sync_namespace_directory(fs, directory));
  }
  return Ok{};
}

// Undoes the prepare; the rollback's own failure wins.
StoreError roll_back(BatchContext& batch, StoreError error) {
  // Every run is listed, even one whose prepare never began, since the failure may have come
  // halfway. All runs must have been staged, because their prepared ids are read without a check.
  std::vector<PreparedParticipantRollback> participants;
  for (ParticipantRun& run : batch.runs) {
    PreparedParticipantRollback undo;
    undo.store = run.store;
    undo.wal_length = run.wal_length;
    undo.absorbed_sequence = run.absorbed_sequence;
    undo.prepared_ids = run.staged->prepared_ids;
    // Left unset for runs outside the decision, which have no staged manifest.
    if (run.entry) undo.staged_manifest_name = run.entry->staged_manifest_name;
    participants.push_back(std::move(undo));
  }
  auto rolled = roll_back_prepared_participants(participants);
  if (!rolled.ok()) return std::move(rolled).error();
  return error;
}

// Before the prepare only staged segment files exist; a failure removing
// them wins.
StoreError discard_staged_files(BatchContext& batch, StoreError error) {
  // Valid only before prepare_all: it touches neither logs nor staged manifests, which from then
  // on need roll_back.
  for (ParticipantRun& run : batch.runs) {
    auto removed = remove_prepared_participant_files(*run.store, run.staged->prepared_ids, std::nullopt);
    if (!removed.ok()) return std::move(removed).error();
  }
  return error;
}

Result<void, StoreError> prepare_all(BatchContext& batch) {
  for (ParticipantRun& run : batch.runs)
    if (run.entry) QE_TRY_VOID(prepare_participant(batch, run));
  return mark_participant_roots(batch);
}

// 22. The rename of the staged decision over ".qe-namespaces" commits.
enum class CommitStage { NotCommitting, Committing, Committed };

Result<void, StoreError> commit_staged_decision(BatchContext& batch, const Bytes& decision, CommitStage& stage) {
  const std::string temp = join_store_path(batch.root, kRootNamespaceTempFileName);
  // The contents are synced before the rename, so the root name never points at a decision that is
  // only partly on disk.
  QE_TRY_VOID(write_file_and_sync(batch.root_fs, temp, decision));
  // The stage is raised before the call because a failed rename does not prove that the old file
  // is still in place. From here on the caller must not roll back: it could remove files that a
  // visible decision relies on.
  stage = CommitStage::Committing;
  auto renamed = batch.root_fs.rename(temp, join_store_path(batch.root, kRootNamespaceFileName));
  if (!renamed.ok()) return Err(make_namespace_io_error(batch.root, renamed.error()));
  stage = CommitStage::Committed;
  // A failure here is still reported although the new name is already visible; the stage then says
  // Committed.
  return sync_namespace_directory(batch.root_fs, batch.root);
}

// 23. The staged states go live, every decision participant accepts, and
// the root gets its route table back.
Result<void, StoreError> install_batch_live_states(BatchContext& batch, const StagedDecision& decision) {
  // This loop has no early return, so all stores switch to their new state before an acceptance
  // can fail. It replaces the published snapshots and therefore needs the locks of
  // lock_published_snapshots. Runs outside the decision are switched as well.
  for (ParticipantRun& run : batch.runs) {
    Store& store = *run.store;
    store.active = std::move(run.staged->active);
    store.active_generation = run.staged->staged_generation;
    StoreSnapshotRef replaced = std::exchange(store.published, run.staged->snapshot);
    const SnapshotReferenceRelease release(replaced);
    run.result = run.staged->staged_generation;
  }
  for (ParticipantRun& run : batch.runs) {
    if (!run.entry) continue;
    QE_TRY_VOID(accept_participant_transaction(*run.store->file_system, run.store->path, *run.entry,
                                               run.staged->manifest));
  }
  // The plain table replaces the decision only after the last acceptance. If one fails, the
  // decision stays in the root file, where settle_earlier_decision will find it.
  return commit_root_namespace_file(batch.root_fs, batch.root, encode_route_table(decision.next_routes));
}

// 25. The purges the acceptances left.
Result<void, StoreError> run_pending_purges(BatchContext& batch) {
  for (ParticipantRun& run : batch.runs) {
    Store& store = *run.store;
    const std::string purge_path = join_store_path(store.path, kPurgeIntentFileName);
    auto purge = store.file_system->file_len(purge_path);
    if (!purge.ok()) {
      if (purge.error().kind() == IoErrorKind::NotFound) continue;
      return Err(make_namespace_io_error(purge_path, purge.error()));
    }
    if (!store.wal_writer) return Err(StoreError::unit(StoreError::Variant::ReadOnly));
    const BatchPurgeRunner runner = batch_purge_runner();
    if (runner == nullptr) {
      // The writes are committed but the purge cannot be carried out, so the writers of the whole
      // batch are dropped, not just this store's.
      drop_log_writers(batch);
      return Err(StoreError::purge_recovery("no physical purge is installed"));
    }
    auto purged = runner(store);
    if (!purged.ok()) {
      drop_log_writers(batch);
      // The physical purge reports its own failure as PurgeRecovery
      // already; wrapping it again would print the prefix twice.
      if (purged.error().variant() == StoreError::Variant::PurgeRecovery) return Err(std::move(purged).error());
      return Err(StoreError::purge_recovery(purged.error().message()));
    }
    // The caller gets the purge's value in place of the staged generation.
    run.result = purged.value();
  }
  return Ok{};
}

Result<std::vector<uint64_t>, StoreError> run_locked_batch(BatchContext& batch, const RouteTable& routes) {
  // 9 - 13, 14.
  QE_TRY_VOID(batch.locks.lock_participants(batch.stores, batch.root));
  for (ParticipantRun& run : batch.runs) QE_TRY_VOID(check_locked_participant(batch, run));

  // 15 - 18.
  QE_TRY_VOID(stage_participants(batch));
  auto bound = bind_participants(batch, routes);
  // So far only staged files exist, so discarding them is enough; logs and root file are
  // unchanged.
  if (!bound.ok()) return Err(discard_staged_files(batch, std::move(bound).error()));
  const StagedDecision decision = std::move(bound).value();
  std::vector<uint64_t> results(batch.runs.size());
  // No participant has a record to log, so there is nothing to decide: the root file is not
  // written, and each result is that run's staged generation.
  if (decision.participants.empty()) {
    for (ParticipantRun& run : batch.runs) results[run.request_index] = run.staged->staged_generation;
    return results;
  }

  // 19 - 21. Prepare; any failure until the commit rename rolls back.
  auto encoded = encode_staged_decision(decision);
  if (!encoded.ok()) return Err(discard_staged_files(batch, std::move(encoded).error()));
  const Bytes decision_bytes = std::move(encoded).value();
  auto prepared = prepare_all(batch);
  if (!prepared.ok()) return Err(roll_back(batch, std::move(prepared).error()));
  // These locks are taken before the rename and kept until the installation ends, so the published
  // snapshots cannot be read under the lock between commit and switch.
  auto published = batch.locks.lock_published_snapshots(batch.stores, batch.root);
  if (!published.ok()) return Err(roll_back(batch, std::move(published).error()));

  // 22. Commit.
  CommitStage stage = CommitStage::NotCommitting;
  auto committed = commit_staged_decision(batch, decision_bytes, stage);
  if (!committed.ok()) {
    // Only a failure before the rename was tried is undone. In the other two stages the decision
    // may be on disk, so the writers are dropped and the files are left for it.
    if (stage == CommitStage::NotCommitting) return Err(roll_back(batch, std::move(committed).error()));
    drop_log_writers(batch);
    return Err(std::move(committed).error());
  }

  // 23 - 25.
  auto installed = install_batch_live_states(batch, decision);
  if (!installed.ok()) {
    drop_log_writers(batch);
    return Err(std::move(installed).error());
  }
  // The purges and the closing cleanup run without the install locks. An error from them reaches
  // the caller although the batch itself is committed.
  batch.locks.release_install_locks();
  QE_TRY_VOID(run_pending_purges(batch));

  // 26. A delete may have left a directory to retire.
  if (any_deletes(batch)) {
    QE_TRY_VOID(run_namespace_root_cleanup(batch.root));
    QE_TRY_VOID(check_namespace_root_settled(batch.root));
  }
  for (ParticipantRun& run : batch.runs) results[run.request_index] = run.result;
  return results;
}

}  // namespace

Result<std::vector<uint64_t>, StoreError> run_namespace_batch(std::string_view root,
                                                              std::vector<BatchParticipant> participants,
                                                              SharedStoreLockGuard root_guard) {
  return run_namespace_batch(os_file_system(), root, std::move(participants), std::move(root_guard));
}

Result<std::vector<uint64_t>, StoreError> run_namespace_batch(StoreFileSystem& root_fs, std::string_view root,
                                                              std::vector<BatchParticipant> participants,
                                                              SharedStoreLockGuard root_guard) {
  // 1, 2.
  auto canonical = canonical_path(root);
  if (!canonical.ok()) return Err(make_namespace_io_error(root, canonical.error()));
  BatchContext batch{root_fs, canonical.value(), {}, {}, {}};
  if (participants.size() < kMinParticipants || participants.size() > kMaxParticipants)
    return Err(io_text(batch.root, "namespace batch requires 2..128 participants"));

  // 3. The root's writer lock for the whole batch.
  if (!root_guard) {
    // A caller that already holds the root lock passes its guard in; an empty guard makes the
    // batch take the lock itself.
    QE_TRY(root_guard, lock_root_writer(batch.root));
  }

  for (size_t i = 0; i < participants.size(); ++i) {
    ParticipantRun run;
    run.request_index = i;
    run.request = &participants[i];
    // A bare pointer: the participants vector keeps the store alive until the batch returns.
    run.store = participants[i].store.get();
    batch.runs.push_back(std::move(run));
  }
  // The stores are later locked and staged in this order, whatever order the caller used, and
  // check_participant_directories needs equal names side by side.
  std::stable_sort(batch.runs.begin(), batch.runs.end(),
                   [](const ParticipantRun& a, const ParticipantRun& b) { return a.request->name < b.request->name; });

  // 4 - 8.
  QE_TRY_VOID(run_namespace_root_cleanup(batch.root));
  if (any_deletes(batch)) QE_TRY_VOID(check_namespace_root_settled(batch.root));
  QE_TRY_VOID(settle_earlier_decision(batch));
  QE_TRY(RootNamespaceFile root_file, read_root_namespace_file(batch.root_fs, batch.root));
  // These routes become the next table of the decision unchanged: the batch writes into the stores
  // where they are and moves none.
  const RouteTable routes = routes_in_force(root_file);
  QE_TRY_VOID(check_participant_directories(batch));
  // Refused before anything is staged, since a committed delete without a purge runner would end
  // in run_pending_purges with an error.
  if (any_deletes(batch) && (!purge_obligation_writer_installed() || batch_purge_runner() == nullptr))
    return Err(io_text(batch.root, "namespace deletes need the physical purge"));
  // Filled only now, because check_participant_directories has refused null stores and
  // drop_log_writers uses each pointer without a check.
  for (ParticipantRun& run : batch.runs) batch.stores.push_back(run.store);

  return run_locked_batch(batch, routes);
}

}  // namespace qe
