// Readers in another process than the writer: a read-only open that loses a
// race with the writer's commits starts again from the new files, never
// reports damage, and never opens without records the writer acknowledged.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "segment/segment_error.h"
#include "store/deletes.h"
#include "store/log_continuity.h"
#include "store/reader_open_retry.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/store_locks.h"
#include "store/upsert.h"
#include "store_error_status.h"

namespace qe {
namespace {

namespace stdfs = std::filesystem;

WriteDocument doc(uint64_t id, uint64_t revision) {
  WriteDocument d;
  d.record.id = doc_id_from_halves(0, id);
  d.record.revision = revision;
  d.record.vector = {0.5f, 0.25f, float(id), 0.125f};
  d.record.timestamp = int64_t(id);
  return d;
}

CurrentRevision current(Store& store, uint64_t id) {
  auto slot = store.active_slot();
  auto snapshot = store.published_snapshot();
  if (!slot.ok() || !snapshot.ok()) return {};
  auto found = find_current_revisions(*slot.value().segment, *snapshot.value(), doc_id_from_halves(0, id));
  return found.ok() ? found.value() : CurrentRevision{};
}

bool holds(Store& store, uint64_t id) { return current(store, id).exists; }

class ReaderRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qe-reader-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ + "/store";
    ASSERT_TRUE(os_file_system().ensure_directory(path_, true).ok());
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Rewrites "manifest.qe" with other bytes: what a writer's commit does.
  void change_manifest() {
    ASSERT_TRUE(os_file_system().write_file(path_ + "/manifest.qe", Bytes{uint8_t(++changes_)}).ok());
  }

  std::string root_;
  std::string path_;
  int changes_ = 0;
};

StoreError missing_segment() {
  return StoreError::segment(SegmentError::io("/s/segment-00.qseg", std::make_shared<IoError>(
                                                                         IoError::from_errno(ENOENT))));
}

TEST_F(ReaderRetryTest, AFailureWhileTheFilesChangeIsRetriedFromTheNewFiles) {
  int attempts = 0;
  auto opened = retry_reader_open<int>(os_file_system(), path_, [&]() -> Result<int, StoreError> {
    if (++attempts < 3) {
      change_manifest();
      return Err(attempts == 1 ? missing_segment()
                               : StoreError::unit(StoreError::Variant::SealedTombstoneRecoveryRequired));
    }
    return 7;
  });
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value(), 7);
  EXPECT_EQ(attempts, 3);
}

TEST_F(ReaderRetryTest, AFailureWhileTheFilesHoldStillIsTheStoresOwn) {
  for (const StoreError& error :
       {missing_segment(), StoreError::unit(StoreError::Variant::SealedTombstoneRecoveryRequired)}) {
    int attempts = 0;
    auto opened = retry_reader_open<int>(os_file_system(), path_, [&]() -> Result<int, StoreError> {
      ++attempts;
      return Err(error);
    });
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), error.message());
    EXPECT_EQ(attempts, 1);
  }
  // Failures no writer causes are never retried, whatever moves.
  int attempts = 0;
  auto opened = retry_reader_open<int>(os_file_system(), path_, [&]() -> Result<int, StoreError> {
    ++attempts;
    change_manifest();
    return Err(StoreError::unit(StoreError::Variant::EpochUndeclared));
  });
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().variant(), StoreError::Variant::EpochUndeclared);
  EXPECT_EQ(attempts, 1);
}

TEST_F(ReaderRetryTest, AReaderThatAlwaysLosesGivesUpBusy) {
  int attempts = 0;
  auto opened = retry_reader_open<int>(os_file_system(), path_, [&]() -> Result<int, StoreError> {
    ++attempts;
    change_manifest();
    return Err(missing_segment());
  });
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(attempts, kReaderOpenAttempts);
  EXPECT_EQ(map_store_error_to_status(opened.error()).status(), QE_ERR_BUSY);
  EXPECT_EQ(opened.error().message(),
            "store " + path_ + " kept changing while it was opened for reading; open it again");
}

// A write that replaces a sealed document makes its log record durable, then
// writes the manifest naming the rewritten segment. A reader that opens in
// between finds a log record whose sealed rows are still alive. Built here
// on disk: "mid" holds the old manifest and segments with the new log.
TEST(ReaderMidCommitTest, AReaderWaitsForALiveWriterToFinishItsCommit) {
  char pattern[] = "/tmp/qe-reader-mid-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string done = root + "/done";
  const std::string mid = root + "/mid";
  const std::string finish = root + "/finish";  // what the commit still has to write
  auto open = [](const std::string& path, AccessMode mode) {
    OpenOptions options;
    options.access_mode = mode;
    return open_store(path, options, shared_os_file_system(), create_system_clock());
  };
  {
    auto opened = open(done, AccessMode::ReadWrite);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto store = std::move(opened).value();
    ASSERT_TRUE(upsert_documents(*store, WriteRequest{std::nullopt, {doc(1, 1), doc(2, 1)}}).ok());
    ASSERT_TRUE(seal_active_segment(*store, nullptr, *store->file_system).ok());
    stdfs::copy(done, mid);
    ASSERT_TRUE(upsert_documents(*store, WriteRequest{std::nullopt, {doc(1, 2)}}).ok());
    stdfs::copy_file(done + "/wal.qe", mid + "/wal.qe", stdfs::copy_options::overwrite_existing);
    stdfs::create_directory(finish);
    for (const auto& entry : stdfs::directory_iterator(done)) {
      const std::string name = entry.path().filename();
      if (name == "manifest.qe" || (name.starts_with("segment-") && !stdfs::exists(mid + "/" + name)))
        stdfs::copy_file(entry.path(), finish + "/" + name);
    }
    ASSERT_TRUE(store->close_store().ok());
  }

  // With no writer left, the state is the store's own: a writable open
  // must repair it first.
  {
    auto refused = open(mid, AccessMode::ReadOnly);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "store requires writable sealed-tombstone recovery before reads are safe");
  }

  // A live writer finishes the commit well after the reader's first pause.
  auto writer = try_lock_store_file_exclusive(mid, StoreLockKind::Writer);
  ASSERT_TRUE(writer.ok()) << writer.error().message();
  std::optional<Result<std::unique_ptr<Store>, StoreError>> read;
  std::thread reader([&] { read.emplace(open(mid, AccessMode::ReadOnly)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& entry : stdfs::directory_iterator(finish)) {
    const std::string name = entry.path().filename();
    if (name != "manifest.qe") stdfs::copy_file(entry.path(), mid + "/" + name);
  }
  stdfs::copy_file(finish + "/manifest.qe", mid + "/.manifest.qe.tmp");
  stdfs::rename(mid + "/.manifest.qe.tmp", mid + "/manifest.qe");
  reader.join();
  writer = Err(StoreLockError("", IoError::from_errno(EIO)));  // the writer lets go
  ASSERT_TRUE(read->ok()) << read->error().message();
  auto store = std::move(*read).value();
  EXPECT_EQ(current(*store, 1).revision, 2u);
  EXPECT_TRUE(holds(*store, 2));
  ASSERT_TRUE(store->close_store().ok());
  stdfs::remove_all(root);
}

// A writer in a child process updates sealed documents, deletes some and
// seals, over and over; it publishes how many documents it has acknowledged
// in shared memory. The parent opens the store read-only and for inspection
// meanwhile: every open succeeds (or, rarely, gives up busy) and holds every
// document acknowledged before it began.
TEST(ReaderProcessTest, ReadersOpenConsistentlyWhileAWriterInAnotherProcessCommits) {
  char pattern[] = "/tmp/qe-reader-process-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string path = root + "/store";
  {
    auto opened = open_store(path, OpenOptions{}, shared_os_file_system(), create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto store = std::move(opened).value();
    ASSERT_TRUE(upsert_documents(*store, WriteRequest{std::nullopt, {doc(1, 1), doc(2, 1)}}).ok());
    ASSERT_TRUE(seal_active_segment(*store, nullptr, *store->file_system).ok());
    ASSERT_TRUE(store->close_store().ok());
  }

  // [0]: documents 1 to n acknowledged (each kept alive); [1]: writer open;
  // [2]: writer done.
  auto* shared = static_cast<std::atomic<uint64_t>*>(
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (&shared[0]) std::atomic<uint64_t>(2);
  new (&shared[1]) std::atomic<uint64_t>(0);
  new (&shared[2]) std::atomic<uint64_t>(0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    {
      auto opened = open_store(path, OpenOptions{}, shared_os_file_system(), create_system_clock());
      if (!opened.ok()) ::_exit(10);
      auto store = std::move(opened).value();
      shared[1] = 1;
      // Documents 1 .. n stay alive; n + 1000 is written and deleted again,
      // so sealed segments keep being rewritten.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      for (uint64_t n = 3; std::chrono::steady_clock::now() < until; ++n) {
        const uint64_t old = 1 + (n * 7) % (n - 1);
        if (!upsert_documents(*store, WriteRequest{std::nullopt, {doc(n, 1), doc(n + 1000, 1)}}).ok()) {
          code = 11;
          break;
        }
        if (!upsert_documents(*store, WriteRequest{std::nullopt, {doc(old, n)}}).ok()) {
          code = 12;
          break;
        }
        shared[0] = n;
        const DocId gone = doc_id_from_halves(0, n + 999);
        if (n > 3 && !delete_documents(*store, std::span<const DocId>(&gone, 1), {}).ok()) {
          code = 13;
          break;
        }
        if (n % 2 == 0 && !seal_active_segment(*store, nullptr, *store->file_system).ok()) {
          code = 14;
          break;
        }
      }
      if (!store->close_store().ok() && code == 0) code = 15;
    }
    shared[2] = 1;
    ::_exit(code);
  }

  while (shared[1].load() == 0 && shared[2].load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint64_t opens = 0;
  for (uint64_t round = 0; shared[2].load() == 0; ++round) {
    const uint64_t acknowledged = shared[0].load();
    OpenOptions options = round % 2 == 0 ? OpenOptions{} : make_inspection_open_options();
    options.access_mode = AccessMode::ReadOnly;
    auto opened = open_store(path, options, shared_os_file_system(), create_system_clock());
    if (!opened.ok()) {
      const uint32_t status = map_store_error_to_status(opened.error()).status();
      ASSERT_EQ(status, QE_ERR_BUSY) << opened.error().message();
      continue;
    }
    auto store = std::move(opened).value();
    for (uint64_t id = 1; id <= acknowledged; ++id) ASSERT_TRUE(holds(*store, id)) << "document " << id;
    ++opens;
    ASSERT_TRUE(store->close_store().ok());
  }
  int child_status = 0;
  ASSERT_EQ(::waitpid(child, &child_status, 0), child);
  ASSERT_TRUE(WIFEXITED(child_status));
  EXPECT_EQ(WEXITSTATUS(child_status), 0);
  EXPECT_GT(opens, 0u);
  ::munmap(shared, 4096);
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace qe
