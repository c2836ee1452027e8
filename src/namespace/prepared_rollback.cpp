/*
 * Undoes prepared work one participant at a time: cut the log back, put a new writer over it, then
 * delete the files the batch produced. The log comes first, so a stop in between leaves leftover
 * files beside a log that is already cut. If one participant fails, the writers of the whole group
 * are dropped, including those already rolled back.
 */
#include "namespace/prepared_rollback.h"

#include "namespace/namespace_record.h"
#include "namespace/prepared_range.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

// Absence counts as success, so a rollback also covers files that were not written yet or that an
// earlier attempt removed.
Result<void, StoreError> remove_if_present(StoreFileSystem& fs, const std::string& path) {
  auto removed = fs.remove_file(path);
  if (!removed.ok() && removed.error().kind() != IoErrorKind::NotFound)
    return Err(make_namespace_io_error(path, removed.error()));
  return Ok{};
}

Result<void, StoreError> roll_back_one(const PreparedParticipantRollback& participant) {
  Store& store = *participant.store;
  // Without a writer the rollback fails before it touches any file.
  if (!store.wal_writer) return Err(StoreError::unit(StoreError::Variant::ReadOnly));
  StoreFileSystem& fs = *store.file_system;
  const std::string wal_path = join_store_path(store.path, kWalFileName);

  auto truncated = fs.truncate_file(wal_path, participant.wal_length);
  // A missing log is accepted only when the earlier length was 0; if it was 4096, the same error
  // means that committed bytes are gone.
  if (!truncated.ok() && !(participant.wal_length == 0 && truncated.error().kind() == IoErrorKind::NotFound))
    return Err(make_namespace_io_error(kWalFileName, truncated.error()));
  if (truncated.ok()) {
    auto synced = fs.sync_file(wal_path, true);
    if (!synced.ok()) return Err(make_namespace_io_error(kWalFileName, synced.error()));
  }

  // A log that was empty before the batch starts again from its header.
  std::unique_ptr<WalWriter> writer;
  if (participant.wal_length == 0) {
    QE_TRY(writer, create_wal_writer(fs, store.path, wal_path, store.file_sync, store.accountant));
  } else {
    // The log is scanned again after the cut, so the new writer continues from what the file now
    // holds and not from the old writer's state.
    QE_TRY(LoadedWal log, read_clean_store_log(fs, store.path));
    QE_TRY(writer, reopen_wal_writer(fs, wal_path, wal_read_back_from(std::move(log)), store.file_sync,
                                     participant.absorbed_sequence, store.accountant));
  }
  // Swapped in only once the new writer exists; on an earlier failure the old one stays until the
  // caller resets it.
  store.wal_writer = std::move(writer);
  return remove_prepared_participant_files(store, participant.prepared_ids, participant.staged_manifest_name);
}

}  // namespace

Result<void, StoreError> remove_prepared_participant_files(Store& store, const std::vector<SegmentId>& prepared_ids,
                                                           const std::optional<std::string>& staged_manifest_name) {
  StoreFileSystem& fs = *store.file_system;
  for (const SegmentId& id : prepared_ids)
    QE_TRY_VOID(remove_if_present(fs, join_store_path(store.path, format_segment_file_name(id))));
  if (staged_manifest_name) QE_TRY_VOID(remove_if_present(fs, join_store_path(store.path, *staged_manifest_name)));
  return sync_namespace_directory(fs, store.path);
}

Result<void, StoreError> roll_back_prepared_participants(std::span<const PreparedParticipantRollback> participants) {
  for (const PreparedParticipantRollback& participant : participants) {
    auto rolled = roll_back_one(participant);
    if (rolled.ok()) continue;
    // Covers participants before and after the failed one, since the later ones still have the
    // batch's records in their logs.
    for (const PreparedParticipantRollback& other : participants) other.store->wal_writer.reset();
    return rolled;
  }
  return Ok{};
}

}  // namespace qe
