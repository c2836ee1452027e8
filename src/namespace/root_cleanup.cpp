/*
 * Removes leftover files under a namespace root in a way that can be resumed after a stop. With
 * the root's readers lock held exclusively, a run either reloads a recorded intent or plans afresh
 * and records one, then replans each entry and deletes only what still matches. The intent is
 * removed after all entries succeed, so a failure in between leaves it for the next run to pick
 * up. Directory locks taken during planning are kept in the run until it ends.
 */
#include "namespace/root_cleanup.h"

#include <vector>

#include "namespace/cleanup_intent.h"
#include "namespace/cleanup_plan.h"
#include "namespace/namespace_files.h"
#include "namespace/namespace_name.h"
#include "namespace/namespace_record.h"
#include "namespace/root_locks.h"
#include "segment/file_system.h"
#include "store/store_locks.h"
#include "sys/checksum.h"
#include "sys/file_status.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

// Both lock files of a directory, exclusively; none when either is busy.
struct DirectoryGuards {
  // Held as a pair for the whole run; destroying the struct releases both.
  SharedStoreLockGuard readers;
  SharedStoreLockGuard writer;
};

Result<std::optional<DirectoryGuards>, StoreError> try_lock_directory(std::string_view directory) {
  DirectoryGuards guards;
  // A busy lock arrives as an empty guard, not an error. Returning early after the second attempt
  // also drops the readers guard already taken.
  QE_TRY(guards.readers,
         convert_exclusive_try_lock(try_lock_store_file_exclusive(directory, StoreLockKind::Readers)));
  if (!guards.readers) return std::optional<DirectoryGuards>{};
  QE_TRY(guards.writer, convert_exclusive_try_lock(try_lock_store_file_exclusive(directory, StoreLockKind::Writer)));
  if (!guards.writer) return std::optional<DirectoryGuards>{};
  return std::optional<DirectoryGuards>(std::move(guards));
}

// The children of a transaction directory that are directories must all be
// unused; their guards only live while the transaction directory is planned.
Result<std::optional<std::vector<SharedStoreLockGuard>>, StoreError> try_lock_transaction_children(
    StoreFileSystem& fs, const std::string& directory) {
  auto children = list_entry_names(fs, directory);
  if (!children.ok()) return Err(make_namespace_io_error(directory, children.error()));
  std::vector<SharedStoreLockGuard> guards;
  for (const std::string& child : children.value()) {
    const std::string path = join_store_path(directory, child);
    auto status = status_of_entry(path);
    if (!status.ok()) return Err(make_namespace_io_error(path, status.error()));
    if (status.value().type != FileType::Directory) continue;
    QE_TRY(SharedStoreLockGuard guard,
           convert_exclusive_try_lock(try_lock_store_file_exclusive(path, StoreLockKind::Readers)));
    // One busy child is enough to give up, and the guards collected so far are released on return.
    if (!guard) return std::optional<std::vector<SharedStoreLockGuard>>{};
    guards.push_back(std::move(guard));
  }
  return std::optional<std::vector<SharedStoreLockGuard>>(std::move(guards));
}

// The two lists do not line up by index: the root entry "." adds no guard, because the caller
// already holds the root's readers lock.
struct PlannedRun {
  std::vector<CleanupEntry> entries;
  std::vector<DirectoryGuards> guards;
};

// Busy directories, native graph directories and those with nothing to delete are left out, so one
// open store does not stop the cleanup of others.
Result<PlannedRun, StoreError> plan_fresh_run(StoreFileSystem& fs, std::string_view root,
                                              const ResolvedRootRoutes& resolved) {
  PlannedRun run;
  QE_TRY(std::vector<std::string> candidates, gather_cleanup_candidates(fs, root));
  for (const std::string& dir : candidates) {
    if (dir == ".") {
      QE_TRY(CleanupEntry entry, plan_namespace_root_cleanup(fs, root, dir, resolved));
      if (!entry.files.empty()) run.entries.push_back(std::move(entry));
      continue;
    }
    const std::string directory = cleanup_directory_path(root, dir);
    auto native = reject_native_graph_directory(fs, directory);
    if (!native.ok()) {
      // This one error kind means the directory is not ours to clean and is skipped; other
      // failures end the planning.
      if (native.error().variant() == StoreError::Variant::NativeGraphDirectory) continue;
      return Err(std::move(native).error());
    }
    std::optional<std::vector<SharedStoreLockGuard>> children;
    // Applies to direct children of the root alone: a path such as "batch/part" contains a slash
    // and is locked just by itself below.
    if (dir.find('/') == std::string::npos && names_transaction_directory(dir)) {
      QE_TRY(children, try_lock_transaction_children(fs, directory));
      if (!children) continue;
    }
    QE_TRY(std::optional<DirectoryGuards> guards, try_lock_directory(directory));
    if (!guards) continue;
    // Planned after the locks are held, so the file list and digests describe a directory that no
    // other lock holder is using.
    QE_TRY(CleanupEntry entry, plan_namespace_root_cleanup(fs, root, dir, resolved));
    if (entry.files.empty()) continue;
    run.entries.push_back(std::move(entry));
    run.guards.push_back(std::move(*guards));
  }
  return run;
}

// Writing a temporary, renaming it and syncing the root means a reader finds either the full
// record or none. It must finish before the first deletion, as a resumed run knows only what is
// recorded.
Result<void, StoreError> write_intent(StoreFileSystem& fs, std::string_view root,
                                      const std::vector<CleanupEntry>& entries) {
  const std::string path = join_store_path(root, kCleanupIntentFileName);
  const Bytes record = encode_cleanup_intent(entries);
  // Checked before anything is written, so an oversized plan leaves the root unchanged.
  if (record.size() > kNamespaceRecordMaxBytes)
    return Err(make_namespace_io_error_with_message(path, "cleanup intent too large"));
  const std::string temp = join_store_path(root, kCleanupIntentTempFileName);
  QE_TRY_VOID(write_file_and_sync(fs, temp, record));
  auto renamed = fs.rename(temp, path);
  if (!renamed.ok()) return Err(make_namespace_io_error(path, renamed.error()));
  return sync_namespace_directory(fs, root);
}

// A record that does not decode fails the run; it is not replaced by a fresh plan.
Result<PlannedRun, StoreError> resume_recorded_run(StoreFileSystem& fs, std::string_view root, const Bytes& file) {
  const std::string path = join_store_path(root, kCleanupIntentFileName);
  QE_TRY(Bytes payload, decode_namespace_record(path, file));
  PlannedRun run;
  QE_TRY(run.entries, parse_cleanup_intent(path, payload));
  // The earlier run may have stopped between the rename and the directory sync, so the record is
  // made durable again before any deletion relies on it.
  auto synced = fs.sync_file(path, true);
  if (!synced.ok()) return Err(make_namespace_io_error(path, synced.error()));
  QE_TRY_VOID(sync_namespace_directory(fs, root));
  for (const CleanupEntry& entry : run.entries) {
    if (entry.dir == ".") continue;
    const std::string directory = cleanup_directory_path(root, entry.dir);
    QE_TRY(std::optional<DirectoryGuards> guards, try_lock_directory(directory));
    // Unlike a fresh plan, a recorded one cannot skip a busy directory: its intent would then be
    // removed with work still undone.
    if (!guards) return Err(StoreError::store_busy(directory));
    run.guards.push_back(std::move(*guards));
  }
  return run;
}

// Deletes exactly the recorded files that are still the recorded ones.
Result<void, StoreError> execute_entry(StoreFileSystem& fs, std::string_view root, const CleanupEntry& entry,
                                       const ResolvedRootRoutes& resolved) {
  const std::string directory = cleanup_directory_path(root, entry.dir);
  QE_TRY(CleanupEntry fresh, plan_namespace_root_cleanup(fs, root, entry.dir, resolved));
  // Device and inode show that the path still leads to the same directory and not to a new one
  // under the old name. A changed retire flag means its reachability differs from when the plan
  // was recorded.
  if (fresh.device != entry.device || fresh.inode != entry.inode || fresh.retire != entry.retire)
    return Err(make_namespace_io_error_with_message(directory, "cleanup identity/reachability changed"));

  // The marker and its directory entry are synced before any file goes, so a run stopped halfway
  // leaves the directory already marked as retired.
  if (entry.retire) {
    const std::string marker = join_store_path(directory, kRetiredMarkerFileName);
    // A marker torn by a run stopped while writing it counts as missing.
    QE_TRY(std::optional<Bytes> present, read_namespace_record_file(fs, marker));
    // A readable marker from an earlier run is kept and just synced again, since that run may have
    // stopped before its own sync.
    if (present && decode_namespace_record(marker, *present).ok()) {
      auto synced = fs.sync_file(marker, true);
      if (!synced.ok()) return Err(make_namespace_io_error(marker, synced.error()));
    } else {
      const ByteView payload(reinterpret_cast<const uint8_t*>(entry.dir.data()), entry.dir.size());
      QE_TRY_VOID(write_file_and_sync(fs, marker, encode_namespace_record(payload)));
    }
    QE_TRY_VOID(sync_namespace_directory(fs, directory));
  }

  for (const auto& [name, digest] : entry.files) {
    const std::string path = join_store_path(directory, name);
    QE_TRY(std::optional<Bytes> bytes, read_cleanup_candidate_file(fs, path));
    // Already gone, as happens when a resumed run repeats an entry that was partly done.
    if (!bytes) continue;
    auto planned = fresh.files.find(name);
    // Three things must agree: the file is in the new plan, the new plan has the recorded digest,
    // and the bytes just read hash to it. A file rewritten since recording fails the run and is
    // not deleted.
    if (planned == fresh.files.end() || planned->second != digest || xxh3_64(*bytes) != digest)
      return Err(make_namespace_io_error_with_message(path, "cleanup file identity/reachability changed"));
    auto removed = fs.remove_file(path);
    if (!removed.ok()) return Err(make_namespace_io_error(path, removed.error()));
  }
  return sync_namespace_directory(fs, directory);
}

}  // namespace

Result<void, StoreError> run_namespace_root_cleanup(std::string_view root) {
  return run_namespace_root_cleanup(os_file_system(), root);
}

Result<void, StoreError> run_namespace_root_cleanup(StoreFileSystem& fs, std::string_view root) {
  const std::string intent_path = join_store_path(root, kCleanupIntentFileName);

  // 1. Only while no store under the root is open anywhere.
  QE_TRY(SharedStoreLockGuard readers,
         convert_exclusive_try_lock(try_lock_store_file_exclusive(root, StoreLockKind::Readers)));
  // A busy root is fine when no work is pending, and cleanup is simply put off. With an intent on
  // disk the caller gets a busy error, since a started cleanup has yet to finish.
  if (!readers) {
    auto pending = fs.file_len(intent_path);
    if (pending.ok()) return Err(StoreError::store_busy(std::string(root)));
    if (pending.error().kind() != IoErrorKind::NotFound)
      return Err(make_namespace_io_error(intent_path, pending.error()));
    return Ok{};
  }

  // 2 to 5. A recorded run is resumed; otherwise a fresh one is planned.
  QE_TRY(ResolvedRootRoutes resolved, resolve_pending_cleanup_participant(fs, root));
  QE_TRY(std::optional<Bytes> recorded, read_namespace_record_file(fs, intent_path));
  PlannedRun run;
  if (recorded) {
    QE_TRY(run, resume_recorded_run(fs, root, *recorded));
  } else {
    QE_TRY(run, plan_fresh_run(fs, root, resolved));
    // Nothing to delete means no intent is written and the root stays as it was.
    if (run.entries.empty()) return Ok{};
    QE_TRY_VOID(write_intent(fs, root, run.entries));
  }

  // 6. Execute against a fresh view of the root.
  QE_TRY(ResolvedRootRoutes fresh, resolve_pending_cleanup_participant(fs, root));
  for (const CleanupEntry& entry : run.entries) QE_TRY_VOID(execute_entry(fs, root, entry, fresh));

  // 7. The intent goes last.
  auto removed = fs.remove_file(intent_path);
  // Removing it earlier would lose the list of files still to delete if the run stopped.
  if (!removed.ok()) return Err(make_namespace_io_error(intent_path, removed.error()));
  return sync_namespace_directory(fs, root);
}

// Plans as a fresh run does but takes no directory locks and deletes nothing itself. It reports
// the first directory due for retirement that still has files.
Result<void, StoreError> check_namespace_root_settled(std::string_view root) {
  StoreFileSystem& fs = os_file_system();
  QE_TRY(ResolvedRootRoutes resolved, resolve_pending_cleanup_participant(fs, root));
  QE_TRY(std::vector<std::string> candidates, gather_cleanup_candidates(fs, root));
  for (const std::string& dir : candidates) {
    QE_TRY(CleanupEntry entry, plan_namespace_root_cleanup(fs, root, dir, resolved));
    // Both conditions count: leftover files in a directory that stays in use, or a retired one
    // already emptied, do not make the root unsettled.
    if (entry.retire && !entry.files.empty()) return Err(StoreError::store_busy(cleanup_directory_path(root, dir)));
  }
  return Ok{};
}

}  // namespace qe
