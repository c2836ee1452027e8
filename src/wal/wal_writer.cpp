/*
 * Turns payloads into sequenced frames, queues them in memory and has one appender at a time write
 * and sync the queue for the others. An append raises the memory reservation, queues its frames
 * under the state mutex, then leads the commit or waits for the leader, and finally sets the
 * reservation to the bytes really retained. Appenders and leader meet in WalState: the queue, the
 * leader flag, the durable sequence and the sticky failure change under its mutex, and
 * group_changed announces progress. File writes and syncs run without that mutex, so new records
 * can queue up meanwhile and share the next write.
 */
#include "wal/wal_writer.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "wal/wal_file_header.h"
#include "wal/wal_frame.h"

namespace qe {

namespace {

// Serves both as the exclusive ceiling for sequences and as the value the pending record count
// saturates to.
constexpr uint64_t kMaxSequence = std::numeric_limits<uint64_t>::max();
// Payloads of 2^32 bytes or more get a record error. The group byte limit is far lower, but it is
// checked afterwards and gives a different error.
constexpr uint64_t kMaxPayload = uint64_t{1} << 32;

// Holds a PoisonableMutex through a unique_lock (so the group condition
// variable can wait on it) and poisons the mutex when an exception unwinds
// out of the critical section.
class StateLock {
 public:
  // The count of exceptions in flight is taken at construction, so a lock made while another
  // exception is already unwinding does not poison the mutex when it ends normally.
  explicit StateLock(PoisonableMutex& m)
      : mutex_(m), lock_(m.raw()), exceptions_(std::uncaught_exceptions()) {}
  // The body runs before lock_ is destroyed, so the mark is set while the mutex is still held and
  // the next holder sees it. After an explicit unlock() no mark is made, because the critical
  // section has already ended.
  ~StateLock() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) mutex_.mark_poisoned();
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  bool poisoned() const { return mutex_.poisoned(); }
  // Condition variable waits need the unique_lock itself; they release the mutex while asleep and
  // hold it again on return.
  std::unique_lock<std::mutex>& lock() { return lock_; }
  void unlock() { lock_.unlock(); }

 private:
  PoisonableMutex& mutex_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

WalWriterError state_poisoned() { return WalWriterError::poisoned("WAL state mutex"); }

WalWriterError failed_with(const WalFailure& failure) { return WalWriterError::failed(failure); }

StoreError writer_error(WalWriterError error) {
  return StoreError::wal_write(std::make_shared<WalWriterError>(std::move(error)));
}

// Pushes an empty group, reusing the spare slice list's storage.
PendingWalGroup& newest_group(WalState& state) {
  // The returned reference points into the pending queue, so it must be fetched again after the
  // mutex has been released: the leader may have popped that group.
  if (state.pending.empty()) push_pending_wal_group(state);
  return state.pending.back();
}

// Drops the newest group again when this call pushed it and put nothing in.
void drop_unused_group(WalState& state, bool pushed) {
  // A group that already holds bytes, such as the one carrying the file header, stays queued. The
  // slice list goes back to the spare slot so that its storage is not lost.
  if (pushed && !state.pending.empty() && state.pending.back().bytes == 0) {
    state.spare_slices = std::move(state.pending.back().slices);
    state.spare_slices.clear();
    state.pending.pop_back();
  }
}

IoError io_other(std::string text) { return IoError::with_text(IoErrorKind::Other, std::move(text)); }

// Installs `failure` as the sticky failure (replacing any earlier one), clears
// the leader role and wakes every waiter.
WalWriterError fail_group(WalWriter& writer, const IoError& error) {
  // Built before the lock is taken, which keeps the allocation out of the critical section. The
  // local pointer also keeps the failure alive for the return value after unlocking.
  auto failure = std::make_shared<const WalFailure>(WalFailure{error.kind(), error.message()});
  {
    // Recording the failure must not depend on the mark: a poisoned mutex
    // still gets the sticky failure so that every later append refuses.
    StateLock lock(writer.state_mutex);
    writer.state.sticky_failure = failure;
    // Giving up the role does not start a new leader among the waiters, because
    // wait_for_durable_wal_sequence tests the sticky failure before it tests the leader flag.
    writer.state.leader = false;
  }
  writer.group_changed.notify_all();
  return failed_with(*failure);
}

}  // namespace

uint64_t wal_group_byte_limit(SyncMode sync) {
  return sync == SyncMode::Full ? kWalGroupBytesFullSync : kWalGroupBytes;
}

std::string join_store_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // For example, "data" and "wal.qe" give "data/wal.qe", "data/" gives the same path, and an empty
  // directory gives plain "wal.qe".
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

WalReadBack wal_read_back_from(LoadedWal loaded) {
  WalReadBack back;
  back.next_sequence = loaded.next_sequence;
  // With records ending at sequence 41 the durable sequence is 41. An empty log whose next
  // sequence is 42 also gives 41, since the earlier records were there once; a next sequence of 1
  // leaves it unset. The last record is read here, before the list is moved out below.
  if (!loaded.records.empty()) {
    back.durable_sequence = loaded.records.back().sequence;
  } else if (loaded.next_sequence > 1) {
    back.durable_sequence = loaded.next_sequence - 1;
  }
  back.records = std::move(loaded.records);
  return back;
}

// The limit and the sync mode are const, so appenders can check frame sizes before taking the
// state mutex.
WalWriter::WalWriter(SyncMode sync_mode, MemoryReservation reserved)
    : reservation(std::move(reserved)), sync(sync_mode), group_byte_limit(wal_group_byte_limit(sync_mode)) {}

void push_pending_wal_group(WalState& state) {
  PendingWalGroup group;
  // Clearing a vector keeps its capacity, so the group starts with the storage of an earlier one.
  // The spare slot is then empty, and further groups allocate their own list until the leader
  // hands one back.
  group.slices = std::move(state.spare_slices);
  group.slices.clear();
  state.spare_slices = {};
  state.pending.push_back(std::move(group));
}

WalWriterError wal_failure_from_io_error(const IoError& error) {
  return WalWriterError::failed(WalFailure{error.kind(), error.message()});
}

// ---- opening ----

Result<WalOpenedLog, WalWriterError> open_new_wal_file(StoreFileSystem& fs,
                                                       std::string_view log_path) {
  auto length = fs.file_len(log_path);
  // A missing file counts as an empty one. Other failures to read the length end the opening,
  // since the file might hold records that a second header would corrupt.
  if (!length.ok()) {
    if (length.error().kind() != IoErrorKind::NotFound)
      return Err(wal_failure_from_io_error(length.error()));
  } else if (length.value() > 0) {
    return Err(WalWriterError::non_empty_wal(length.value()));
  }

  // The base sequence written in the header has to match next_sequence below, as the first record
  // queued takes that number.
  const auto header = encode_wal_file_header(1);
  auto header_bytes = std::make_shared<const Bytes>(header.begin(), header.end());

  auto file = fs.open_append(log_path);
  if (!file.ok()) return Err(wal_failure_from_io_error(file.error()));

  WalOpenedLog opened;
  opened.file = std::move(file).value();
  opened.state.next_sequence = 1;
  // The header counts towards the group's byte limit but is not a record, so records stays 0 and
  // last_sequence unset. The leader refuses such a group; a first record has to end in it before
  // it can be written.
  PendingWalGroup header_group;
  header_group.slices.push_back(WalSlice{std::move(header_bytes), 0, kWalFileHeaderBytes});
  header_group.bytes = kWalFileHeaderBytes;
  opened.state.pending.push_back(std::move(header_group));
  return opened;
}

Result<WalOpenedLog, WalWriterError> reopen_wal_file_for_append(StoreFileSystem& fs,
                                                                std::string_view log_path,
                                                                WalReadBack read_back) {
  // Summed before the file is opened, so an overflow leaves the file untouched. A record whose end
  // lies before its start counts as 0 bytes instead of wrapping round to a huge size.
  uint64_t retained_bytes = 0;
  for (const RetainedWalRecord& record : read_back.records) {
    const uint64_t size = record.end >= record.start ? record.end - record.start : 0;
    if (__builtin_add_overflow(retained_bytes, size, &retained_bytes))
      return Err(WalWriterError::recovered_bytes_overflow());
  }
  auto file = fs.open_append(log_path);
  if (!file.ok()) return Err(wal_failure_from_io_error(file.error()));

  WalOpenedLog opened;
  opened.file = std::move(file).value();
  opened.state.retained.assign(std::make_move_iterator(read_back.records.begin()),
                               std::make_move_iterator(read_back.records.end()));
  opened.state.retained_bytes = retained_bytes;
  opened.state.durable_sequence = read_back.durable_sequence;
  opened.state.next_sequence = read_back.next_sequence;
  return opened;
}

Result<std::unique_ptr<WalWriter>, StoreError> create_wal_writer(
    StoreFileSystem& fs, std::string_view store_directory, std::string_view log_path,
    SyncMode sync, std::shared_ptr<MemoryAccountant> accountant) {
  auto opened = open_new_wal_file(fs, log_path);
  if (!opened.ok()) return Err(writer_error(std::move(opened).error()));
  QE_TRY(auto reservation, MemoryReservation::create(std::move(accountant), MemoryComponent::Wal));

  auto writer = std::make_unique<WalWriter>(sync, std::move(reservation));
  writer->file = std::move(opened.value().file);
  writer->state = std::move(opened.value().state);
  // The directory name is copied because the view may not outlive this call, while the sync runs
  // only after the first group has been written. With SyncMode::None nothing is owed.
  if (sync != SyncMode::None)
    writer->pending_directory_sync = WalDirectorySync{std::string(store_directory), &fs, sync};
  return writer;
}

Result<std::unique_ptr<WalWriter>, StoreError> reopen_wal_writer(
    StoreFileSystem& fs, std::string_view log_path, WalReadBack read_back, SyncMode sync,
    uint64_t absorbed_sequence, std::shared_ptr<MemoryAccountant> accountant) {
  // Copied first, because read_back is moved into the next call and the value is still needed for
  // the mirror.
  const std::optional<uint64_t> durable = read_back.durable_sequence;
  auto opened = reopen_wal_file_for_append(fs, log_path, std::move(read_back));
  if (!opened.ok()) return Err(writer_error(std::move(opened).error()));

  // The writer is built with a zero reservation so that the release below
  // works on the real state; the reservation follows the retained bytes.
  QE_TRY(auto reservation, MemoryReservation::create(accountant, MemoryComponent::Wal));
  auto writer = std::make_unique<WalWriter>(sync, std::move(reservation));
  writer->file = std::move(opened.value().file);
  writer->state = std::move(opened.value().state);
  // The mirror cannot express "none", so it uses 0; record sequences start at 1.
  writer->durable_mirror.store(durable.value_or(0), std::memory_order_release);

  // Releasing before the reservation is sized means the budget is charged only for the records
  // that remain. An absorbed sequence beyond the durable one makes the reopening fail.
  if (absorbed_sequence != 0) {
    auto released = release_retained_wal_records_through(*writer, absorbed_sequence);
    if (!released.ok())
      return Err(StoreError::wal_retire(std::make_shared<WalRetireError>(std::move(released).error())));
  }
  QE_TRY_VOID(sync_wal_reservation(*writer));
  return writer;
}

// ---- appending ----

namespace {

// The records as frames of one buffer, not yet stamped.
WalFrameBuffer frame_records(std::span<const WalPayloadRecord> records) {
  WalFrameBuffer buffer;
  uint64_t total = 0;
  // Reserving the exact total up front avoids regrowing the buffer while payloads are copied.
  // Three payloads of 100 bytes need 300 bytes plus three times the frame overhead.
  for (const WalPayloadRecord& record : records) total += record.payload.size() + kWalFrameOverhead;
  buffer.bytes.reserve(total);
  buffer.frames.reserve(records.size());
  for (const WalPayloadRecord& record : records) {
    // Opening, payload and closing must follow in this order, as the frame's payload is whatever
    // lies between the two calls. The sequence is left out because it is known only under the
    // state mutex.
    open_wal_frame(buffer, record.kind);
    buffer.bytes.insert(buffer.bytes.end(), record.payload.begin(), record.payload.end());
    close_wal_frame(buffer);
  }
  return buffer;
}

}  // namespace

Result<WalEnqueued, WalWriterError> enqueue_wal_group(WalWriter& writer,
                                                      std::span<const WalPayloadRecord> records) {
  // Refused before any copy is made.
  for (const WalPayloadRecord& record : records) {
    // The same limits are checked again in enqueue_wal_frames, which append_wal_frames calls
    // directly; testing here spares copying payloads that would be refused.
    if (record.payload.size() >= kMaxPayload)
      return Err(WalWriterError::record(WalFrameEncodeError(record.payload.size())));
    const uint64_t framed = record.payload.size() + kWalFrameOverhead;
    if (framed > writer.group_byte_limit) return Err(WalWriterError::group_too_large(framed, writer.group_byte_limit));
  }
  return enqueue_wal_frames(writer, frame_records(records));
}

Result<WalEnqueued, WalWriterError> enqueue_wal_frames(WalWriter& writer, WalFrameBuffer frames) {
  const uint64_t limit = writer.group_byte_limit;
  // An empty batch takes no sequence and no leader role, but it still reports a poisoned mutex or
  // an earlier failure instead of succeeding on a dead writer.
  if (frames.frames.empty()) {
    StateLock lock(writer.state_mutex);
    if (lock.poisoned()) return Err(state_poisoned());
    if (writer.state.sticky_failure) return Err(failed_with(*writer.state.sticky_failure));
    return WalEnqueued{writer.state.next_sequence, writer.state.next_sequence, false};
  }

  // Every frame is checked before the lock is taken and before anything is queued, so one
  // oversized frame refuses the whole batch.
  for (const WalFrameBuffer::Frame& frame : frames.frames) {
    if (frame.payload_length >= kMaxPayload)
      return Err(WalWriterError::record(WalFrameEncodeError(frame.payload_length)));
    // Each frame is at most 16 MiB; the count is bounded by memory.
    if (frame.framed_length() > limit) return Err(WalWriterError::group_too_large(frame.framed_length(), limit));
  }

  StateLock lock(writer.state_mutex);
  if (lock.poisoned()) return Err(state_poisoned());
  WalState& state = writer.state;
  if (state.sticky_failure) return Err(failed_with(*state.sticky_failure));

  const uint64_t count = frames.frames.size();
  const uint64_t first = state.next_sequence;
  // The last record may take 2^64 − 2 at most: 2^64 − 1 is never used.
  if (count > kMaxSequence - first) return Err(WalWriterError::sequence_exhausted());

  const bool pushed = state.pending.empty();
  PendingWalGroup* group = &newest_group(state);
  const uint64_t first_framed = frames.frames.front().framed_length();
  // Each frame fits an empty group, so this applies when the group holds only the file header and
  // the first frame does not fit beside it. Splitting that frame would leave a front group in
  // which no frame ends, and the leader rejects a group without a last sequence.
  if (group->records == 0 && group->bytes + first_framed > limit) {
    const uint64_t needed = group->bytes + first_framed;
    drop_unused_group(state, pushed);
    return Err(WalWriterError::group_too_large(needed, limit));
  }

  // Stamping happens under the lock, where the sequences are settled, and before the bytes become
  // a const shared buffer. The frame table is not moved, so its lengths stay usable below.
  for (uint64_t i = 0; i < count; ++i) stamp_wal_frame(frames, frames.frames[i], first + i);
  auto shared = std::make_shared<const Bytes>(std::move(frames.bytes));

  // Take a limit of 1048576, a newest group with records and 1048000 bytes, and new frames of 1000
  // and 300 bytes. The first frame puts 576 bytes in that group, which gets slice 0 to 576. Its
  // other 424 bytes and the second frame go to a new group as one slice, 576 to 1300. Both frames
  // count with the new group, where they end.
  uint64_t x = 0;  // bytes of the buffer placed in groups
  uint64_t r = 0;  // start of the slice not yet handed to a group
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t framed = frames.frames[i].framed_length();
    const uint64_t e = x + framed;
    while (x < e) {
      group = &state.pending.back();
      if (group->bytes < limit) {
        const uint64_t moved = std::min(e - x, limit - group->bytes);
        group->bytes += moved;
        x += moved;
      } else {
        // The test avoids an empty slice when the group was already full before this batch added a
        // byte to it.
        if (r < x) group->slices.push_back(WalSlice{shared, r, x});
        push_pending_wal_group(state);
        r = x;
      }
    }
    group = &state.pending.back();
    group->records += 1;
    group->last_sequence = first + i;
    state.retained_bytes += framed;
    // The retained record shares the batch buffer and marks its own range in it, whichever groups
    // the bytes went to. In the example above the second record covers 1000 to 1300. The buffer
    // therefore lives as long as some record or slice of the batch refers to it.
    state.retained.push_back(RetainedWalRecord{shared, first + i, x - framed, x, frames.frames[i].kind});
  }
  // Neighbouring frames in the same group travel as one slice, so the last run still has to be
  // handed over after the loop.
  if (r < x) state.pending.back().slices.push_back(WalSlice{shared, r, x});

  state.next_sequence = first + count;
  bool must_lead = false;
  // The role is taken under the same lock that queues the records, so two appenders cannot both
  // claim it. A caller told to lead must do so: later appenders see the flag and wait for that
  // work.
  if (!state.leader) {
    state.leader = true;
    must_lead = true;
  }
  return WalEnqueued{first, first + count, must_lead};
}

Result<WalEnqueuedRecord, WalWriterError> enqueue_wal_record(WalWriter& writer, uint16_t kind,
                                                             ByteView payload) {
  if (payload.size() >= kMaxPayload)
    return Err(WalWriterError::record(WalFrameEncodeError(payload.size())));
  const uint64_t framed = payload.size() + kWalFrameOverhead;
  const uint64_t limit = writer.group_byte_limit;
  // Storage is reserved before locking, so other appenders are not held up by it; the frame itself
  // is encoded under the lock, once its sequence is known.
  Bytes buffer;
  buffer.reserve(framed);

  StateLock lock(writer.state_mutex);
  // Everything is checked afresh on each pass, because while the wait has the mutex released the
  // writer may fail, the group may be popped and other appenders may take sequences.
  for (;;) {
    if (lock.poisoned()) return Err(state_poisoned());
    WalState& state = writer.state;
    if (state.sticky_failure) return Err(failed_with(*state.sticky_failure));
    const bool pushed = state.pending.empty();
    PendingWalGroup& group = newest_group(state);
    if (group.bytes + framed > limit) {
      // Waiting helps only if the group holds records, since a leader will then pop it and
      // broadcast. A group with no records, such as one with just the file header, would not be
      // taken away, so the frame is refused at once.
      if (group.records > 0) {
        writer.group_changed.wait(lock.lock());
        continue;
      }
      const uint64_t needed = group.bytes + framed;
      drop_unused_group(state, pushed);
      return Err(WalWriterError::group_too_large(needed, limit));
    }
    // A next sequence of 2^64 − 1 means the range is used up. The group is dropped again if this
    // call pushed it, because the leader rejects an empty group.
    if (state.next_sequence == kMaxSequence) {
      drop_unused_group(state, pushed);
      return Err(WalWriterError::sequence_exhausted());
    }
    const uint64_t sequence = state.next_sequence;
    (void)encode_wal_frame(payload, sequence, kind, buffer);
    // Moving the buffer is fine inside the loop because this pass ends in a return.
    auto shared = std::make_shared<const Bytes>(std::move(buffer));
    state.next_sequence = sequence + 1;
    group.slices.push_back(WalSlice{shared, 0, framed});
    group.bytes += framed;
    group.records += 1;
    group.last_sequence = sequence;
    state.retained_bytes += framed;
    state.retained.push_back(RetainedWalRecord{std::move(shared), sequence, 0, framed, kind});
    bool must_lead = false;
    if (!state.leader) {
      state.leader = true;
      must_lead = true;
    }
    return WalEnqueuedRecord{sequence, must_lead};
  }
}

Result<void, WalWriterError> lead_wal_group_commit(WalWriter& writer) {
  for (;;) {
    PendingWalGroup group;
    {
      StateLock lock(writer.state_mutex);
      if (lock.poisoned()) {
        // Unlocking first lets the woken waiters take the mutex without blocking on this thread.
        lock.unlock();
        writer.group_changed.notify_all();  // waiters see the mark and fail
        return Err(state_poisoned());
      }
      if (writer.state.pending.empty())
        return Err(WalWriterError::poisoned("WAL leader found no pending group"));
      if (!writer.state.pending.front().last_sequence)
        return Err(WalWriterError::poisoned("WAL leader found no pending sequence"));
      // The group leaves the queue before the write begins, so appenders arriving during the slow
      // write and sync fill later groups, which then share one write and sync.
      group = std::move(writer.state.pending.front());
      writer.state.pending.pop_front();
    }
    // Wakes appenders in enqueue_wal_record that wait for room in the newest group.
    writer.group_changed.notify_all();

    // The steps below record an error here instead of returning, so that they all end in the one
    // place that sets the sticky failure and wakes the waiters.
    std::optional<IoError> failure;
    std::vector<ByteView> iov;
    iov.reserve(group.slices.size());
    // The views point into the shared buffers, which the local group keeps alive until the write
    // is over.
    for (const WalSlice& slice : group.slices) {
      if (!slice.bytes || slice.start > slice.end || slice.end > slice.bytes->size()) {
        failure = io_other("invalid WAL pending chunk range");
        break;
      }
      iov.emplace_back(slice.bytes->data() + slice.start, slice.end - slice.start);
    }

    if (!failure) {
      // Held over both write and sync, so replace_wal_writer_log cannot swap the file between the
      // two.
      PoisonGuard file_lock(writer.file_mutex);
      if (file_lock.poisoned() || !writer.file) {
        failure = io_other("WAL file mutex poisoned");
      } else {
        auto written = writer.file->append_vectored(iov);
        if (!written.ok()) {
          failure = std::move(written).error();
        } else {
          auto synced = sync_append_file_with_mode(*writer.file, writer.sync);
          if (!synced.ok()) failure = std::move(synced).error();
        }
      }
    }

    if (!failure) {
      // This must succeed before the durable sequence moves on: synced contents are of no use if
      // the new file's directory entry could be lost. The debt is cleared only on success, and
      // later groups skip the step.
      PoisonGuard dir_lock(writer.directory_mutex);
      if (dir_lock.poisoned()) {
        failure = io_other("WAL directory-sync mutex poisoned");
      } else if (writer.pending_directory_sync) {
        const WalDirectorySync& pending = *writer.pending_directory_sync;
        auto synced = sync_directory_with_mode(*pending.fs, pending.directory, pending.mode);
        if (!synced.ok()) {
          failure = std::move(synced).error();
        } else {
          writer.pending_directory_sync.reset();
        }
      }
    }

    if (failure) {
      {
        // The scope has to close before fail_group runs, as that takes the same non-recursive
        // mutex.
        StateLock lock(writer.state_mutex);
        writer.state.spare_slices = std::move(group.slices);
        writer.state.spare_slices.clear();
      }
      return Err(fail_group(writer, *failure));
    }

    bool more = false;
    {
      StateLock lock(writer.state_mutex);
      if (lock.poisoned()) return Err(state_poisoned());
      WalState& state = writer.state;
      state.spare_slices = std::move(group.slices);
      state.spare_slices.clear();
      // Groups are written in queue order and sequences rise along the queue, so this one number
      // covers all earlier records too. The mirror is stored under the same lock, which keeps the
      // two in step for holders of the mutex.
      state.durable_sequence = *group.last_sequence;
      writer.durable_mirror.store(*group.last_sequence, std::memory_order_release);
      // Testing the queue and giving up the role under one lock closes the gap between them. A
      // record queued earlier is seen here and written by this leader; one queued later finds no
      // leader, and its appender takes over.
      more = !state.pending.empty();
      if (!more) state.leader = false;
    }
    writer.group_changed.notify_all();
    if (!more) return Ok{};
  }
}

Result<void, WalWriterError> wait_for_durable_wal_sequence(WalWriter& writer,
                                                          uint64_t last_sequence) {
  StateLock lock(writer.state_mutex);
  for (;;) {
    if (lock.poisoned()) return Err(state_poisoned());
    WalState& state = writer.state;
    // Tested before the failure, so a record that reached the disk is reported as durable even if
    // a later group has failed since.
    if (state.durable_sequence && *state.durable_sequence >= last_sequence) return Ok{};
    if (state.sticky_failure) return Err(failed_with(*state.sticky_failure));
    if (!state.leader) {
      // Nobody will write the queued records: lead them ourselves.
      state.leader = true;
      // Leading takes the state mutex itself, so it must be released first. Once the queue has
      // been written, the call below checks the result again from the start.
      lock.unlock();
      QE_TRY_VOID(lead_wal_group_commit(writer));
      return wait_for_durable_wal_sequence(writer, last_sequence);
    }
    writer.group_changed.wait(lock.lock());
  }
}

Result<void, StoreError> sync_wal_reservation(WalWriter& writer) {
  // The snapshot is a copy and the state mutex is free again on return, so the reservation mutex
  // is not nested inside it.
  auto snapshot = lock_wal_state(writer);
  if (!snapshot.ok()) return Err(writer_error(std::move(snapshot).error()));
  std::lock_guard guard(writer.reservation_mutex);
  return writer.reservation.resize(snapshot.value().retained_bytes);
}

namespace {

// Raises the reservation to the retained bytes plus the new frames before
// anything is queued: a refusal leaves the log untouched.
Result<void, StoreError> reserve_for_append(WalWriter& writer, uint64_t framed_bytes) {
  auto snapshot = lock_wal_state(writer);
  if (!snapshot.ok()) return Err(writer_error(std::move(snapshot).error()));
  // With 3000 bytes retained and 500 to be added, the reservation is resized to 3500 ahead of the
  // append. A sum beyond 64 bits is reported as an exceeded budget.
  uint64_t target = 0;
  if (__builtin_add_overflow(snapshot.value().retained_bytes, framed_bytes, &target))
    return Err(StoreError::budget_exceeded(memory_component_name(MemoryComponent::Wal),
                                           kUnlimitedBudget, kUnlimitedBudget));
  std::lock_guard guard(writer.reservation_mutex);
  return writer.reservation.resize(target);
}

// Makes the queued records durable: the leader writes the groups; an appender
// queued behind a running leader waits for its last record.
std::optional<StoreError> commit_queued(WalWriter& writer, bool must_lead,
                                        std::optional<uint64_t> last_sequence) {
  // A leader need not wait for its own records, because leading succeeds only once the queue is
  // empty. An empty batch neither leads nor has a last sequence, so it falls through.
  if (must_lead) {
    auto led = lead_wal_group_commit(writer);
    if (!led.ok()) return writer_error(std::move(led).error());
  } else if (last_sequence) {
    auto waited = wait_for_durable_wal_sequence(writer, *last_sequence);
    if (!waited.ok()) return writer_error(std::move(waited).error());
  }
  return std::nullopt;
}

// Brings the reservation back to the retained bytes whatever happened, then
// reports the first error.
Result<void, StoreError> finish_append(WalWriter& writer, std::optional<StoreError> error) {
  // Runs after failures as well: a refused append must give back the bytes reserved for it, and
  // records that were queued stay charged even if their write failed. The append's own error wins
  // over one from resizing.
  auto resized = sync_wal_reservation(writer);
  if (error) return Err(std::move(*error));
  return resized;
}

StoreError wal_budget_overflow() {
  return StoreError::budget_exceeded(memory_component_name(MemoryComponent::Wal), kUnlimitedBudget,
                                     kUnlimitedBudget);
}

}  // namespace

namespace {

// The rest of an append once its frames are queued (or refused): durable,
// and the reservation back to the retained bytes.
Result<WalAppendRange, StoreError> commit_enqueued(WalWriter& writer, Result<WalEnqueued, WalWriterError> enqueued) {
  std::optional<StoreError> error;
  WalAppendRange range;
  if (!enqueued.ok()) {
    error = writer_error(std::move(enqueued).error());
  } else {
    const WalEnqueued& e = enqueued.value();
    range = {e.first, e.end};
    std::optional<uint64_t> last;
    // The end is exclusive: a range of 7 to 10 waits for sequence 9. An empty range leaves nothing
    // to wait for.
    if (e.end > e.first) last = e.end - 1;
    error = commit_queued(writer, e.must_lead, last);
  }
  QE_TRY_VOID(finish_append(writer, std::move(error)));
  return range;
}

}  // namespace

Result<WalAppendRange, StoreError> append_wal_batch(WalWriter& writer,
                                                    std::span<const WalPayloadRecord> records) {
  uint64_t framed = 0;
  for (const WalPayloadRecord& record : records) {
    if (__builtin_add_overflow(framed, record.payload.size() + kWalFrameOverhead, &framed))
      return Err(wal_budget_overflow());
  }
  // Reserving comes before queuing, because a queued record cannot be taken back if the budget
  // then refuses it.
  QE_TRY_VOID(reserve_for_append(writer, framed));
  return commit_enqueued(writer, enqueue_wal_group(writer, records));
}

Result<WalAppendRange, StoreError> append_wal_frames(WalWriter& writer, WalFrameBuffer frames) {
  uint64_t framed = 0;
  // Lengths are summed while the frame table is still here; the buffer is moved away in the last
  // line.
  for (const WalFrameBuffer::Frame& frame : frames.frames) {
    if (__builtin_add_overflow(framed, frame.framed_length(), &framed)) return Err(wal_budget_overflow());
  }
  QE_TRY_VOID(reserve_for_append(writer, framed));
  return commit_enqueued(writer, enqueue_wal_frames(writer, std::move(frames)));
}

Result<uint64_t, StoreError> append_wal_delete_record(WalWriter& writer, ByteView payload) {
  QE_TRY_VOID(reserve_for_append(writer, payload.size() + kWalFrameOverhead));

  std::optional<StoreError> error;
  uint64_t sequence = 0;
  // Unlike the batch appends, this path keeps its frame whole in one group, so it may block until
  // the leader makes room.
  auto enqueued = enqueue_wal_record(writer, kWalKindDelete, payload);
  if (!enqueued.ok()) {
    error = writer_error(std::move(enqueued).error());
  } else {
    sequence = enqueued.value().sequence;
    error = commit_queued(writer, enqueued.value().must_lead, sequence);
  }
  QE_TRY_VOID(finish_append(writer, std::move(error)));
  return sequence;
}

// ---- state ----

Result<WalStateSnapshot, WalWriterError> lock_wal_state(WalWriter& writer) {
  StateLock lock(writer.state_mutex);
  if (lock.poisoned()) return Err(state_poisoned());
  const WalState& state = writer.state;
  WalStateSnapshot snapshot;
  if (!state.retained.empty()) snapshot.last_retained_sequence = state.retained.back().sequence;
  snapshot.durable_sequence = state.durable_sequence;
  for (const PendingWalGroup& group : state.pending) {
    // On overflow the builtin stores the wrapped sum, which is then replaced by the maximum.
    if (__builtin_add_overflow(snapshot.pending_records, group.records, &snapshot.pending_records))
      snapshot.pending_records = kMaxSequence;
  }
  snapshot.pending_groups = state.pending.size();
  snapshot.retained_records = state.retained.size();
  snapshot.retained_bytes = state.retained_bytes;
  return snapshot;
}

Result<void, WalWriterError> check_wal_writer_not_failed(WalWriter& writer) {
  StateLock lock(writer.state_mutex);
  if (lock.poisoned()) return Err(state_poisoned());
  if (writer.state.sticky_failure) return Err(failed_with(*writer.state.sticky_failure));
  return Ok{};
}

Result<std::vector<RetainedWalRecord>, WalWriterError> collect_retained_wal_records(
    WalWriter& writer, uint64_t from, uint64_t limit) {
  StateLock lock(writer.state_mutex);
  if (lock.poisoned()) return Err(state_poisoned());
  std::vector<RetainedWalRecord> out;
  for (const RetainedWalRecord& record : writer.state.retained) {
    // With sequences 5 to 9 retained, from 7 and a limit of 2 give 7 and 8. A limit of 0 gives an
    // empty list.
    if (out.size() >= limit) break;
    if (record.sequence < from) continue;
    out.push_back(record);
  }
  return out;
}

namespace {

// The checks of a release, under the state mutex.
Result<void, WalRetireError> check_release(const StateLock& lock, const WalState& state,
                                           uint64_t through) {
  if (lock.poisoned()) return Err(WalRetireError::writer(state_poisoned()));
  // Records not yet on disk must stay in the ring. With no durable sequence at all, even a release
  // through 0 is refused.
  if (!state.durable_sequence || *state.durable_sequence < through)
    return Err(WalRetireError::beyond_durable(through, state.durable_sequence));
  return Ok{};
}

}  // namespace

Result<WalReleaseOutcome, WalRetireError> release_retained_wal_records_through(WalWriter& writer,
                                                                               uint64_t through) {
  // The first pass only counts, so that the list can be sized with the mutex free. Appends in
  // between cannot raise the count, as their sequences lie beyond the durable one.
  uint64_t count = 0;
  {
    StateLock lock(writer.state_mutex);
    QE_TRY_VOID(check_release(lock, writer.state, through));
    for (const RetainedWalRecord& record : writer.state.retained) {
      if (record.sequence > through) break;
      ++count;
    }
  }
  std::vector<RetainedWalRecord> popped;
  popped.reserve(count);

  WalReleaseOutcome outcome;
  {
    StateLock lock(writer.state_mutex);
    // Checked again because the mutex was free in between and the state may have been poisoned or
    // replaced.
    QE_TRY_VOID(check_release(lock, writer.state, through));
    WalState& state = writer.state;
    // With 5, 6, 7 and 8 retained and 7 durable, a release through 6 pops 5 and 6 and leaves two.
    // The reservation is not touched here; reopen_wal_writer resizes it afterwards.
    while (!state.retained.empty() && state.retained.front().sequence <= through) {
      RetainedWalRecord& record = state.retained.front();
      const uint64_t size = record.end >= record.start ? record.end - record.start : 0;
      // Clamped at 0, so the unsigned total cannot wrap round.
      state.retained_bytes = state.retained_bytes >= size ? state.retained_bytes - size : 0;
      outcome.released_bytes += size;
      popped.push_back(std::move(record));
      state.retained.pop_front();
    }
    outcome.durable_sequence = *state.durable_sequence;
    outcome.through = through;
    outcome.released_records = popped.size();
    outcome.remaining_records = state.retained.size();
    outcome.retained_bytes = state.retained_bytes;
  }
  popped.clear();  // buffers are freed outside the lock
  return outcome;
}

void poison_wal_writer(WalWriter& writer, const IoError& error) {
  {
    StateLock lock(writer.state_mutex);
    // The first failure is kept here, whereas fail_group overwrites it. The leader flag is left
    // alone, as a running leader still holds the role.
    if (!writer.state.sticky_failure)
      writer.state.sticky_failure =
          std::make_shared<const WalFailure>(WalFailure{error.kind(), error.message()});
  }
  writer.group_changed.notify_all();
}

Result<void, WalWriterError> replace_wal_writer_log(WalWriter& writer, WalOpenedLog opened) {
  // No append runs (the caller holds the store's "WAL writer" lock), so the
  // file and the state are swapped one lock at a time.
  std::unique_ptr<AppendFile> old_file;
  WalState old_state;
  {
    PoisonGuard file_lock(writer.file_mutex);
    old_file = std::exchange(writer.file, std::move(opened.file));
  }
  {
    StateLock lock(writer.state_mutex);
    if (lock.poisoned()) return Err(state_poisoned());
    old_state = std::exchange(writer.state, std::move(opened.state));
    // Taken from the new state, so the mirror can fall as well as rise and becomes 0 if the new
    // log has no durable record.
    writer.durable_mirror.store(writer.state.durable_sequence.value_or(0),
                                std::memory_order_release);
  }
  writer.group_changed.notify_all();
  return Ok{};  // the old file and buffers go here, outside the locks
}

}  // namespace qe
