/*
 * Tests how the write-ahead log file is replaced while its writer stays in use, and how a snapshot
 * collects the records it has not absorbed. The tests append numbered batches through a shared
 * fixture, then retire, rewrite or collect, and check file bytes, writer state, memory charge and
 * error texts. Sequences start at 1 and carry on across a replacement, so the next append must
 * take the following number. Injected faults split a replacement at the rename: up to it the old
 * log stays in use, after it the writer must reopen or refuse appends.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "support/recording_file_system.h"
#include "wal/wal_image.h"
#include "wal/wal_read.h"
#include "wal/wal_rewrite.h"
#include "wal/wal_writer.h"
#include "wal_test_support.h"

namespace qe {
namespace {

using wal_test::ControlledFileSystem;
using wal_test::payload_records;
using wal_test::ScratchDir;

// The last possible sequence: adding one wraps to 0, so no log can start right after it.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Picks out the log's share, so that it can be compared with record sizes. In these tests a
// retained record costs its payload plus 22 bytes: 3 bytes give 25, 30 bytes give 52.
uint64_t wal_bytes_charged(const MemoryAccountant& accountant) {
  return accountant.read_counters().value().component_bytes[static_cast<size_t>(MemoryComponent::Wal)];
}

// Goes straight to the OS file system, so a check neither adds an event to a recording file system
// nor meets a fault armed on it.
Bytes read(const std::string& path) { return os_file_system().read_file(path).value(); }

// Members are destroyed in reverse order, so the writer goes before the directory it writes in is
// removed. The file system is only referenced and must outlive the fixture, which is why tests
// declare it first.
struct Fixture {
  explicit Fixture(StoreFileSystem& fs_, SyncMode sync = SyncMode::Barrier) : dir("walrw"), fs(fs_) {
    accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
    writer = std::move(create_wal_writer(fs, dir.dir(), dir.wal(), sync, accountant)).value();
  }
  ScratchDir dir;
  StoreFileSystem& fs;
  std::shared_ptr<MemoryAccountant> accountant;
  std::unique_ptr<WalWriter> writer;
};

// ---- retirement after a seal ----

TEST(WalRetire, AfterASealThroughSequence41TheNextAppendTakes42) {
  RecordingFileSystem fs;
  Fixture f(fs);
  ASSERT_TRUE(append_wal_batch(*f.writer, payload_records(41, 12)).ok());
  // Releasing gives back the memory charge; the frames stay in the file until the retirement
  // below.
  ASSERT_TRUE(release_retained_wal_records(*f.writer, 41).ok());
  EXPECT_EQ(wal_bytes_charged(*f.accountant), 0u);

  // Drops the events of the setup and the append, so that the list below holds the retirement
  // alone.
  fs.clear();
  auto retired = retire_absorbed_wal_prefix(*f.writer, fs, f.dir.dir(), SyncMode::Barrier, SyncMode::Barrier, 41);
  ASSERT_TRUE(retired.ok()) << retired.error().message();
  EXPECT_EQ(read(f.dir.wal()), encode_wal_file_image(42, {}).value());
  // The order is what makes the swap crash-proof: the temp file is synced before the rename, so
  // the log's name never points at unsynced content, and the directory is synced last to make the
  // rename itself durable. The 40 bytes are a file header with no frames.
  EXPECT_EQ(fs.events(), (std::vector<FsEvent>{
                             {FsOp::WriteFile, f.dir.temp(), {}, {}, 40},
                             {FsOp::SyncFile, f.dir.temp(), {}, SyncKind::Barrier},
                             {FsOp::Rename, f.dir.temp(), f.dir.wal()},
                             {FsOp::OpenAppend, f.dir.wal()},
                             {FsOp::SyncDirectory, f.dir.dir(), {}, SyncKind::Directory},
                         }));
  auto state = lock_wal_state(*f.writer).value();
  EXPECT_EQ(state.retained_records, 0u);
  // The durable end survives even though the file no longer holds a record, so numbering does not
  // restart.
  EXPECT_EQ(state.durable_sequence, std::optional<uint64_t>(41));

  const auto next = payload_records(2, 3, 500);
  auto range = append_wal_batch(*f.writer, next);
  ASSERT_TRUE(range.ok()) << range.error().message();
  // The end of the range is exclusive: two records take 42 and 43.
  EXPECT_EQ(range.value(), (WalAppendRange{42, 44}));
  EXPECT_EQ(read(f.dir.wal()), encode_wal_file_image(42, next).value());
  EXPECT_EQ(wal_bytes_charged(*f.accountant), 2u * 25u);

  // A store reopened over the retired log continues the same way.
  f.writer.reset();
  auto loaded = read_and_scan_wal_file(os_file_system(), f.dir.wal()).value();
  // 43 is the last sequence in the file, hence the 44 expected below.
  auto reopened = reopen_wal_writer(os_file_system(), f.dir.wal(), wal_read_back_from(std::move(loaded)),
                                    SyncMode::None, 43, f.accountant);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(append_wal_batch(*reopened.value(), payload_records(1, 1)).value().first, 44u);
}

TEST(WalRetire, RefusalsLeaveTheLogAlone) {
  Fixture f(os_file_system());
  ASSERT_TRUE(append_wal_batch(*f.writer, payload_records(3, 12)).ok());
  const Bytes before = read(f.dir.wal());

  // Records still retained.
  auto retained = retire_absorbed_wal_prefix(*f.writer, os_file_system(), f.dir.dir(), SyncMode::None, SyncMode::None, 2);
  ASSERT_FALSE(retained.ok());
  EXPECT_EQ(retained.error().variant(), StoreError::Variant::WalRetire);
  // The 3 is the newest retained record and the 2 is the requested prefix. Going ahead would put a
  // file with base 3 in place and lose record 3.
  EXPECT_EQ(retained.error().message(), "cannot retire WAL sequence 3 past durable end 2");

  // Release past the durable end.
  auto beyond = release_retained_wal_records(*f.writer, 4);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().variant(), StoreError::Variant::WalRetire);
  EXPECT_EQ(beyond.error().message(), "cannot retire WAL sequence 4 past durable end 3");

  // The last sequence has no successor to become the base.
  ASSERT_TRUE(release_retained_wal_records(*f.writer, 3).ok());
  // No retained record stands in the way any more; this fails because the new base would be kMax +
  // 1, which wraps to 0.
  auto exhausted = retire_absorbed_wal_prefix(*f.writer, os_file_system(), f.dir.dir(), SyncMode::None, SyncMode::None, kMax);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().variant(), StoreError::Variant::WalWrite);
  EXPECT_EQ(exhausted.error().message(), "WAL sequence space exhausted");
  EXPECT_EQ(read(f.dir.wal()), before);
}

// ---- rewrite after a purge ----

TEST(WalRewrite, ThePurgedLogReplacesTheOldOneAndTheWriterContinuesOnIt) {
  Fixture f(os_file_system());
  ASSERT_TRUE(append_wal_batch(*f.writer, payload_records(6, 20)).ok());
  // Leaves 5 and 6 retained, which is why the new file has base 5 and two records.
  ASSERT_TRUE(release_retained_wal_records(*f.writer, 4).ok());

  // Size and tag differ from the first batch, so the final byte comparison would expose old
  // payloads carried over.
  const auto kept = payload_records(2, 30, 900);
  auto rewritten = rewrite_wal_file(*f.writer, os_file_system(), f.dir.dir(), SyncMode::Barrier, SyncMode::Barrier, 5, kept);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().message();
  auto state = lock_wal_state(*f.writer).value();
  EXPECT_EQ(state.retained_records, 2u);
  EXPECT_EQ(state.retained_bytes, 2u * 52u);
  EXPECT_EQ(state.durable_sequence, std::optional<uint64_t>(6));
  // The charge is replaced, not added to: the two old records cost 2 * 42 = 84 and the new ones 2
  // * 52 = 104, so 188 would mean the old charge was never given back.
  EXPECT_EQ(wal_bytes_charged(*f.accountant), 2u * 52u);

  auto range = append_wal_batch(*f.writer, payload_records(1, 4, 77));
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(range.value().first, 7u);
  auto all = kept;
  all.push_back(payload_records(1, 4, 77)[0]);
  EXPECT_EQ(read(f.dir.wal()), encode_wal_file_image(5, all).value());
}

TEST(WalRewrite, ARewriteReplacesAFailedWriterState) {
  RecordingFileSystem fs;
  Fixture f(fs);
  ASSERT_TRUE(append_wal_batch(*f.writer, payload_records(2, 20)).ok());
  fs.fail_next(FsOp::AppendSync);
  ASSERT_FALSE(append_wal_batch(*f.writer, payload_records(1, 20)).ok());
  // The writer remembers the failed sync and refuses this batch as well.
  ASSERT_FALSE(append_wal_batch(*f.writer, payload_records(1, 20)).ok());

  // Only 1 and 2 became durable, so the new file starts at 3. The failed batch is gone with the
  // old file, and its number can be given out again.
  ASSERT_TRUE(rewrite_wal_file(*f.writer, fs, f.dir.dir(), SyncMode::None, SyncMode::None, 3, {}).ok());
  auto range = append_wal_batch(*f.writer, payload_records(1, 20));
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_EQ(range.value().first, 3u);
}

TEST(WalRewrite, FailuresBeforeTheRenameLeaveTheOldLogInForce) {
  // The rename belongs in this list because a failed one replaces nothing. A failed read is
  // reported as a Wal error, the other three as Io.
  for (FsOp op : {FsOp::WriteFile, FsOp::SyncFile, FsOp::ReadFile, FsOp::Rename}) {
    RecordingFileSystem fs;
    // The directory path comes from the process and test name, so it is the same in each round;
    // the scratch directory is emptied on construction, and no log carries over.
    Fixture f(fs);
    ASSERT_TRUE(append_wal_batch(*f.writer, payload_records(2, 20)).ok());
    const Bytes before = read(f.dir.wal());
    fs.fail_next(op);
    auto rewritten = rewrite_wal_file(*f.writer, fs, f.dir.dir(), SyncMode::Barrier, SyncMode::Barrier, 3, {});
    ASSERT_FALSE(rewritten.ok());
    EXPECT_EQ(rewritten.error().variant(),
              op == FsOp::ReadFile ? StoreError::Variant::Wal : StoreError::Variant::Io);
    EXPECT_EQ(read(f.dir.wal()), before);
    // The writer still appends to the old log.
    auto range = append_wal_batch(*f.writer, payload_records(1, 20, 9));
    ASSERT_TRUE(range.ok());
    // Getting 3 shows that the failed rewrite used up no sequence.
    EXPECT_EQ(range.value().first, 3u);
  }
}

TEST(WalRewrite, AWriterThatCannotReopenStaysPoisoned) {
  RecordingFileSystem fs;
  Fixture f(fs);
  ASSERT_TRUE(append_wal_batch(*f.writer, payload_records(2, 20)).ok());
  // Armed after the first append, so it hits the open that follows the rename. By then the old
  // file has lost its name, and records appended to it could not be found under the log's path.
  fs.fail_next(FsOp::OpenAppend);
  auto rewritten = rewrite_wal_file(*f.writer, fs, f.dir.dir(), SyncMode::None, SyncMode::None, 3, {});
  ASSERT_FALSE(rewritten.ok());
  EXPECT_EQ(rewritten.error().variant(), StoreError::Variant::WalWrite);
  const std::string reopen_error = "WAL writer failed with Uncategorized: " + IoError::from_errno(EIO).message();
  EXPECT_EQ(rewritten.error().message(), reopen_error);
  EXPECT_EQ(read(f.dir.wal()), encode_wal_file_image(3, {}).value());  // the new log is in place

  // The remembered failure wraps the reopen error, so a later caller learns both that the file was
  // replaced and why the writer stopped.
  auto append = append_wal_batch(*f.writer, payload_records(1, 20));
  ASSERT_FALSE(append.ok());
  EXPECT_EQ(append.error().message(),
            "WAL writer failed with Other: wal.qe was replaced but its writer did not reopen: " + reopen_error);
}

// ---- snapshot tail ----

TEST(WalSnapshotTail, TheTailContinuesTheAbsorbedPrefix) {
  Fixture f(os_file_system(), SyncMode::None);
  // A new log whose header still waits holds no record to flush.
  auto empty = collect_wal_tail_for_snapshot(*f.writer, 0);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty.value().empty());

  ASSERT_TRUE(append_wal_batch(*f.writer, payload_records(5, 8)).ok());
  // With 2 absorbed, the tail runs from 3 to 5.
  auto tail = collect_wal_tail_for_snapshot(*f.writer, 2);
  ASSERT_TRUE(tail.ok());
  ASSERT_EQ(tail.value().size(), 3u);
  EXPECT_EQ(tail.value()[0].sequence, 3u);
  EXPECT_EQ(tail.value()[2].sequence, 5u);
  EXPECT_TRUE(collect_wal_tail_for_snapshot(*f.writer, 5).value().empty());
  // A prefix beyond the newest record, 9 against 5, gives an empty tail and no error.
  EXPECT_TRUE(collect_wal_tail_for_snapshot(*f.writer, 9).value().empty());

  struct Case {
    uint64_t absorbed;
    std::string detail;
  };
  // Leaves 4 and 5. A snapshot that absorbed 1 needs 2 next, so a tail starting at 4 would hide
  // the loss of 2 and 3.
  ASSERT_TRUE(release_retained_wal_records(*f.writer, 3).ok());
  for (const Case& c : {Case{kMax, "the absorbed WAL prefix has no successor sequence"},
                        Case{1, "the retained WAL tail does not continue the absorbed prefix"}}) {
    auto refused = collect_wal_tail_for_snapshot(*f.writer, c.absorbed);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().variant(), StoreError::Variant::SnapshotPin);
    EXPECT_EQ(refused.error().message(), "snapshot pin is inconsistent: " + c.detail);
  }
}

TEST(WalSnapshotTail, ASnapshotDuringAFlushIsRefused) {
  ControlledFileSystem fs;
  Fixture f(fs);
  ASSERT_TRUE(append_wal_batch(*f.writer, payload_records(2, 8)).ok());
  fs.hold_syncs();
  // The append blocks inside its sync, so it needs a thread of its own while this one asks for the
  // tail.
  std::thread appender([&] { EXPECT_TRUE(append_wal_batch(*f.writer, payload_records(1, 8)).ok()); });
  // Without this wait the tail could be collected before the append reaches its sync, and the
  // refusal would depend on timing.
  fs.wait_for_blocked_sync();
  auto refused = collect_wal_tail_for_snapshot(*f.writer, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "snapshot pin is inconsistent: the WAL holds records whose flush has not returned");
  // Has to come before the join, since the appender cannot return while its sync is held.
  fs.release_syncs();
  appender.join();
  EXPECT_EQ(collect_wal_tail_for_snapshot(*f.writer, 0).value().size(), 3u);
}

}  // namespace
}  // namespace qe
