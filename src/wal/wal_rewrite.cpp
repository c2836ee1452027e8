/*
 * Swaps the whole log file for a newly built one, and trims or copies the records that the writer
 * retains in memory. A rewrite prepares the new log under a temporary name, and what is read back
 * from that file becomes the state of the reopened writer, so memory follows the disk. Retiring
 * the log is a rewrite without records; it is refused while records are still retained, so the
 * release has to come first. The snapshot copy changes nothing and only succeeds when the retained
 * tail is durable and without holes.
 */
#include "wal/wal_rewrite.h"

#include <limits>
#include <memory>
#include <utility>

#include "wal/wal_errors.h"
#include "wal/wal_image.h"
#include "wal/wal_read.h"
#include "wal/wal_recovery.h"

namespace qe {

namespace {

// This sequence has no successor, so code that needs `absorbed` + 1 tests for it first. It also
// serves as the open upper bound when the tail is collected.
constexpr uint64_t kMaxSequence = std::numeric_limits<uint64_t>::max();

StoreError write_error(WalWriterError error) {
  return StoreError::wal_write(std::make_shared<WalWriterError>(std::move(error)));
}

StoreError retire_error(WalRetireError error) {
  return StoreError::wal_retire(std::make_shared<WalRetireError>(std::move(error)));
}

}  // namespace

Result<void, StoreError> rewrite_wal_file(WalWriter& writer, StoreFileSystem& fs,
                                          std::string_view store_directory, SyncMode file_sync,
                                          SyncMode directory_sync, uint64_t base_sequence,
                                          std::span<const WalPayloadRecord> records) {
  const std::string log_path = join_store_path(store_directory, kWalFileName);
  const std::string temp_path = join_store_path(store_directory, kWalTempFileName);

  const std::vector<WalPayloadRecord> owned(records.begin(), records.end());
  auto image = encode_wal_file_image(base_sequence, owned);
  // Nothing has been written yet, so this failure returns directly and needs no cleanup.
  if (!image.ok()) return Err(write_error(std::move(image).error()));

  // Until the rename the old log stays in force; a failure removes the
  // temporary file so that a disk that ran full gets its space back.
  auto abandon = [&](StoreError error) {
    (void)fs.remove_file(temp_path);
    // The result of the removal is dropped so that the caller sees the failure that led here.
    return Err(std::move(error));
  };
  auto written = fs.write_file(temp_path, image.value());
  if (!written.ok()) return abandon(make_store_io_error_for_path(temp_path, written.error()));
  // The sync must come before the rename; otherwise a crash could leave the log's name on a file
  // whose bytes never reached the disk.
  auto synced = sync_file_with_mode(fs, temp_path, file_sync);
  if (!synced.ok()) return abandon(make_store_io_error_for_path(temp_path, synced.error()));

  // Read back what reached the file: the records the writer will retain are
  // the ones on disk, and a damaged write never replaces the log.
  auto loaded = read_and_scan_wal_file(fs, temp_path);
  if (!loaded.ok()) return abandon(StoreError::wal(std::make_shared<WalReadError>(std::move(loaded).error())));
  const WalScanStatus& status = loaded.value().status;
  // A scan that stops early still counts as a successful load, so the end has to be tested
  // separately from the read error.
  if (status.end != WalScanEnd::Clean) {
    // Stays in place for an end that is neither an invalid header with details nor a stop.
    WalRecoveryError error = WalRecoveryError::missing();
    if (status.end == WalScanEnd::InvalidHeader && status.header_error) {
      error = WalRecoveryError::header(*status.header_error);
    } else if (status.is_stop()) {
      error = WalRecoveryError::stopped(status.end, *status.stop());
    }
    return abandon(StoreError::wal_recovery(std::make_shared<WalRecoveryError>(std::move(error))));
  }

  // This is the point of no return: up to here a failure goes through `abandon`, while later ones
  // return directly because the temporary name is gone.
  auto renamed = fs.rename(temp_path, log_path);
  if (!renamed.ok()) return abandon(make_store_io_error_for_path(log_path, renamed.error()));

  // `status` refers into `loaded`, which is moved from here, so neither may be used below.
  auto reopened =
      reopen_wal_file_for_append(fs, log_path, wal_read_back_from(std::move(loaded).value()));
  if (!reopened.ok()) {
    const WalWriterError& cause = reopened.error();
    // The writer still carries the state of the replaced file and must not go on with it. The
    // message is built from `cause` before the error behind it is moved out.
    poison_wal_writer(writer, IoError::with_text(
                                  IoErrorKind::Other,
                                  "wal.qe was replaced but its writer did not reopen: " + cause.message()));
    return Err(write_error(std::move(reopened).error()));
  }
  auto replaced = replace_wal_writer_log(writer, std::move(reopened).value());
  if (!replaced.ok()) return Err(write_error(std::move(replaced).error()));

  QE_TRY_VOID(sync_wal_reservation(writer));

  // Makes the rename itself durable. If this fails the caller gets an error although the writer
  // already works on the new log.
  auto dir_synced = sync_directory_with_mode(fs, store_directory, directory_sync);
  if (!dir_synced.ok())
    return Err(make_store_io_error_for_path(store_directory, dir_synced.error()));
  return Ok{};
}

Result<void, StoreError> retire_absorbed_wal_prefix(WalWriter& writer, StoreFileSystem& fs,
                                                    std::string_view store_directory,
                                                    SyncMode file_sync, SyncMode directory_sync,
                                                    uint64_t absorbed) {
  auto state = lock_wal_state(writer);
  if (!state.ok()) return Err(write_error(std::move(state).error()));
  // A retained record would vanish from the log with the empty rewrite, so a single one is enough
  // to refuse.
  if (state.value().last_retained_sequence)
    return Err(retire_error(
        WalRetireError::beyond_durable(*state.value().last_retained_sequence, absorbed)));
  // `absorbed` + 1 would wrap to 0 here. Otherwise, with `absorbed` = 41, the empty log starts at
  // base sequence 42.
  if (absorbed == kMaxSequence) return Err(write_error(WalWriterError::sequence_exhausted()));
  return rewrite_wal_file(writer, fs, store_directory, file_sync, directory_sync, absorbed + 1, {});
}

Result<void, StoreError> release_retained_wal_records(WalWriter& writer, uint64_t absorbed) {
  auto released = release_retained_wal_records_through(writer, absorbed);
  if (!released.ok()) return Err(retire_error(std::move(released).error()));
  // The records are dropped first, because the new size is the byte count that the release reports
  // as left; the mutex covers only the resize.
  std::lock_guard guard(writer.reservation_mutex);
  return writer.reservation.resize(released.value().retained_bytes);
}

Result<std::vector<RetainedWalRecord>, StoreError> collect_wal_tail_for_snapshot(
    WalWriter& writer, uint64_t absorbed) {
  auto state = lock_wal_state(writer);
  if (!state.ok()) return Err(write_error(std::move(state).error()));
  // A missing sequence counts as 0. An empty ring therefore passes the durability test, while
  // retained records with nothing durable yet, such as 0 < 5, are refused.
  const uint64_t last = state.value().last_retained_sequence.value_or(0);
  const uint64_t durable = state.value().durable_sequence.value_or(0);
  // Records queued in a group (a header-only group of a new log holds none)
  // or popped by a leader whose sync has not returned are not on disk yet.
  if (state.value().pending_records > 0 || durable < last)
    return Err(StoreError::snapshot_pin("the WAL holds records whose flush has not returned"));
  if (absorbed == kMaxSequence)
    return Err(StoreError::snapshot_pin("the absorbed WAL prefix has no successor sequence"));

  auto collected = collect_retained_wal_records(writer, absorbed + 1, kMaxSequence);
  if (!collected.ok()) return Err(write_error(std::move(collected).error()));
  std::vector<RetainedWalRecord> tail = std::move(collected).value();

  // An empty tail is right only if `absorbed` already reaches the newest record. With `absorbed` =
  // 10 and `last` = 13 the tail must be 11, 12, 13; a tail of 11, 13 passes this line but fails in
  // the loop, where 12 is expected at index 1.
  bool continues = tail.empty() ? absorbed >= last : tail.back().sequence == last;
  for (size_t i = 0; continues && i < tail.size(); ++i) {
    if (tail[i].sequence != absorbed + 1 + i) continues = false;
  }
  if (!continues) {
    tail.clear();
    return Err(
        StoreError::snapshot_pin("the retained WAL tail does not continue the absorbed prefix"));
  }
  return tail;
}

}  // namespace qe
