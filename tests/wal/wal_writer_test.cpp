#include <gtest/gtest.h>
#include <xxhash.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "support/recording_file_system.h"
#include "wal/wal_image.h"
#include "wal/wal_read.h"
#include "wal/wal_scan.h"
#include "wal/wal_writer.h"
#include "wal_test_support.h"

namespace qe {
namespace {

using wal_test::ControlledFileSystem;
using wal_test::patterned_payload;
using wal_test::payload_records;
using wal_test::ScratchDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::shared_ptr<MemoryAccountant> unlimited() {
  return MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
}

uint64_t wal_bytes_charged(const MemoryAccountant& accountant) {
  return accountant.read_counters().value().component_bytes[static_cast<size_t>(MemoryComponent::Wal)];
}

std::vector<FsEvent> writes_and_syncs(const RecordingFileSystem& fs) {
  std::vector<FsEvent> out;
  for (const FsEvent& e : fs.events()) {
    if (e.op == FsOp::AppendVectored || e.op == FsOp::AppendSync || e.op == FsOp::SyncDirectory ||
        e.op == FsOp::AppendWrite)
      out.push_back(e);
  }
  return out;
}

std::unique_ptr<WalWriter> new_writer(StoreFileSystem& fs, const ScratchDir& dir, SyncMode sync,
                                      std::shared_ptr<MemoryAccountant> accountant = unlimited()) {
  auto writer = create_wal_writer(fs, dir.dir(), dir.wal(), sync, std::move(accountant));
  EXPECT_TRUE(writer.ok()) << (writer.ok() ? "" : writer.error().message());
  return writer.ok() ? std::move(writer).value() : nullptr;
}

std::unique_ptr<WalWriter> reopen(StoreFileSystem& fs, const ScratchDir& dir, SyncMode sync,
                                  uint64_t absorbed = 0) {
  auto loaded = read_and_scan_wal_file(fs, dir.wal());
  EXPECT_TRUE(loaded.ok());
  auto writer = reopen_wal_writer(fs, dir.wal(), wal_read_back_from(std::move(loaded).value()), sync,
                                  absorbed, unlimited());
  EXPECT_TRUE(writer.ok()) << (writer.ok() ? "" : writer.error().message());
  return writer.ok() ? std::move(writer).value() : nullptr;
}

Bytes file_bytes(const ScratchDir& dir) { return os_file_system().read_file(dir.wal()).value(); }

// ---- a new log ----

TEST(WalWriter, NewLogWritesHeaderAndFramesInOneVectoredWriteAndSyncsTheDirectoryOnce) {
  ScratchDir dir("walw");
  RecordingFileSystem fs;
  auto writer = new_writer(fs, dir, SyncMode::Barrier);
  ASSERT_TRUE(writer);
  // Nothing reaches the file before the first append.
  EXPECT_EQ(os_file_system().file_len(dir.wal()).value(), 0u);
  EXPECT_TRUE(writes_and_syncs(fs).empty());

  const auto first = payload_records(3, 10);
  auto range = append_wal_batch(*writer, first);
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_EQ(range.value(), (WalAppendRange{1, 4}));
  const uint64_t first_bytes = 40 + 3 * 32;
  EXPECT_EQ(writes_and_syncs(fs),
            (std::vector<FsEvent>{{FsOp::AppendVectored, dir.wal(), {}, {}, first_bytes},
                                  {FsOp::AppendSync, dir.wal(), {}, SyncKind::Barrier},
                                  {FsOp::SyncDirectory, dir.dir(), {}, SyncKind::Directory}}));

  fs.clear();
  const auto second = payload_records(2, 5, 100);
  range = append_wal_batch(*writer, second);
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(range.value(), (WalAppendRange{4, 6}));
  EXPECT_EQ(writes_and_syncs(fs),
            (std::vector<FsEvent>{{FsOp::AppendVectored, dir.wal(), {}, {}, 2 * 27},
                                  {FsOp::AppendSync, dir.wal(), {}, SyncKind::Barrier}}));
  EXPECT_EQ(writer->durable_mirror.load(), 5u);

  // The file equals the image encoded from the same records.
  std::vector<WalPayloadRecord> all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(file_bytes(dir), encode_wal_file_image(1, all).value());
}

TEST(WalWriter, FileBytesMatchTheHandEncodedLayout) {
  ScratchDir dir("walw");
  auto writer = new_writer(os_file_system(), dir, SyncMode::None);
  const std::vector<WalPayloadRecord> records{{kWalKindDelete, Bytes{0xAA, 0xBB, 0xCC}}};
  ASSERT_TRUE(append_wal_batch(*writer, records).ok());

  Bytes expected = {'V', 'E', 'Z', 'O', 'V', 'E', 'Z', 'I', 11, 0, 1, 0, 0, 0, 0, 0,
                    40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  const Bytes frame_head = {3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0xAA, 0xBB, 0xCC};
  expected.insert(expected.end(), frame_head.begin(), frame_head.end());
  const uint64_t checksum = XXH3_64bits(frame_head.data(), frame_head.size());
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<uint8_t>(checksum >> (8 * i)));
  EXPECT_EQ(file_bytes(dir), expected);
}

TEST(WalWriter, SyncModesChooseTheFlush) {
  struct Case {
    SyncMode mode;
    std::vector<SyncKind> syncs;
  };
  for (const Case& c : {Case{SyncMode::Barrier, {SyncKind::Barrier, SyncKind::Directory, SyncKind::Barrier}},
                        Case{SyncMode::Full, {SyncKind::Full, SyncKind::Directory, SyncKind::Full}},
                        Case{SyncMode::None, {}}}) {
    ScratchDir dir("walw");
    RecordingFileSystem fs;
    auto writer = new_writer(fs, dir, c.mode);
    ASSERT_TRUE(append_wal_batch(*writer, payload_records(1, 8)).ok());
    ASSERT_TRUE(append_wal_delete_record(*writer, Bytes(12, 1)).ok());
    std::vector<SyncKind> kinds;
    for (const SyncCall& s : fs.syncs()) kinds.push_back(s.kind);
    EXPECT_EQ(kinds, c.syncs) << static_cast<int>(c.mode);
  }
}

TEST(WalWriter, NewWriterRefusesANonEmptyFile) {
  ScratchDir dir("walw");
  ASSERT_TRUE(os_file_system().write_file(dir.wal(), Bytes(10, 0)).ok());
  auto writer = create_wal_writer(os_file_system(), dir.dir(), dir.wal(), SyncMode::None, unlimited());
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().variant(), StoreError::Variant::WalWrite);
  EXPECT_EQ(writer.error().message(), "WAL path is not empty: 10 bytes");
}

TEST(WalWriter, AnEmptyAppendWritesNothing) {
  ScratchDir dir("walw");
  RecordingFileSystem fs;
  auto writer = new_writer(fs, dir, SyncMode::Barrier);
  auto range = append_wal_batch(*writer, {});
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(range.value(), (WalAppendRange{1, 1}));
  EXPECT_TRUE(writes_and_syncs(fs).empty());
}

// ---- groups ----

// Ten frames of 256 KiB after the 40-byte header: 2.5 MiB in three groups of
// at most 1 MiB. Frame 4 starts in the first group and ends in the second;
// frame 8 starts in the second and ends in the third.
TEST(WalWriter, ABatchIsSplitIntoBoundedGroupsEachWrittenAndSyncedOnce) {
  const auto records = payload_records(10, 256 * 1024 - 22);
  const uint64_t total = 40 + 10 * 256 * 1024;

  ScratchDir dir("walw");
  RecordingFileSystem fs;
  auto writer = new_writer(fs, dir, SyncMode::Barrier);
  ASSERT_TRUE(append_wal_batch(*writer, records).ok());
  std::vector<uint64_t> written;
  int syncs = 0;
  for (const FsEvent& e : fs.events()) {
    if (e.op == FsOp::AppendVectored) written.push_back(e.bytes);
    if (e.op == FsOp::AppendSync) ++syncs;
  }
  EXPECT_EQ(written, (std::vector<uint64_t>{kMiB, kMiB, total - 2 * kMiB}));
  EXPECT_EQ(syncs, 3);
  EXPECT_EQ(file_bytes(dir), encode_wal_file_image(1, records).value());

  // Which group makes each frame durable: fail the second, then the third sync.
  struct Case {
    int failing_sync;
    uint64_t durable;
  };
  for (const Case& c : {Case{1, 3}, Case{2, 7}}) {
    ScratchDir d("walw");
    RecordingFileSystem failing;
    auto w = new_writer(failing, d, SyncMode::Barrier);
    failing.fail_next(FsOp::AppendSync, c.failing_sync);
    ASSERT_FALSE(append_wal_batch(*w, records).ok());
    auto state = lock_wal_state(*w);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state.value().durable_sequence, std::optional<uint64_t>(c.durable));
    EXPECT_EQ(w->durable_mirror.load(), c.durable);
    EXPECT_EQ(state.value().last_retained_sequence, std::optional<uint64_t>(10));
  }
}

TEST(WalWriter, GroupSizeLimits) {
  struct Case {
    const char* name;
    SyncMode mode;
    bool fresh;  // the header still waits in the first group
    uint64_t framed;
    std::optional<std::pair<uint64_t, uint64_t>> too_large;
  };
  const Case cases[] = {
      {"header plus frame exactly fills the group", SyncMode::Barrier, true, kMiB - 40, {}},
      {"header plus frame passes the group", SyncMode::Barrier, true, kMiB - 39, {{kMiB + 1, kMiB}}},
      {"frame of exactly the limit after the header is written", SyncMode::Barrier, false, kMiB, {}},
      {"frame over the limit", SyncMode::Barrier, false, kMiB + 1, {{kMiB + 1, kMiB}}},
      {"full sync allows 16 MiB groups", SyncMode::Full, true, kMiB + 1, {}},
      {"full sync frame over 16 MiB", SyncMode::Full, false, 16 * kMiB + 1, {{16 * kMiB + 1, 16 * kMiB}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("walw");
    auto writer = new_writer(os_file_system(), dir, c.mode);
    if (!c.fresh) {
      ASSERT_TRUE(append_wal_batch(*writer, payload_records(1, 1)).ok());
    }
    const std::vector<WalPayloadRecord> records{{kWalKindDocument, Bytes(c.framed - 22, 7)}};
    for (bool as_delete : {false, true}) {
      std::optional<StoreError> error;
      if (as_delete) {
        auto r = append_wal_delete_record(*writer, records[0].payload);
        if (!r.ok()) error = r.error();
      } else {
        auto r = append_wal_batch(*writer, records);
        if (!r.ok()) error = r.error();
      }
      if (!c.too_large) {
        EXPECT_FALSE(error) << error->message();
        break;  // the second append would meet a different header state
      }
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message(), "WAL group needs " + std::to_string(c.too_large->first) +
                                      " bytes, exceeding " + std::to_string(c.too_large->second));
    }
  }
}

// Records of one append spread over groups share one buffer; every retained
// record is a range of it.
TEST(WalWriter, RetainedRecordsShareTheAppendBuffer) {
  ScratchDir dir("walw");
  auto writer = new_writer(os_file_system(), dir, SyncMode::None);
  ASSERT_TRUE(append_wal_batch(*writer, payload_records(3, 4)).ok());
  auto records = collect_retained_wal_records(*writer, 2, 10);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records.value().size(), 2u);
  EXPECT_EQ(records.value()[0].bytes, records.value()[1].bytes);
  EXPECT_EQ(records.value()[0].sequence, 2u);
  EXPECT_EQ(records.value()[1].start, 52u);
  EXPECT_EQ(records.value()[1].end, 78u);
  auto limited = collect_retained_wal_records(*writer, 1, 1);
  ASSERT_EQ(limited.value().size(), 1u);
  EXPECT_EQ(limited.value()[0].sequence, 1u);
}

// ---- failures ----

TEST(WalWriter, AFailedSyncIsStickyUntilReopen) {
  ScratchDir dir("walw");
  RecordingFileSystem fs;
  auto writer = new_writer(fs, dir, SyncMode::Barrier);
  ASSERT_TRUE(append_wal_batch(*writer, payload_records(2, 10)).ok());

  fs.fail_next(FsOp::AppendSync);
  auto failed = append_wal_batch(*writer, payload_records(1, 10, 50));
  ASSERT_FALSE(failed.ok());
  const std::string expected =
      "WAL writer failed with Uncategorized: " + IoError::from_errno(EIO).message();
  EXPECT_EQ(failed.error().message(), expected);
  EXPECT_EQ(failed.error().variant(), StoreError::Variant::WalWrite);
  EXPECT_EQ(lock_wal_state(*writer).value().durable_sequence, std::optional<uint64_t>(2));
  EXPECT_EQ(writer->durable_mirror.load(), 2u);

  // Every later append fails at once with the same failure, writing nothing.
  fs.clear();
  auto again = append_wal_batch(*writer, payload_records(1, 10, 60));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), expected);
  auto deleted = append_wal_delete_record(*writer, Bytes(8, 0));
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().message(), expected);
  auto empty = append_wal_batch(*writer, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), expected);
  EXPECT_TRUE(writes_and_syncs(fs).empty());
  EXPECT_EQ(lock_wal_state(*writer).value().durable_sequence, std::optional<uint64_t>(2));

  // Reopening over what reached the file works again.
  writer.reset();
  auto reopened = reopen(fs, dir, SyncMode::Barrier);
  ASSERT_TRUE(reopened);
  auto range = append_wal_batch(*reopened, payload_records(1, 10, 70));
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_EQ(range.value().first, 4u);  // the failed group's bytes were written
}

TEST(WalWriter, AFailedWriteOrDirectorySyncIsSticky) {
  for (FsOp op : {FsOp::AppendVectored, FsOp::SyncDirectory}) {
    ScratchDir dir("walw");
    RecordingFileSystem fs;
    auto writer = new_writer(fs, dir, SyncMode::Barrier);
    fs.fail_next(op, IoError::with_text(IoErrorKind::WriteZero, "failed to append vectored WAL group"));
    auto failed = append_wal_batch(*writer, payload_records(1, 10));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "WAL writer failed with WriteZero: failed to append vectored WAL group");
    EXPECT_EQ(lock_wal_state(*writer).value().durable_sequence, std::nullopt);
    EXPECT_FALSE(append_wal_batch(*writer, payload_records(1, 10)).ok());
  }
}

TEST(WalWriter, OverBudgetAppendQueuesNothing) {
  ScratchDir dir("walw");
  RecordingFileSystem fs;
  auto accountant = MemoryAccountant::create(100, kUnlimitedBudget);
  auto writer = new_writer(fs, dir, SyncMode::None, accountant);
  ASSERT_TRUE(append_wal_batch(*writer, payload_records(1, 50)).ok());  // 72 bytes
  EXPECT_EQ(wal_bytes_charged(*accountant), 72u);

  auto refused = append_wal_batch(*writer, payload_records(1, 10));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), StoreError::Variant::BudgetExceeded);
  EXPECT_EQ(wal_bytes_charged(*accountant), 72u);
  auto state = lock_wal_state(*writer).value();
  EXPECT_EQ(state.retained_records, 1u);
  EXPECT_EQ(append_wal_batch(*writer, {}).value().first, 2u);
}

TEST(WalWriter, TheLastSequenceIsNeverTaken) {
  ScratchDir dir("walw");
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  WalReadBack back;
  back.durable_sequence = max - 2;
  back.next_sequence = max - 1;
  auto writer = reopen_wal_writer(os_file_system(), dir.wal(), back, SyncMode::None, 0, unlimited());
  ASSERT_TRUE(writer.ok());
  auto refused = append_wal_batch(*writer.value(), payload_records(2, 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "WAL sequence space exhausted");
  EXPECT_EQ(append_wal_batch(*writer.value(), payload_records(1, 1)).value(), (WalAppendRange{max - 1, max}));
  auto last = append_wal_delete_record(*writer.value(), Bytes(4, 0));
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().message(), "WAL sequence space exhausted");
  EXPECT_EQ(lock_wal_state(*writer.value()).value().pending_groups, 0u);
}

// ---- retained ring ----

TEST(WalWriter, ReleasingRetainedRecordsFollowsTheDurableSequence) {
  ScratchDir dir("walw");
  RecordingFileSystem fs;
  auto accountant = unlimited();
  auto writer = new_writer(fs, dir, SyncMode::Barrier, accountant);

  auto early = release_retained_wal_records_through(*writer, 1);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "cannot retire WAL sequence 1 before any sequence is durable");

  ASSERT_TRUE(append_wal_batch(*writer, payload_records(4, 10)).ok());  // 4 × 32 bytes
  EXPECT_EQ(wal_bytes_charged(*accountant), 128u);

  auto beyond = release_retained_wal_records_through(*writer, 5);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message(), "cannot retire WAL sequence 5 past durable end 4");
  EXPECT_EQ(lock_wal_state(*writer).value().retained_records, 4u);

  auto released = release_retained_wal_records_through(*writer, 3);
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released.value().released_records, 3u);
  EXPECT_EQ(released.value().released_bytes, 96u);
  EXPECT_EQ(released.value().remaining_records, 1u);
  EXPECT_EQ(released.value().retained_bytes, 32u);
  EXPECT_EQ(released.value().durable_sequence, 4u);
}

TEST(WalWriter, ReopenTakesOverTheRecordsAndReleasesTheAbsorbedOnes) {
  ScratchDir dir("walw");
  {
    auto writer = new_writer(os_file_system(), dir, SyncMode::None);
    ASSERT_TRUE(append_wal_batch(*writer, payload_records(5, 10)).ok());
  }
  auto accountant = unlimited();
  auto loaded = read_and_scan_wal_file(os_file_system(), dir.wal()).value();
  auto writer = reopen_wal_writer(os_file_system(), dir.wal(), wal_read_back_from(std::move(loaded)),
                                  SyncMode::None, 3, accountant);
  ASSERT_TRUE(writer.ok());
  auto state = lock_wal_state(*writer.value()).value();
  EXPECT_EQ(state.retained_records, 2u);
  EXPECT_EQ(state.retained_bytes, 64u);
  EXPECT_EQ(state.durable_sequence, std::optional<uint64_t>(5));
  EXPECT_EQ(wal_bytes_charged(*accountant), 64u);
  EXPECT_EQ(append_wal_batch(*writer.value(), payload_records(1, 1)).value().first, 6u);

  // An absorbed sequence past the log's end cannot be released.
  auto again = read_and_scan_wal_file(os_file_system(), dir.wal()).value();
  auto refused = reopen_wal_writer(os_file_system(), dir.wal(), wal_read_back_from(std::move(again)),
                                   SyncMode::None, 9, unlimited());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), StoreError::Variant::WalRetire);
}

// ---- leader and followers ----

// Appenders overlap at the writer while every sync is slow: each sees its
// sequences durable when it returns, the sequences of every appender run in
// order, and together they cover the log without a gap.
TEST(WalWriter, OverlappingAppendersReturnOnlyOnceTheirGroupIsSynced) {
  ScratchDir dir("walw");
  ControlledFileSystem fs;
  fs.sync_delay = std::chrono::microseconds(300);
  auto writer = new_writer(fs, dir, SyncMode::Barrier);

  constexpr int kThreads = 6;
  constexpr int kAppends = 40;
  struct Ack {
    uint64_t first, end, synced_at_return;
  };
  std::vector<std::vector<Ack>> acks(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAppends; ++i) {
        if (i % 5 == 4) {
          auto seq = append_wal_delete_record(*writer, patterned_payload(t * 1000 + i, 40));
          if (!seq.ok()) {
            errors[t] = seq.error().message();
            return;
          }
          acks[t].push_back({seq.value(), seq.value() + 1, fs.synced_bytes()});
        } else {
          // Mixed sizes: some batches spread over several groups.
          const size_t size = (i % 7 == 0) ? 300 * 1024 : 100 + 37 * i;
          auto range = append_wal_batch(*writer, payload_records(1 + i % 4, size, t * 1000 + i));
          if (!range.ok()) {
            errors[t] = range.error().message();
            return;
          }
          acks[t].push_back({range.value().first, range.value().end, fs.synced_bytes()});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) ASSERT_EQ(errors[t], "") << t;

  // Where each sequence's frame ends in the final file.
  const Bytes bytes = file_bytes(dir);
  const WalScan scan = scan_wal_frames(bytes);
  ASSERT_EQ(scan.status.end, WalScanEnd::Clean);
  std::vector<uint64_t> frame_end(scan.frames.size() + 1);
  uint64_t offset = 40;
  for (const WalFrame& frame : scan.frames) {
    offset += frame.framed_length;
    frame_end[frame.sequence] = offset;
  }

  std::vector<int> covered(scan.frames.size() + 1, 0);
  for (int t = 0; t < kThreads; ++t) {
    uint64_t previous_end = 0;
    for (const Ack& ack : acks[t]) {
      ASSERT_LT(ack.first, ack.end);
      EXPECT_GE(ack.first, previous_end) << "sequences of one appender go up";
      previous_end = ack.end;
      ASSERT_LE(ack.end - 1, scan.frames.size());
      EXPECT_GE(ack.synced_at_return, frame_end[ack.end - 1])
          << "returned before sequence " << ack.end - 1 << " was synced";
      for (uint64_t s = ack.first; s < ack.end; ++s) ++covered[s];
    }
  }
  for (size_t s = 1; s < covered.size(); ++s) EXPECT_EQ(covered[s], 1) << s;
  EXPECT_EQ(writer->durable_mirror.load(), scan.frames.size());
  // Group commit: fewer syncs than acknowledged appends.
  EXPECT_LT(fs.sync_calls(), uint64_t{kThreads * kAppends});
}

// A follower queued behind a leader whose group fails returns the failure,
// never success.
TEST(WalWriter, AFollowerSeesItsLeadersFailure) {
  ScratchDir dir("walw");
  RecordingFileSystem recording;
  ControlledFileSystem fs(recording);
  auto writer = new_writer(fs, dir, SyncMode::Barrier);
  ASSERT_TRUE(append_wal_batch(*writer, payload_records(1, 10)).ok());

  fs.hold_syncs();
  recording.fail_next(FsOp::AppendSync);
  std::optional<Result<WalAppendRange, StoreError>> leader_result;
  std::thread leader([&] { leader_result.emplace(append_wal_batch(*writer, payload_records(1, 10, 5))); });
  fs.wait_for_blocked_sync();
  // The leader is inside its sync: this appender queues behind it.
  std::optional<Result<WalAppendRange, StoreError>> follower_result;
  std::thread follower([&] { follower_result.emplace(append_wal_batch(*writer, payload_records(2, 10, 9))); });
  for (int i = 0; i < 200 && lock_wal_state(*writer).value().pending_records == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(lock_wal_state(*writer).value().pending_records, 2u);
  fs.release_syncs();
  leader.join();
  follower.join();
  ASSERT_FALSE(leader_result->ok());
  ASSERT_FALSE(follower_result->ok());
  EXPECT_EQ(follower_result->error().message(), leader_result->error().message());
  EXPECT_EQ(lock_wal_state(*writer).value().durable_sequence, std::optional<uint64_t>(1));
}

}  // namespace
}  // namespace qe

namespace qe {
namespace {

// A single record never splits: while the newest group is full of another
// appender's frames, a delete record waits for that group to be popped.
TEST(WalWriterRoom, ASingleRecordWaitsForRoomInsteadOfSplitting) {
  ScratchDir dir("walw");
  ControlledFileSystem fs;
  auto writer = new_writer(fs, dir, SyncMode::Barrier);
  ASSERT_TRUE(append_wal_batch(*writer, payload_records(1, 10)).ok());

  fs.hold_syncs();
  std::thread leader([&] { EXPECT_TRUE(append_wal_batch(*writer, payload_records(1, 10, 1)).ok()); });
  fs.wait_for_blocked_sync();
  const auto full_group = payload_records(1, kMiB - 22, 2);
  std::thread follower([&] { EXPECT_TRUE(append_wal_batch(*writer, full_group).ok()); });
  for (int i = 0; i < 500 && lock_wal_state(*writer).value().pending_records == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::optional<Result<uint64_t, StoreError>> deleted;
  std::thread waiter([&] { deleted.emplace(append_wal_delete_record(*writer, Bytes(10, 3))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto state = lock_wal_state(*writer).value();
  EXPECT_EQ(state.pending_groups, 1u);    // the full group only
  EXPECT_EQ(state.retained_records, 3u);  // the delete is not queued yet

  fs.release_syncs();
  leader.join();
  follower.join();
  waiter.join();
  ASSERT_TRUE(deleted->ok()) << deleted->error().message();
  EXPECT_EQ(deleted->value(), 4u);
  std::vector<WalPayloadRecord> all = payload_records(1, 10);
  all.push_back(payload_records(1, 10, 1)[0]);
  all.push_back(full_group[0]);
  all.push_back({kWalKindDelete, Bytes(10, 3)});
  EXPECT_EQ(file_bytes(dir), encode_wal_file_image(1, all).value());
}

}  // namespace
}  // namespace qe
