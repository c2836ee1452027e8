/*
 * Copies an open store into a new directory, holding the store's locks just long enough to capture
 * what to copy. export_store_snapshot checks the target, takes the capture, writes it into a
 * hidden directory beside the target and renames that into place. The capture pins the published
 * snapshot, so its segments stay readable during the slow copy, and the snapshot's close_cancel
 * flag is polled between writes so that a closing store can stop it. Once the temporary directory
 * exists, a failure to write or publish leads to its removal before the error is returned.
 */
#include "store/store_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "manifest/manifest.h"
#include "manifest/manifest_codec.h"
#include "manifest/manifest_error.h"
#include "manifest/manifest_file.h"
#include "sys/segment_id.h"
#include "segment/segment_reader.h"
#include "store/reopen_required.h"
#include "store/snapshot_mapping.h"
#include "store/store.h"
#include "sys/io_error.h"
#include "wal/wal_errors.h"
#include "wal/wal_file_header.h"
#include "wal/wal_payload.h"
#include "wal/wal_rewrite.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

namespace stdfs = std::filesystem;
using Reason = StoreError::SnapshotTargetReason;

constexpr std::string_view kPurgeIntentName = "purge.qe";
constexpr uint64_t kCopyChunkBytes = 8388608;  // 8 MiB between cancellation checks

// Shared by the whole process, so two exports to one target that read the same clock value still
// get different temporary names.
std::atomic<uint64_t> export_counter{0};

StoreError io_error(std::string_view path, const IoError& error) { return StoreError::io(std::string(path), error); }

StoreError io_from_code(std::string_view path, const std::error_code& code) {
  return io_error(path, IoError::from_errno(code.value()));
}

Result<void, StoreError> check_cancel(const StoreSnapshot& snapshot) {
  if (snapshot.close_cancel.load(std::memory_order_acquire))
    return Err(StoreError::unit(StoreError::Variant::ReadCancelled));
  return Ok{};
}

// Whether `path` lies at or under `base`, comparing whole components.
bool starts_with_components(const stdfs::path& path, const stdfs::path& base) {
  // With base /data/store, the path /data/store/copy matches and so does the base itself, but
  // /data/store2 does not, although its text begins with the same characters.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Creates `path`, appends the chunks `fill` produces, syncs fully, closes.
template <class Fill>
Result<void, StoreError> write_new_file(StoreFileSystem& fs, const std::string& path, Fill&& fill) {
  auto opened = fs.open_append(path);
  if (!opened.ok()) return Err(io_error(path, opened.error()));
  std::unique_ptr<AppendFile> file = std::move(opened).value();
  // A failure here returns before the sync and leaves the partial file behind; the export removes
  // it together with the temporary directory.
  QE_TRY_VOID(fill(*file));
  auto synced = file->sync(true);
  if (!synced.ok()) return Err(io_error(path, synced.error()));
  return Ok{};
}

std::string temporary_directory_path(const ResolvedSnapshotTarget& target) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const uint64_t counter = export_counter.fetch_add(1, std::memory_order_relaxed);
  // Target copy, process 42, time 1000 and counter 0 give .copy.snapshot-42-1000-0.tmp. A clock
  // before the epoch counts as 0, and the process id and counter still tell names apart.
  const std::string name = "." + target.final_name + ".snapshot-" + std::to_string(::getpid()) + "-" +
                           std::to_string(nanos > 0 ? static_cast<uint64_t>(nanos) : 0) + "-" +
                           std::to_string(counter) + ".tmp";
  // Lying in the target's own parent keeps the final rename within one directory; a rename cannot
  // move a directory across file systems.
  return join_store_path(target.canonical_parent, name);
}

}  // namespace

// A moved-from capture has a null gate, so destroying it wakes nobody; the same holds after an
// explicit release.
SnapshotExportCapture::~SnapshotExportCapture() { release(); }

void SnapshotExportCapture::release() {
  // The reference goes before the notification, so that a woken waiter finds this reader already
  // gone.
  snapshot.reset();
  other_epoch_segments.clear();
  // The mutex is taken and dropped with nothing inside to close the gap in which a waiter has
  // tested its condition but is not yet asleep; a notification falling into that gap would be
  // lost.
  if (readers_gate) {
    { std::lock_guard<std::mutex> lock(readers_gate->mutex); }
    readers_gate->readers_changed.notify_all();
  }
  readers_gate.reset();
  records.clear();
}

Result<ResolvedSnapshotTarget, StoreError> resolve_snapshot_target(StoreFileSystem& fs, std::string_view store_path,
                                                                   std::string_view target) {
  const std::string given(target);
  // A trailing separator ("copy/") still names "copy"; only the root is kept.
  std::string_view named = target;
  while (named.size() > 1 && named.back() == '/') named.remove_suffix(1);
  const stdfs::path target_path{std::string(named)};
  const stdfs::path last = target_path.filename();
  // "." and ".." name a directory by its relation to another, not a new entry.
  if (last.empty() || last == "." || last == "..")
    return Err(StoreError::snapshot_target(given, Reason::NoFinalName));

  stdfs::path parent = target_path.parent_path();
  // A bare name such as copy has an empty parent, which canonical cannot resolve; it means the
  // current directory.
  if (parent.empty()) parent = ".";
  std::error_code code;
  // The parent alone is resolved, because canonical fails on a path that does not exist and the
  // last component usually does not yet.
  const stdfs::path canonical_parent = stdfs::canonical(parent, code);
  if (code) {
    if (code == std::errc::no_such_file_or_directory)
      return Err(StoreError::snapshot_target(given, Reason::ParentMissing));
    return Err(io_from_code(parent.string(), code));
  }
  // The store path is resolved through its links as well, so the containment check compares real
  // locations; otherwise a parent that links into the store would pass it.
  const stdfs::path canonical_store = stdfs::canonical(stdfs::path(std::string(store_path)), code);
  if (code) return Err(io_from_code(store_path, code));

  ResolvedSnapshotTarget resolved;
  resolved.canonical_parent = canonical_parent.string();
  resolved.final_name = last.string();
  resolved.final_path = (canonical_parent / last).string();
  if (starts_with_components(stdfs::path(resolved.final_path), canonical_store))
    return Err(StoreError::snapshot_target(given, Reason::InsideStore));

  struct stat info {};
  // lstat does not follow a link in the last component, so a symbolic link is refused as not a
  // directory even when it leads to an empty one.
  if (::lstat(resolved.final_path.c_str(), &info) != 0) {
    if (errno == ENOENT) return resolved;
    return Err(io_error(resolved.final_path, IoError::from_errno(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return Err(StoreError::snapshot_target(given, Reason::NotADirectory));
  auto entries = fs.list_directory(resolved.final_path);
  if (!entries.ok()) return Err(io_error(resolved.final_path, entries.error()));
  if (!entries.value().empty()) return Err(StoreError::snapshot_target(given, Reason::NotEmpty));
  // Tells publish_snapshot_directory to remove the empty directory before the rename.
  resolved.exists = true;
  return resolved;
}

Result<std::optional<Bytes>, StoreError> check_committed_manifest_matches_snapshot(
    const Store& store, const StoreSnapshot& snapshot, std::vector<SegmentMeta>* other_epochs) {
  const std::string path = join_store_path(store.path, kManifestFileName);
  auto read = store.file_system->read_file(path);
  if (!read.ok()) {
    if (read.error().kind() != IoErrorKind::NotFound) return Err(io_error(path, read.error()));
    // Segments or a non-zero absorbed sequence mean that rows have left the log tail, and without
    // a manifest the copy could not account for them.
    const bool has_segments = snapshot.segments && !snapshot.segments->segments.empty();
    if (has_segments || snapshot.absorbed_seq != 0)
      return Err(StoreError::snapshot_pin("the published snapshot has no committed manifest"));
    return std::optional<Bytes>();
  }
  Bytes bytes = std::move(read).value();
  auto decoded = decode_manifest_payload(path, ByteView(bytes.data(), bytes.size()));
  if (!decoded.ok()) return Err(StoreError::manifest(decoded.error()));
  const Manifest& manifest = decoded.value();

  std::vector<SegmentId> listed, mapped;
  if (snapshot.segments)
    for (const auto& segment : snapshot.segments->segments) mapped.push_back(segment->meta.id);
  std::vector<SegmentMeta> unmapped;
  for (const SegmentMeta& meta : manifest.segments) {
    // Without an alias every entry counts as the snapshot's own. With one, an entry that has no
    // epoch or another epoch is set aside, but only if the snapshot does not map it: a mapped one
    // must stay in the comparison, or mapped would hold an id that listed lacks.
    const bool of_alias = !snapshot.epoch_alias || (meta.epoch_id && *meta.epoch_id == snapshot.epoch_alias->embedding);
    const bool in_snapshot = std::find(mapped.begin(), mapped.end(), meta.id) != mapped.end();
    if (!of_alias && !in_snapshot) {
      unmapped.push_back(meta);
      continue;
    }
    listed.push_back(meta.id);
  }
  auto by_bytes = [](const SegmentId& a, const SegmentId& b) { return a.bytes < b.bytes; };
  // The manifest and the snapshot may order their segments differently, so both lists are sorted:
  // B, A against A, B is a match. An id listed twice but mapped once still counts as a difference.
  std::sort(listed.begin(), listed.end(), by_bytes);
  std::sort(mapped.begin(), mapped.end(), by_bytes);
  if (manifest.generation != snapshot.generation || manifest.absorbed_seq != snapshot.absorbed_seq ||
      listed != mapped)
    return Err(StoreError::snapshot_pin("the committed manifest does not describe the published snapshot"));
  if (other_epochs != nullptr) *other_epochs = std::move(unmapped);
  return std::optional<Bytes>(std::move(bytes));
}

Result<SnapshotExportCapture, StoreError> capture_store_snapshot(Store& store) {
  // The locks are taken in the order state, WAL writer, active segment, published snapshot. The
  // first three stay held until the log tail is collected, so that generation, snapshot, manifest
  // and records describe the same moment.
  PoisonGuard state(store.state_mutex);
  if (state.poisoned()) return Err(StoreError::synchronization("state"));
  if (store.state_value == StoreState::Closing) return Err(StoreError::closing());
  if (store.state_value == StoreState::Closed) return Err(StoreError::closed());
  PoisonGuard wal(store.wal_mutex);
  if (wal.poisoned()) return Err(StoreError::synchronization("WAL writer"));
  if (!store.wal_writer) return Err(StoreError::unit(StoreError::Variant::ReadOnly));
  // A store waiting for a reopen, or a log writer whose group failed, has
  // records memory does not hold: the copy would lack them. The refusal is
  // the one every write gives.
  QE_TRY_VOID(check_store_not_reopen_required(store));
  if (auto usable = check_wal_writer_not_failed(*store.wal_writer); !usable.ok())
    return Err(StoreError::wal_write(std::make_shared<WalWriterError>(std::move(usable).error())));
  PoisonGuard active(store.active_mutex);
  if (active.poisoned()) return Err(StoreError::synchronization("active segment"));
  if (!store.active) return Err(StoreError::closed());

  SnapshotExportCapture capture;
  capture.generation = store.active_generation;

  const std::string intent = join_store_path(store.path, kPurgeIntentName);
  // Asking for the length serves as a test for existence. Success means a purge is pending, and
  // NotFound alone lets the capture go on; any other error leaves the question open and is
  // returned.
  auto purge = store.file_system->file_len(intent);
  if (purge.ok()) return Err(StoreError::unit(StoreError::Variant::SnapshotPurgePending));
  if (purge.error().kind() != IoErrorKind::NotFound) return Err(io_error(intent, purge.error()));

  {
    // The read side is held just while the reference is copied; after that the reference itself
    // keeps the snapshot pinned.
    std::shared_lock<std::shared_mutex> published(store.published_mutex.raw());
    if (store.published_mutex.poisoned()) return Err(StoreError::synchronization("published snapshot"));
    if (!store.published) return Err(StoreError::closed());
    capture.snapshot = store.published;
  }
  std::vector<SegmentMeta> other_epochs;
  QE_TRY(capture.manifest_bytes, check_committed_manifest_matches_snapshot(store, *capture.snapshot, &other_epochs));
  // Mapped while the locks hold the manifest still: a later drop of their
  // epoch may remove the files, but not what the mappings show.
  for (SegmentMeta& meta : other_epochs) {
    const std::string path = join_store_path(store.path, format_segment_file_name(meta.id));
    auto opened = store.file_system->open_read(path);
    if (!opened.ok()) return Err(io_error(path, opened.error()));
    auto mapped = map_segment_file(std::move(opened).value(), path);
    if (!mapped.ok()) return Err(StoreError::segment(mapped.error()));
    capture.other_epoch_segments.emplace_back(std::move(meta), std::move(mapped).value());
  }
  // Starts from the captured snapshot's absorbed sequence, the same one the manifest was checked
  // against, so segments and records meet without a gap or an overlap.
  QE_TRY(capture.records, collect_wal_tail_for_snapshot(*store.wal_writer, capture.snapshot->absorbed_seq));
  // Transaction-bound records are completed by their namespace's commit,
  // which the copy does not have: a copy holding them would open without
  // those writes, so it is refused until a seal has absorbed them.
  for (const RetainedWalRecord& record : capture.records) {
    if (record.kind == kWalKindTransactionBound)
      return Err(StoreError::snapshot_pin(
          "the WAL tail holds namespace transaction records that a copy cannot replay on its own; seal the "
          "store before taking a snapshot"));
  }
  const uint64_t absorbed = capture.snapshot->absorbed_seq;
  // An absorbed sequence of 41 gives a base of 42. At the largest 64-bit value the addition would
  // wrap to 0, so the value is kept as it is.
  capture.log_base = absorbed == UINT64_MAX ? absorbed : absorbed + 1;
  // From here on the copy needs nothing but the capture, so the locks are released before the long
  // writes, in the reverse of the order they were taken.
  active.unlock();
  wal.unlock();
  state.unlock();
  // The capture needs a gate reference of its own, because release drops the snapshot first and
  // notifies through the gate afterwards.
  capture.readers_gate = capture.snapshot->readers_gate;
  return capture;
}

Result<void, StoreError> write_snapshot_log(StoreFileSystem& fs, std::string_view path,
                                            const SnapshotExportCapture& capture) {
  const std::string file_path(path);
  const StoreSnapshot& snapshot = *capture.snapshot;
  return write_new_file(fs, file_path, [&](AppendFile& file) -> Result<void, StoreError> {
    const auto header = encode_wal_file_header(capture.log_base);
    QE_TRY_VOID(check_cancel(snapshot));
    auto written = file.write_all(ByteView(header.data(), header.size()));
    if (!written.ok()) return Err(io_error(file_path, written.error()));
    for (const RetainedWalRecord& record : capture.records) {
      QE_TRY_VOID(check_cancel(snapshot));
      const uint64_t available = record.bytes ? record.bytes->size() : 0;
      // start and end bound a half-open range in the record's buffer: 10 and 25 append 15 bytes
      // and need a buffer of at least 25. A start beyond the end has to be caught here, since the
      // unsigned subtraction below would wrap to a huge length.
      if (record.start > record.end || record.end > available)
        return Err(StoreError::wal_record(record.sequence,
                                          VisibleWalError::invalid_range(record.start, record.end, available)));
      auto appended = file.write_all(ByteView(record.bytes->data() + record.start, record.end - record.start));
      if (!appended.ok()) return Err(io_error(file_path, appended.error()));
    }
    return Ok{};
  });
}

Result<void, StoreError> write_snapshot_directory(StoreFileSystem& fs, std::string_view directory,
                                                  const SnapshotExportCapture& capture) {
  const StoreSnapshot& snapshot = *capture.snapshot;
  auto copy_segment = [&](const SegmentMeta& meta, ByteView mapped) -> Result<void, StoreError> {
    // Checked before the file is created: the manifest is copied byte for byte, so a segment of
    // another length would contradict it in the copy.
    if (mapped.size() != meta.file_size)
      return Err(StoreError::snapshot_pin("a pinned segment mapping differs from its manifest length"));
    const std::string path = join_store_path(directory, format_segment_file_name(meta.id));
    return write_new_file(fs, path, [&](AppendFile& file) -> Result<void, StoreError> {
      // A mapping of 20 MiB is written as 8, 8 and 4 MiB, with a look at the cancel flag before
      // each piece. The offset stays below the size inside the loop, so the remaining length
      // cannot wrap.
      for (uint64_t offset = 0; offset < mapped.size(); offset += kCopyChunkBytes) {
        QE_TRY_VOID(check_cancel(snapshot));
        const uint64_t length = std::min<uint64_t>(kCopyChunkBytes, mapped.size() - offset);
        auto written = file.write_all(ByteView(mapped.data() + offset, length));
        if (!written.ok()) return Err(io_error(path, written.error()));
      }
      return Ok{};
    });
  };
  if (snapshot.segments)
    for (const auto& segment : snapshot.segments->segments)
      QE_TRY_VOID(copy_segment(segment->meta, segment->bytes()));
  for (const auto& [meta, mapping] : capture.other_epoch_segments) QE_TRY_VOID(copy_segment(meta, mapping.bytes()));
  QE_TRY_VOID(write_snapshot_log(fs, join_store_path(directory, kWalFileName), capture));
  // Without captured bytes the copy gets a log and no manifest, which is the state the source was
  // in.
  if (capture.manifest_bytes) {
    const std::string path = join_store_path(directory, kManifestFileName);
    const Bytes& bytes = *capture.manifest_bytes;
    QE_TRY_VOID(write_new_file(fs, path, [&](AppendFile& file) -> Result<void, StoreError> {
      QE_TRY_VOID(check_cancel(snapshot));
      auto written = file.write_all(ByteView(bytes.data(), bytes.size()));
      if (!written.ok()) return Err(io_error(path, written.error()));
      return Ok{};
    }));
  }
  // Syncing the files secures their contents, syncing the directory their names. Both come before
  // the rename, or a crash could leave the final name on a directory that lacks some of its files.
  auto synced = fs.sync_directory(directory, true);
  if (!synced.ok()) return Err(io_error(directory, synced.error()));
  return Ok{};
}

Result<void, StoreError> publish_snapshot_directory(const ResolvedSnapshotTarget& target, StoreFileSystem& fs,
                                                    std::string_view temporary_directory) {
  // A stop between this removal and the rename leaves no target at all, rather than a partial one.
  if (target.exists) {
    auto removed = fs.remove_directory(target.final_path);
    if (!removed.ok()) return Err(io_error(target.final_path, removed.error()));
  }
  auto renamed = fs.rename(temporary_directory, target.final_path);
  if (!renamed.ok()) return Err(io_error(target.final_path, renamed.error()));
  // The rename changes an entry of the parent, so the parent is what must be synced. If this
  // fails, the error is returned although the copy already stands under its final name.
  auto synced = fs.sync_directory(target.canonical_parent, true);
  if (!synced.ok()) return Err(io_error(target.canonical_parent, synced.error()));
  return Ok{};
}

void remove_snapshot_directory(StoreFileSystem& fs, std::string_view temporary_directory) {
  // Entries go to remove_file just as they are listed, so list_directory has to yield complete
  // paths. One level is enough, because the export creates no subdirectories.
  auto entries = fs.list_directory(temporary_directory);
  if (entries.ok())
    for (const std::string& entry : entries.value()) (void)fs.remove_file(entry);
  (void)fs.remove_directory(temporary_directory);
}

Result<uint64_t, StoreError> export_store_snapshot(Store& store, std::string_view target) {
  // The target is checked before the capture, so an unusable one is refused without taking the
  // store's locks.
  QE_TRY(ResolvedSnapshotTarget resolved, resolve_snapshot_target(*store.file_system, store.path, target));
  QE_TRY(SnapshotExportCapture capture, capture_store_snapshot(store));
  StoreFileSystem& fs = *store.file_system;
  const std::string temporary = temporary_directory_path(resolved);
  auto created = fs.create_directory(temporary);
  if (!created.ok()) return Err(io_error(temporary, created.error()));
  auto written = write_snapshot_directory(fs, temporary, capture);
  // Publishing is tried only after a complete write, and both steps share the cleanup below. If
  // just the parent sync failed, the temporary name is already gone and the cleanup finds nothing
  // to remove.
  if (written.ok()) written = publish_snapshot_directory(resolved, fs, temporary);
  if (!written.ok()) {
    remove_snapshot_directory(fs, temporary);
    return Err(std::move(written).error());
  }
  const uint64_t generation = capture.generation;
  capture.release();
  return generation;
}

}  // namespace qe
