/*
 * Checks how a store directory is claimed through two lock files, writer.lock for a single writer
 * and .qe-readers.lock for shared readers. A hold lasts as long as its guard object, so the tests
 * drop guards and watch the per-process holder count fall. The low-level calls report would_block
 * or an I/O kind, while the acquire_ calls turn these into store errors such as StoreBusy. The
 * last tests cover the file names that mark a directory as a native graph, which must not be
 * opened as a store.
 */
#include "store/store_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "segment/file_system.h"

namespace qe {
namespace {

namespace fs = std::filesystem;

class StoreLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix into this buffer, so it has to be a writable array and not
    // a string literal.
    char pattern[] = "/tmp/qe-store-locks-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(StoreLocksTest, ExclusiveHoldExcludesEveryOtherHoldInTheProcess) {
  auto first = try_lock_store_file_exclusive(dir_, StoreLockKind::Writer);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(store_writer_lock_held(dir_));
  auto second = try_lock_store_file_exclusive(dir_, StoreLockKind::Writer);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().would_block());
  EXPECT_EQ(second.error().path, dir_ + "/writer.lock");

  auto busy = acquire_store_writer_lock(dir_, false);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().variant(), StoreError::Variant::StoreBusy);
  EXPECT_EQ(busy.error().message(), "store already has a writer: " + dir_ + "/writer.lock");

  // The failed attempts released nothing of the first hold.
  EXPECT_EQ(store_lock_holder_count(dir_, StoreLockKind::Writer), 1u);
  // The Result owns the guard, so overwriting it with an error destroys the guard and takes the
  // holder count from 1 to 0.
  first = Err(StoreLockError("", IoError::from_errno(EIO)));  // drop the guard
  EXPECT_EQ(store_lock_holder_count(dir_, StoreLockKind::Writer), 0u);
  EXPECT_FALSE(store_writer_lock_held(dir_));
  EXPECT_TRUE(try_lock_store_file_exclusive(dir_, StoreLockKind::Writer).ok());
}

// Success with a null guard is the read-only answer, so ok() alone does not mean that a lock is
// held.
TEST_F(StoreLocksTest, ReadOnlyGetsNoWriterGuard) {
  auto guard = acquire_store_writer_lock(dir_, true);
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(guard.value(), nullptr);
  EXPECT_FALSE(fs::exists(dir_ + "/writer.lock"));
  EXPECT_FALSE(store_writer_lock_held(dir_));
}

TEST_F(StoreLocksTest, SharedHoldersAreCountedAndShareOneDescriptor) {
  auto a = lock_readers_file_shared(dir_, true);
  // The second hold may pass false for creation because the first one has already created the
  // file.
  auto b = lock_readers_file_shared(dir_, false);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(store_lock_holder_count(dir_, StoreLockKind::Readers), 2u);
  EXPECT_FALSE(try_lock_store_file_exclusive(dir_, StoreLockKind::Readers).ok());
  // Dropping one of two shared guards must only lower the count from 2 to 1; the other holder
  // keeps its lock.
  a.value().reset();
  EXPECT_EQ(store_lock_holder_count(dir_, StoreLockKind::Readers), 1u);
  b.value().reset();
  EXPECT_EQ(store_lock_holder_count(dir_, StoreLockKind::Readers), 0u);
  // Exclusive holders (a namespace cleanup) keep shared ones out.
  auto exclusive = try_lock_store_file_exclusive(dir_, StoreLockKind::Readers);
  ASSERT_TRUE(exclusive.ok());
  auto refused = lock_readers_file_shared(dir_, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().would_block());
  auto store_refused = acquire_store_read_lock(dir_, true);
  ASSERT_FALSE(store_refused.ok());
  EXPECT_EQ(store_refused.error().variant(), StoreError::Variant::StoreBusy);
}

// The same absent file gives two answers: the low-level call fails with NotFound, while
// acquire_store_read_lock succeeds with a null guard.
TEST_F(StoreLocksTest, SharedWithoutCreateNeverCreatesTheFile) {
  auto missing = lock_readers_file_shared(dir_, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().error.kind(), IoErrorKind::NotFound);
  auto none = acquire_store_read_lock(dir_, false);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), nullptr);
  EXPECT_FALSE(fs::exists(dir_ + "/.qe-readers.lock"));
}

TEST_F(StoreLocksTest, SymlinkedAndDottedPathsMeetTheSameEntry) {
  // The link sits beside dir_, not inside it, so TearDown does not reach it and the test removes
  // it itself.
  const std::string link = dir_ + "-link";
  fs::create_directory_symlink(dir_, link);
  auto held = try_lock_store_file_exclusive(dir_, StoreLockKind::Writer);
  ASSERT_TRUE(held.ok());
  auto via_link = try_lock_store_file_exclusive(link, StoreLockKind::Writer);
  // A lock table keyed by the raw path string would miss this spelling and see a free lock.
  auto via_dot = try_lock_store_file_exclusive(dir_ + "/./.", StoreLockKind::Writer);
  EXPECT_FALSE(via_link.ok());
  EXPECT_FALSE(via_dot.ok());
  EXPECT_TRUE(via_link.error().would_block());
  fs::remove(link);
}

TEST_F(StoreLocksTest, PlantedFifoOrSymlinkIsRefusedWithoutHanging) {
  // Opening one end of a FIFO can block until the other end is opened, so the lock code has to
  // refuse it without waiting.
  ASSERT_EQ(::mkfifo((dir_ + "/writer.lock").c_str(), 0666), 0);
  auto fifo = acquire_store_writer_lock(dir_, false);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().variant(), StoreError::Variant::Lock);
  EXPECT_NE(fifo.error().message().find("store lock path is not a regular file"), std::string::npos);

  // The link dangles on purpose: an open that followed it with creation enabled would create the
  // target, which the check below rules out.
  fs::create_symlink(dir_ + "/target", dir_ + "/.qe-readers.lock");
  auto link = acquire_store_read_lock(dir_, true);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().variant(), StoreError::Variant::Lock);
  // rfind with position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(link.error().message().rfind("store lock " + dir_ + ": ", 0), 0u) << link.error().message();
  EXPECT_FALSE(fs::exists(dir_ + "/target"));
  EXPECT_EQ(store_lock_holder_count(dir_, StoreLockKind::Writer), 0u);
}

// A real second process is needed because fcntl record locks belong to a process, so requests
// within one process do not conflict with each other.
TEST_F(StoreLocksTest, AnotherProcessHoldingTheWriterLockMakesTheStoreBusy) {
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string lock_path = dir_ + "/writer.lock";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
    // The empty braces zero l_start and l_len, and a length of 0 locks the whole file.
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &request) == 0) ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    // Blocks until the parent writes a byte, which keeps the child alive and its lock in place
    // during the parent's checks.
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char ok = 0;
  // Waiting for this byte orders the two processes: the parent tries the lock only after the child
  // has reported its own attempt.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  auto busy = acquire_store_writer_lock(dir_, false);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().variant(), StoreError::Variant::StoreBusy);
  EXPECT_EQ(busy.error().message(), "store already has a writer: " + lock_path);
  // The count covers holders in this process and stays 0, while store_writer_lock_held also sees
  // the child's lock.
  EXPECT_EQ(store_lock_holder_count(dir_, StoreLockKind::Writer), 0u);
  EXPECT_TRUE(store_writer_lock_held(dir_));

  // A shared hold of this process leaves the other process's exclusive one
  // alone; once the child is gone the lock is free.
  (void)!::write(release[1], "x", 1);
  int status = 0;
  // The kernel drops the child's lock when it exits, so the lock may be expected free only after
  // the child is reaped.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_FALSE(store_writer_lock_held(dir_));
  EXPECT_TRUE(acquire_store_writer_lock(dir_, false).ok());
}

TEST_F(StoreLocksTest, TwoThreadsRaceForTheWriterLockAndOneWins) {
  std::atomic<int> wins{0};
  std::atomic<int> busy{0};
  // Keeps the winning guard alive until all threads are joined; if it were dropped inside the
  // thread, a later thread could win too. Each thread writes its own slot, so the vector needs no
  // mutex.
  std::vector<SharedStoreLockGuard> kept(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto got = acquire_store_writer_lock(dir_, false);
      if (got.ok()) {
        ++wins;
        kept[i] = std::move(got).value();
      } else if (got.error().variant() == StoreError::Variant::StoreBusy) {
        ++busy;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  // One win and seven busy results account for all eight threads; any other error would be counted
  // in neither and break the sum.
  EXPECT_EQ(busy.load(), 7);
}

TEST(NativeGraphNames, MatchTheNameTable) {
  // The variable part of a name may be empty, but the dash before it is required: "graph-wal-.qe"
  // matches and "graph-wal.qe" does not.
  struct Case {
    const char* name;
    bool native;
  } cases[] = {
      {"graph-root.qe", true},          {"graph-root.qe.tmp-", true},   {"graph-root.qe.tmp-7", true},
      {"graph-root.qe.tmp", false},     {"graph-wal-.qe", true},        {"graph-wal-0001.qe", true},
      {"graph-wal.qe", false},          {"graph-.qgraph", true},        {"graph-abc.qgraph", true},
      {"graph.qgraph", false},          {"manifest.qe", false},         {"xgraph-root.qe", false},
      {"graph-root.qe2", false},        {"wal.qe", false},
      // Names that are not UTF-8 are never matched.
      {"graph-root.qe.tmp-\xff", false}, {"graph-wal-\xc3.qe", false}, {"graph-\xed\xa0\x80.qgraph", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_native_graph_file_name(c.name), c.native) << c.name;
}

TEST_F(StoreLocksTest, NativeGraphDirectoriesAreRefusedOneLevelDeep) {
  EXPECT_TRUE(reject_native_graph_directory(os_file_system(), dir_ + "/missing").ok());
  fs::create_directory(dir_ + "/sub");
  // The nested file has a matching name, yet the parent is still accepted, because the check does
  // not descend into subdirectories.
  std::FILE* nested = std::fopen((dir_ + "/sub/graph-root.qe").c_str(), "w");
  std::fclose(nested);
  EXPECT_TRUE(reject_native_graph_directory(os_file_system(), dir_).ok());
  // An empty file is enough, since the name alone decides the refusal.
  std::FILE* top = std::fopen((dir_ + "/graph-root.qe.tmp-").c_str(), "w");
  std::fclose(top);
  auto refused = reject_native_graph_directory(os_file_system(), dir_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), StoreError::Variant::NativeGraphDirectory);
  EXPECT_EQ(refused.error().message(), "native graph directory cannot be opened as a legacy store: " + dir_);
}

}  // namespace
}  // namespace qe
