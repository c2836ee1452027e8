/*
 * Exercises the store's file system layer on real files, its write loops through scripted system
 * calls, and the recording file system that other tests can use to check operation order. The
 * fixture gives each of its tests a scratch directory and reads results back through the operating
 * system's implementation, also when the recording one did the writing. The write loops take the
 * system call as a parameter, so interrupts, short writes and refusals can be produced at will.
 * One test repeats the interrupt case with real signals and a full pipe.
 */
#include "segment/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "segment/write_loops.h"
#include "support/recording_file_system.h"
#include "sys/platform.h"

namespace qe {
namespace {

// Owns a fresh temporary directory per test and removes it with its contents afterwards, so tests
// can reuse short names such as "a" without meeting each other's files.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-fs-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so pattern holds the real name only after
    // this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Returns empty bytes on failure, since a fatal assertion is not possible in a function with a
  // result. The failed expectation is still recorded.
  Bytes read(const std::string& p) {
    auto r = fs_.read_file(p);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Bytes{};
  }

  StoreFileSystem& fs_ = os_file_system();
  std::string dir_;
};

TEST_F(FileSystemTest, EnsureDirectoryCases) {
  const std::string file = path("plain");
  ASSERT_TRUE(fs_.write_file(file, Bytes{1}).ok());

  auto missing = fs_.ensure_directory(path("missing"), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // Without the create flag an existing non-directory is a successful answer of false, while a
  // missing path is an error. With the flag, missing parents are made too, and a plain file at the
  // path or among its parents is an error.
  EXPECT_EQ(*fs_.ensure_directory(file, false), false);
  EXPECT_EQ(*fs_.ensure_directory(path("a/b/c"), true), true);
  EXPECT_EQ(*fs_.ensure_directory(path("a/b/c"), true), true);  // existing is fine
  EXPECT_FALSE(fs_.ensure_directory(file, true).ok());
  EXPECT_FALSE(fs_.ensure_directory(path("plain/sub"), true).ok());

  // create_directory makes one level: an existing name is refused and a missing parent is not
  // filled in.
  EXPECT_EQ(fs_.create_directory(path("a")).error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(fs_.create_directory(path("x/y")).error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(fs_.remove_directory(path("a")).error().kind(), IoErrorKind::DirectoryNotEmpty);
  EXPECT_TRUE(fs_.remove_directory(path("a/b/c")).ok());
}

TEST_F(FileSystemTest, WholeFileOperations) {
  const std::string a = path("a"), b = path("b");
  ASSERT_TRUE(fs_.write_file(a, Bytes{1, 2, 3, 4}).ok());
  ASSERT_TRUE(fs_.write_file(a, Bytes{5, 6}).ok());  // truncates
  EXPECT_EQ(read(a), (Bytes{5, 6}));
  EXPECT_EQ(*fs_.file_len(a), 2u);

  // create_new_file refuses an existing name and leaves it untouched.
  auto again = fs_.create_new_file(a, Bytes{9});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(read(a), (Bytes{5, 6}));
  ASSERT_TRUE(fs_.create_new_file(b, Bytes{7, 7, 7}).ok());

  // Truncating to a length beyond the end grows the file, and the new bytes read as zero.
  ASSERT_TRUE(fs_.truncate_file(a, 4).ok());
  EXPECT_EQ(read(a), (Bytes{5, 6, 0, 0}));
  EXPECT_EQ(fs_.truncate_file(path("none"), 1).error().kind(), IoErrorKind::NotFound);  // never creates

  ASSERT_TRUE(fs_.rename(b, a).ok());  // replaces the target
  EXPECT_EQ(read(a), (Bytes{7, 7, 7}));
  EXPECT_EQ(fs_.file_len(b).error().kind(), IoErrorKind::NotFound);

  auto fd = fs_.open_read(a);
  ASSERT_TRUE(fd.ok());
  // Without close-on-exec, a child process started later would inherit the descriptor.
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);

  ASSERT_TRUE(fs_.remove_file(a).ok());
  EXPECT_EQ(fs_.remove_file(a).error().kind(), IoErrorKind::NotFound);

  // A NUL inside a path would cut it short at the system boundary.
  const std::string with_nul = a + std::string(1, '\0') + "x";
  EXPECT_EQ(fs_.write_file(with_nul, Bytes{1}).error().kind(), IoErrorKind::InvalidInput);
  // The source was removed above, so getting InvalidInput instead of NotFound shows that the path
  // is refused before any rename is tried.
  EXPECT_EQ(fs_.rename(a, with_nul).error().kind(), IoErrorKind::InvalidInput);
}

TEST_F(FileSystemTest, ReadRangeStopsAtEndOfFile) {
  const std::string f = path("r");
  ASSERT_TRUE(fs_.write_file(f, Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}).ok());
  struct Case {
    uint64_t offset, length;
    Bytes expected;
  };
  // A range that runs past the end gives the bytes that exist, so 8+5 on a 10-byte file gives two.
  // Starting at or beyond the end gives an empty result, not an error. In the last case offset
  // plus length wraps to 8, below the start, so the end cannot be found by plain addition.
  for (const Case& c : {Case{2, 3, {2, 3, 4}}, Case{8, 5, {8, 9}}, Case{10, 4, {}}, Case{50, 4, {}},
                        Case{0, 0, {}},
                        // A length taken from a corrupt header must not size the buffer.
                        Case{9, UINT64_MAX, {9}}}) {
    auto r = fs_.read_range(f, c.offset, c.length);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.offset << "+" << c.length;
  }
}

TEST_F(FileSystemTest, ListAndWalkDirectory) {
  ASSERT_TRUE(fs_.write_file(path("a"), {}).ok());
  ASSERT_TRUE(fs_.create_directory(path("b")).ok());
  // A trailing slash on the directory must not show up as a double slash in the returned paths.
  for (const std::string& d : {dir_, dir_ + "/"}) {
    auto listed = fs_.list_directory(d);
    ASSERT_TRUE(listed.ok());
    // Directory entries come back in no fixed order.
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(*listed, (std::vector<std::string>{dir_ + "/a", dir_ + "/b"}));
  }
  EXPECT_EQ(fs_.list_directory(path("a")).error().kind(), IoErrorKind::NotADirectory);

  int visited = 0;
  // An error from the callback ends the walk at once and is returned unchanged, so one of the two
  // entries is visited.
  auto walk = fs_.walk_directory(dir_, [&](const std::string&) -> Result<void, IoError> {
    ++visited;
    return Err(IoError::with_text(IoErrorKind::Other, "stop"));
  });
  ASSERT_FALSE(walk.ok());
  EXPECT_EQ(walk.error().message(), "stop");
  EXPECT_EQ(visited, 1);
}

TEST_F(FileSystemTest, AppendFileKeepsContentsAndAppendsManySlices) {
  const std::string f = path("log");
  ASSERT_TRUE(fs_.write_file(f, Bytes{0xAA}).ok());
  auto file = fs_.open_append(f);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE((*file)->write_all(Bytes{0xBB}).ok());

  // 2,000 slices of varied sizes, some empty: more than one writev call.
  std::vector<Bytes> storage;
  Bytes expected = {0xAA, 0xBB};
  for (int i = 0; i < 2000; ++i) {
    // Sizes cycle through 0 to 6, so every seventh slice is empty.
    storage.push_back(Bytes(static_cast<size_t>(i % 7), static_cast<uint8_t>(i)));
    expected.insert(expected.end(), storage.back().begin(), storage.back().end());
  }
  // The views borrow from storage, which has to stay unchanged until the append returns.
  std::vector<ByteView> slices(storage.begin(), storage.end());
  ASSERT_TRUE((*file)->append_vectored(slices).ok());
  ASSERT_TRUE((*file)->append_vectored({}).ok());
  ASSERT_TRUE((*file)->sync(false).ok());
  ASSERT_TRUE((*file)->sync(true).ok());
  EXPECT_EQ(read(f), expected);
}

TEST_F(FileSystemTest, SyncFilesAndDirectories) {
  const std::string f = path("s");
  ASSERT_TRUE(fs_.write_file(f, Bytes{1}).ok());
  // Mode None has to succeed as well, for files and for directories.
  for (SyncMode mode : {SyncMode::Barrier, SyncMode::Full, SyncMode::None}) {
    EXPECT_TRUE(sync_file_with_mode(fs_, f, mode).ok());
    EXPECT_TRUE(sync_directory_with_mode(fs_, dir_, mode).ok());
  }
  EXPECT_TRUE(fs_.sync_file(dir_, true).ok());  // a directory opened read-only
  // sync_directory insists on a directory, unlike sync_file, which takes either.
  EXPECT_EQ(fs_.sync_directory(f, false).error().kind(), IoErrorKind::NotADirectory);
  EXPECT_EQ(fs_.sync_file(path("none"), false).error().kind(), IoErrorKind::NotFound);
}

TEST(SyncFailure, NamesTheBarrierAndWrapsThePlatformError) {
  // Opening a real descriptor first gives a number that is certain to be closed afterwards.
  // Nothing may open a file between the close and the loop, or the number would be in use again.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);  // now a closed descriptor: the sync call fails with EBADF
  for (bool full : {false, true}) {
    auto r = sync_file_with_fcntl(fd, full);
    ASSERT_FALSE(r.ok());
    const std::string os = IoError::from_errno(EBADF).message();
    EXPECT_EQ(r.error().message(), std::string(full ? "F_FULLFSYNC failed: " : "F_BARRIERFSYNC failed: ") + os);
    // The kind is Other although the cause was EBADF. Callers that need to know which sync failed
    // have to look at the PlatformError held as the cause.
    EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
    auto* platform = dynamic_cast<const PlatformError*>(r.error().cause());
    ASSERT_NE(platform, nullptr);
    EXPECT_TRUE(full ? platform->is<PlatformError::FullFsync>() : platform->is<PlatformError::BarrierFsync>());
  }
}

// ---- the write loops, driven through scripted system calls ----

TEST(WriteLoops, VectoredAppendRetriesInterruptsAndContinuesShortWrites) {
  std::vector<Bytes> storage;
  Bytes expected;
  for (int i = 0; i < 2000; ++i) {
    // Sizes cycle through 1 to 5, so five slices make 15 bytes and all 2000 make 6000.
    storage.push_back(Bytes(static_cast<size_t>(1 + i % 5), static_cast<uint8_t>(i * 7)));
    expected.insert(expected.end(), storage.back().begin(), storage.back().end());
  }
  std::vector<ByteView> slices(storage.begin(), storage.end());

  Bytes written;
  int calls = 0, max_count = 0;
  // Each call: first interrupted, then a short write that ends inside a slice.
  auto writev_call = [&](int, const struct iovec* iov, int count) -> ssize_t {
    ++calls;
    max_count = std::max(max_count, count);
    // Calls 1, 4, 7 and so on are interrupted before writing anything, and the same data has to be
    // offered again.
    if (calls % 3 == 1) {
      errno = EINTR;
      return -1;
    }
    // The first write covers 51 rounds of 15 bytes, then slices of 1, 2, 3 and 4 bytes, which
    // makes 775. The last 2 bytes come from a 5-byte slice, so the next call has to start in the
    // middle of that slice.
    size_t budget = 777, done = 0;
    for (int i = 0; i < count && budget > 0; ++i) {
      const size_t n = std::min(budget, iov[i].iov_len);
      const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
      written.insert(written.end(), p, p + n);
      budget -= n;
      done += n;
    }
    return static_cast<ssize_t>(done);
  };
  // The descriptor is -1 because the scripted call ignores it.
  auto r = append_vectored_fd(-1, slices, writev_call);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(written, expected);
  // 1024 is the usual IOV_MAX, and writev fails with EINVAL when given more entries than the
  // limit.
  EXPECT_LE(max_count, 1024);
  EXPECT_GT(calls, 2);
}

TEST(WriteLoops, RefusedAndFailedWrites) {
  const Bytes data = {1, 2, 3};
  const std::vector<ByteView> slices = {ByteView(data)};
  // A result of 0 sets no errno and makes no progress. The loops have to turn it into a WriteZero
  // error, because retrying would never end.
  auto zero_v = [](int, const struct iovec*, int) -> ssize_t { return 0; };
  auto zero_w = [](int, const void*, size_t) -> ssize_t { return 0; };
  auto nospace_v = [](int, const struct iovec*, int) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };

  auto v = append_vectored_fd(-1, slices, zero_v);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), IoErrorKind::WriteZero);
  EXPECT_EQ(v.error().message(), "failed to append vectored WAL group");

  auto w = write_all_fd(-1, data, zero_w);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), IoErrorKind::WriteZero);
  EXPECT_EQ(w.error().message(), "failed to write whole buffer");

  EXPECT_EQ(append_vectored_fd(-1, slices, nospace_v).error().kind(), IoErrorKind::StorageFull);

  // Only empty slices: nothing to write, no call made.
  const std::vector<ByteView> empties(3);
  int calls = 0;
  // Returns 0 on purpose: had it been called, the append would fail with WriteZero.
  auto counting = [&](int, const struct iovec*, int) -> ssize_t {
    ++calls;
    return 0;
  };
  EXPECT_TRUE(append_vectored_fd(-1, empties, counting).ok());
  EXPECT_EQ(calls, 0);

  // write_all: an interrupt, then one byte at a time.
  Bytes out;
  bool interrupted = false;
  // Takes just the first byte of what it is offered, so out can equal data only if the loop moves
  // its pointer by the count returned.
  auto trickle = [&](int, const void* p, size_t) -> ssize_t {
    if (!interrupted) {
      interrupted = true;
      errno = EINTR;
      return -1;
    }
    out.push_back(*static_cast<const uint8_t*>(p));
    return 1;
  };
  EXPECT_TRUE(write_all_fd(-1, data, trickle).ok());
  EXPECT_EQ(out, data);
}

// A real signal arriving while writev blocks on a full pipe: the append must
// carry on rather than fail with Interrupted.
void ignore_signal(int) {}

TEST_F(FileSystemTest, VectoredAppendSurvivesSignalsOnABlockedPipe) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader has to be opened first. A non-blocking open for reading succeeds without a writer,
  // while opening the FIFO for writing would wait for a reader.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto file = fs_.open_append(fifo);
  ASSERT_TRUE(file.ok()) << file.error().message();

  struct sigaction action {}, previous {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: blocked calls see EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Bytes chunk(4096);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 31);
  const std::vector<ByteView> slices(64, ByteView(chunk));  // 256 KiB, beyond the pipe's capacity

  std::atomic<bool> done{false};
  // Written by the writer thread and read here only after the join, so it needs no lock.
  Result<void, IoError> result = Ok{};
  std::thread writer([&] {
    result = (*file)->append_vectored(slices);
    done = true;
  });
  // Nothing reads from the pipe during this loop, so the writer stays blocked and the signals
  // reach it inside writev. The thread is not joined yet, which keeps its handle valid for
  // pthread_kill.
  for (int i = 0; i < 5 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  Bytes received;
  uint8_t buf[65536];
  // Drain until the writer has finished and the pipe is empty.
  for (;;) {
    // Has to be sampled before the read. If done were checked after an empty read, the writer
    // could add its last bytes and finish in between, and they would be lost. Sampled first, an
    // empty read after finishing means the pipe is drained.
    const bool finished = done;
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) {
      received.insert(received.end(), buf, buf + n);
    } else if (finished) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::close(reader);

  ASSERT_TRUE(result.ok()) << result.error().message();
  // The total is checked first, so the iterator arithmetic below stays inside received.
  ASSERT_EQ(received.size(), chunk.size() * slices.size());
  for (size_t i = 0; i < slices.size(); ++i) {
    ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(), received.begin() + i * chunk.size())) << i;
  }
}

// ---- the recording fake ----

TEST_F(FileSystemTest, RecordingFileSystemSeesAnAtomicReplace) {
  RecordingFileSystem fs;
  const std::string target = path("manifest.qe"), temp = path(".manifest.qe.tmp");
  ASSERT_TRUE(fs.write_file(target, Bytes{1}).ok());
  // Forgets the setup write, so the events compared below begin with the replace.
  fs.clear();

  // The replace every store file goes through: write the temporary, sync
  // it, rename it over the target, sync the directory.
  auto replace = [&](SyncMode files, SyncMode dirs) -> Result<void, IoError> {
    QE_TRY_VOID(fs.write_file(temp, Bytes{2, 2}));
    QE_TRY_VOID(sync_file_with_mode(fs, temp, files));
    QE_TRY_VOID(fs.rename(temp, target));
    return sync_directory_with_mode(fs, dir_, dirs);
  };
  ASSERT_TRUE(replace(SyncMode::Barrier, SyncMode::Full).ok());
  // The directory sync is recorded with kind Directory although Full was requested, while the file
  // sync keeps its own kind.
  EXPECT_EQ(fs.events(), (std::vector<FsEvent>{{FsOp::WriteFile, temp, {}, {}, 2},
                                               {FsOp::SyncFile, temp, {}, SyncKind::Barrier},
                                               {FsOp::Rename, temp, target},
                                               {FsOp::SyncDirectory, dir_, {}, SyncKind::Directory}}));
  EXPECT_EQ(read(target), (Bytes{2, 2}));

  fs.clear();
  ASSERT_TRUE(replace(SyncMode::Full, SyncMode::None).ok());
  // Mode None for the directory records no sync at all, so the file's is the only one left.
  EXPECT_EQ(fs.syncs(), (std::vector<SyncCall>{{SyncKind::Full, temp}}));

  // An injected rename failure leaves the target as it was.
  fs.clear();
  ASSERT_TRUE(fs.write_file(target, Bytes{3}).ok());
  fs.fail_next(FsOp::Rename, IoError::from_errno(EXDEV));
  auto failed = replace(SyncMode::Barrier, SyncMode::Barrier);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), IoErrorKind::CrossesDevices);
  EXPECT_EQ(read(target), (Bytes{3}));
  EXPECT_TRUE(fs.events().back().failed);
  // The single sync is that of the temporary file, made before the rename.
  EXPECT_EQ(fs.syncs().size(), 1u);  // no directory sync after the failure
}

TEST_F(FileSystemTest, RecordingAppendFileRecordsSyncKindsAndInjectsFailures) {
  RecordingFileSystem fs;
  const std::string log = path("wal.qe");
  auto file = fs.open_append(log);
  ASSERT_TRUE(file.ok());
  const Bytes data = {1, 2, 3};
  ASSERT_TRUE((*file)->write_all(data).ok());
  ASSERT_TRUE(sync_append_file_with_mode(**file, SyncMode::Barrier).ok());
  ASSERT_TRUE(sync_append_file_with_mode(**file, SyncMode::None).ok());
  // The count is the number of matching calls let through first, so 1 spares the next sync and
  // fails the one after it.
  fs.fail_next(FsOp::AppendSync, 1);  // the second sync from now fails
  ASSERT_TRUE((*file)->sync(true).ok());
  EXPECT_FALSE((*file)->sync(true).ok());
  // A failed sync is still listed, while mode None leaves no entry: a barrier, a full sync and the
  // failed full sync make three.
  EXPECT_EQ(fs.syncs(), (std::vector<SyncCall>{
                            {SyncKind::Barrier, log}, {SyncKind::Full, log}, {SyncKind::Full, log}}));
  EXPECT_TRUE(fs.events().back().failed);
  EXPECT_EQ(read(log), data);
}

}  // namespace
}  // namespace qe
