// WalWriter: appends framed records to "wal.qe" and makes them durable by
// group commit.
//
// An append encodes all of its frames into one shared buffer and spreads them
// over a queue of pending groups of bounded size (1 MiB, or 16 MiB with full
// sync). The appender that finds nobody leading becomes the leader and writes
// group after group, each with one vectored append followed by one sync,
// publishing the durable sequence after each. An appender that queued behind a
// running leader waits until its last record is durable (or the writer has
// failed) before it returns, so an acknowledged append is always on disk.
//
// Every appended record that no seal has absorbed yet stays in the retained
// ring (charged to the store's "wal" memory component), so snapshots and the
// log rewrites can see the log's tail without reading the file.
//
// A failed group poisons the writer for good: every later append fails with
// the same failure until the writer is replaced (a log rewrite, or reopening
// the store).
//
// Locks: the writer's own mutexes are taken one at a time, never nested:
// "WAL state mutex", then (leader only) "WAL file mutex", then "WAL
// directory-sync mutex", then the state mutex again. The memory accountant is
// only called outside all three.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "segment/file_system.h"
#include "sys/bytes.h"
#include "sys/io_error.h"
#include "sys/memory.h"
#include "sys/poisonable_mutex.h"
#include "sys/result.h"
#include "sys/store_error.h"
#include "wal/retained_record.h"
#include "wal/wal_errors.h"
#include "wal/wal_frame.h"
#include "wal/wal_payload.h"
#include "wal/wal_read.h"

namespace qe {

inline constexpr std::string_view kWalFileName = "wal.qe";
inline constexpr std::string_view kWalTempFileName = ".wal.qe.purge.tmp";

// Group byte limits: a group costs one write and one sync.
inline constexpr uint64_t kWalGroupBytes = uint64_t{1} << 20;
inline constexpr uint64_t kWalGroupBytesFullSync = uint64_t{16} << 20;

[[nodiscard]] uint64_t wal_group_byte_limit(SyncMode sync);

// `directory` joined with `name` by one "/" (none added when the directory is
// empty or already ends in "/").
[[nodiscard]] std::string join_store_path(std::string_view directory, std::string_view name);

// One byte range of a shared append buffer.
struct WalSlice {
  std::shared_ptr<const Bytes> bytes;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Bytes waiting for one vectored write and one sync. A frame may begin in one
// group and end in the next; it counts, and becomes durable, with the group in
// which it ends.
struct PendingWalGroup {
  std::optional<uint64_t> last_sequence;  // of the last frame ending here
  std::vector<WalSlice> slices;
  uint64_t bytes = 0;    // never above the group byte limit
  uint64_t records = 0;  // frames ending here
};

// The directory sync a new log still owes: the directory entry of "wal.qe"
// becomes durable once, after the first group.
struct WalDirectorySync {
  std::string directory;
  StoreFileSystem* fs = nullptr;
  SyncMode mode = SyncMode::Barrier;
};

// Everything guarded by the "WAL state mutex".
struct WalState {
  std::optional<uint64_t> durable_sequence;
  std::deque<RetainedWalRecord> retained;  // in sequence order
  std::deque<PendingWalGroup> pending;     // oldest first
  std::vector<WalSlice> spare_slices;      // recycled for the next new group
  uint64_t next_sequence = 1;
  uint64_t retained_bytes = 0;  // sum of the retained frames' sizes
  std::shared_ptr<const WalFailure> sticky_failure;
  bool leader = false;
};

// The part of a writer that opening the log builds: the append file and the
// state over it. A log rewrite swaps it into the running writer whole.
struct WalOpenedLog {
  std::unique_ptr<AppendFile> file;
  WalState state;
};

// What the store read back from "wal.qe" at open.
struct WalReadBack {
  std::vector<RetainedWalRecord> records;
  std::optional<uint64_t> durable_sequence;
  uint64_t next_sequence = 1;
};

// Derives the read-back state from a loaded log: every accepted record is on
// disk, so the durable sequence is the last sequence before the next one
// (none when the log is empty and starts at sequence 1 or below).
[[nodiscard]] WalReadBack wal_read_back_from(LoadedWal loaded);

class WalWriter {
 public:
  WalWriter(SyncMode sync, MemoryReservation reservation);
  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;

  // Equals the retained bytes after every append and release. The reservation
  // mutex keeps the resizes of overlapping appenders apart.
  std::mutex reservation_mutex;
  MemoryReservation reservation;

  PoisonableMutex file_mutex;  // "WAL file mutex"
  std::unique_ptr<AppendFile> file;

  PoisonableMutex directory_mutex;  // "WAL directory-sync mutex"
  std::optional<WalDirectorySync> pending_directory_sync;

  PoisonableMutex state_mutex;  // "WAL state mutex"
  WalState state;
  // Broadcast when a group is popped, completes or fails, and on poisoning.
  std::condition_variable group_changed;

  const SyncMode sync;
  const uint64_t group_byte_limit;
  // The durable sequence (0 while none), stored with release ordering after
  // each successful group.
  std::atomic<uint64_t> durable_mirror{0};
};

// ---- opening ----

// For a missing or empty "wal.qe" at `log_path`: the header (base sequence 1)
// waits in the first pending group and reaches the file with the first
// records. Unless `sync` is None, the store directory is synced once after the
// first group. `fs` must outlive the writer.
[[nodiscard]] Result<std::unique_ptr<WalWriter>, StoreError> create_wal_writer(
    StoreFileSystem& fs, std::string_view store_directory, std::string_view log_path,
    SyncMode sync, std::shared_ptr<MemoryAccountant> accountant);

// Over a log the store has just read; releases the records through
// `absorbed_sequence` (when it is not 0).
[[nodiscard]] Result<std::unique_ptr<WalWriter>, StoreError> reopen_wal_writer(
    StoreFileSystem& fs, std::string_view log_path, WalReadBack read_back, SyncMode sync,
    uint64_t absorbed_sequence, std::shared_ptr<MemoryAccountant> accountant);

// The state parts of the two cases. A new log fails with NonEmptyWal when the
// file already has bytes.
[[nodiscard]] Result<WalOpenedLog, WalWriterError> open_new_wal_file(StoreFileSystem& fs,
                                                                     std::string_view log_path);
[[nodiscard]] Result<WalOpenedLog, WalWriterError> reopen_wal_file_for_append(
    StoreFileSystem& fs, std::string_view log_path, WalReadBack read_back);

// ---- appending ----

struct WalAppendRange {
  uint64_t first = 0;
  uint64_t end = 0;  // one past the last record
  friend bool operator==(const WalAppendRange&, const WalAppendRange&) = default;
};

// Appends the records with consecutive sequences and returns once they are
// durable. Zero records return (next, next) and write nothing.
[[nodiscard]] Result<WalAppendRange, StoreError> append_wal_batch(
    WalWriter& writer, std::span<const WalPayloadRecord> records);
// The same for frames laid out in one buffer (their payloads written in
// place, the headers and checksums filled as they are queued).
[[nodiscard]] Result<WalAppendRange, StoreError> append_wal_frames(WalWriter& writer, WalFrameBuffer frames);
// One kind-2 record; returns its sequence.
[[nodiscard]] Result<uint64_t, StoreError> append_wal_delete_record(WalWriter& writer,
                                                                    ByteView payload);

struct WalEnqueued {
  uint64_t first = 0;
  uint64_t end = 0;
  bool must_lead = false;
};

// Queues the records' frames (spread over groups) and pushes them onto the
// retained ring; answers whether the caller took the leader role.
[[nodiscard]] Result<WalEnqueued, WalWriterError> enqueue_wal_group(
    WalWriter& writer, std::span<const WalPayloadRecord> records);

[[nodiscard]] Result<WalEnqueued, WalWriterError> enqueue_wal_frames(WalWriter& writer, WalFrameBuffer frames);

struct WalEnqueuedRecord {
  uint64_t sequence = 0;
  bool must_lead = false;
};
// Queues one frame, never split between groups; waits for room while the
// newest group holds records and the frame does not fit.
[[nodiscard]] Result<WalEnqueuedRecord, WalWriterError> enqueue_wal_record(WalWriter& writer,
                                                                           uint16_t kind,
                                                                           ByteView payload);

// Writes and syncs pending groups until the queue is empty or a group fails.
[[nodiscard]] Result<void, WalWriterError> lead_wal_group_commit(WalWriter& writer);

// Waits until `last_sequence` is durable; fails with the sticky failure. Takes
// the leader role when nobody leads and the sequence is still queued.
[[nodiscard]] Result<void, WalWriterError> wait_for_durable_wal_sequence(WalWriter& writer,
                                                                        uint64_t last_sequence);

// ---- state ----

struct WalStateSnapshot {
  std::optional<uint64_t> last_retained_sequence;
  std::optional<uint64_t> durable_sequence;
  uint64_t pending_records = 0;  // saturating sum over the pending groups
  uint64_t pending_groups = 0;
  uint64_t retained_records = 0;
  uint64_t retained_bytes = 0;
};

[[nodiscard]] Result<WalStateSnapshot, WalWriterError> lock_wal_state(WalWriter& writer);

// The sticky failure of a writer whose group failed (what every later append
// returns), else success.
[[nodiscard]] Result<void, WalWriterError> check_wal_writer_not_failed(WalWriter& writer);

// References (not copies) of the retained records with sequence ≥ `from`,
// oldest first, at most `limit`.
[[nodiscard]] Result<std::vector<RetainedWalRecord>, WalWriterError> collect_retained_wal_records(
    WalWriter& writer, uint64_t from, uint64_t limit);

struct WalReleaseOutcome {
  uint64_t durable_sequence = 0;
  uint64_t through = 0;
  uint64_t released_records = 0;
  uint64_t released_bytes = 0;
  uint64_t remaining_records = 0;
  uint64_t retained_bytes = 0;
};

// Drops the retained records with sequence ≤ `through`; refuses a sequence
// past the durable one. The ring is unchanged on failure.
[[nodiscard]] Result<WalReleaseOutcome, WalRetireError> release_retained_wal_records_through(
    WalWriter& writer, uint64_t through);

// Installs a sticky failure (when none is set yet) and wakes every waiter.
void poison_wal_writer(WalWriter& writer, const IoError& error);

[[nodiscard]] WalWriterError wal_failure_from_io_error(const IoError& error);

// Appends an empty group to the pending queue (state mutex held by caller).
void push_pending_wal_group(WalState& state);

// Swaps a freshly opened log into the writer: file, retained ring, sequences;
// pending groups, sticky failure and leader role are cleared. Only while no
// append runs (the caller holds the store's "WAL writer" lock).
[[nodiscard]] Result<void, WalWriterError> replace_wal_writer_log(WalWriter& writer,
                                                                  WalOpenedLog opened);

// Resizes the "wal" reservation to the retained bytes.
[[nodiscard]] Result<void, StoreError> sync_wal_reservation(WalWriter& writer);

}  // namespace qe
