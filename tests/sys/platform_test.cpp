/*
 * Checks the operating system layer: how errno values become error kinds and messages, how
 * physical cores are counted, and what the live platform queries return. Core counting runs
 * against a made-up sysfs tree in a temporary directory, so its results don't depend on the
 * machine. The footprint parser is fed literal status text for the same reason. The live queries
 * are held to loose bounds, apart from the page size, which is compared with sysconf.
 */
#include "sys/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sys/io_error.h"

namespace qe {
namespace {

TEST(IoError, ErrnoMapsByName) {
  struct Case {
    int code;
    IoErrorKind kind;
  };
  // Several codes may share a kind, such as EPERM and EACCES. EIO and 0 stand for codes without a
  // kind of their own and must fall through to Uncategorized.
  for (const Case& c : {Case{EPERM, IoErrorKind::PermissionDenied}, Case{EACCES, IoErrorKind::PermissionDenied},
                        Case{ENOENT, IoErrorKind::NotFound}, Case{EINTR, IoErrorKind::Interrupted},
                        Case{EAGAIN, IoErrorKind::WouldBlock}, Case{EDEADLK, IoErrorKind::Deadlock},
                        Case{EEXIST, IoErrorKind::AlreadyExists}, Case{EXDEV, IoErrorKind::CrossesDevices},
                        Case{ENOSPC, IoErrorKind::StorageFull}, Case{ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
                        Case{ENAMETOOLONG, IoErrorKind::InvalidFilename}, Case{ELOOP, IoErrorKind::FilesystemLoop},
                        Case{EDQUOT, IoErrorKind::QuotaExceeded}, Case{ESTALE, IoErrorKind::StaleNetworkFileHandle},
                        Case{ENOSYS, IoErrorKind::Unsupported}, Case{EOPNOTSUPP, IoErrorKind::Unsupported},
                        Case{EIO, IoErrorKind::Uncategorized}, Case{0, IoErrorKind::Uncategorized}}) {
    EXPECT_EQ(io_error_kind_from_errno(c.code), c.kind) << c.code;
  }
  // A lock held elsewhere reads as EAGAIN or EACCES on Linux: both would block.
  EXPECT_EQ(IoError::from_lock_errno(EACCES).kind(), IoErrorKind::WouldBlock);
  EXPECT_EQ(IoError::from_lock_errno(EAGAIN).kind(), IoErrorKind::WouldBlock);
  // The lock mapping widens just the codes that mean the lock is held; a bad descriptor stays a
  // real failure.
  EXPECT_EQ(IoError::from_lock_errno(EBADF).kind(), IoErrorKind::Uncategorized);
  // The kind is changed to WouldBlock, but the raw code is kept, so callers can still see which
  // errno it was.
  EXPECT_EQ(*IoError::from_lock_errno(EACCES).os_code(), EACCES);

  EXPECT_EQ(io_error_kind_name(IoErrorKind::NotFound), "NotFound");
  EXPECT_EQ(io_error_kind_name(IoErrorKind::Uncategorized), "Uncategorized");
  // Holds while Uncategorized is the last enumerator; a kind added after it would break the count.
  EXPECT_EQ(static_cast<int>(IoErrorKind::Uncategorized) + 1, kIoErrorKindCount);
}

TEST(IoError, MessagesByOrigin) {
  // The expected text is built from strerror, since its wording depends on the C library.
  EXPECT_EQ(IoError::from_errno(ENOENT).message(),
            std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")");
  EXPECT_EQ(IoError::with_text(IoErrorKind::Other, "own text").message(), "own text");

  auto inner = std::make_shared<PlatformError>(PlatformError::BarrierFsync{{IoError::from_errno(EIO)}});
  const IoError wrapped = IoError::wrapping(IoErrorKind::Other, inner);
  EXPECT_EQ(wrapped.message(), "F_BARRIERFSYNC failed: " + IoError::from_errno(EIO).message());
  // The same object comes back, not a copy: the wrapper shares ownership of the cause.
  EXPECT_EQ(wrapped.cause(), inner.get());
  // The EIO sits two levels down, and a wrapper does not report its cause's code as its own.
  EXPECT_FALSE(wrapped.os_code().has_value());

  EXPECT_EQ(PlatformError(PlatformError::InvalidPerformanceCoreCount{}).message(),
            "platform returned an invalid physical performance-core count");
  EXPECT_EQ(PlatformError(PlatformError::RangeOverflow{}).message(), "memory range overflows the address space");
}

// Gives each test its own empty sysfs root, which the test fills with the CPUs it needs and which
// is deleted afterwards.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-sysfs-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable, and afterwards
    // it holds the real path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Creates missing parent directories first, as ofstream does not. The temporary stream closes at
  // the end of the statement, so the text is on file before the count reads it.
  void write(const std::string& rel, const std::string& text) {
    const auto p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A physical core is identified by package and core id together, so both files are written, each
  // ending in a newline.
  void cpu(int n, int package, int core) {
    const std::string topo = "system/cpu/cpu" + std::to_string(n) + "/topology/";
    write(topo + "physical_package_id", std::to_string(package) + "\n");
    write(topo + "core_id", std::to_string(core) + "\n");
  }

  std::string root_;
};

TEST_F(FakeSysfs, CountsPhysicalCoresInTheAffinityMask) {
  // Two packages, each with cores 0 and 1, two threads per core.
  for (int i = 0; i < 8; ++i) cpu(i, (i / 2) % 2, i % 2);
  // CPU i gets package (i / 2) % 2 and core i % 2, so CPUs 0 and 4 are both package 0, core 0.
  // Eight CPUs give four distinct pairs.
  EXPECT_EQ(count_physical_cores(root_, std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}), 4u);
  EXPECT_EQ(count_physical_cores(root_, std::vector<int>{0, 4}), 1u);  // siblings
  EXPECT_EQ(count_physical_cores(root_, std::vector<int>{0, 2}), 2u);  // same core id, two packages
  EXPECT_EQ(count_physical_cores(root_, std::vector<int>{0, 9, 10}), 3u);  // no topology: own core each

  // Hybrid: only the performance cores count, unless none is available.
  write("cpu_core/cpus", "0-1,4\n");
  // CPUs 0, 1 and 4 remain after the filter, and 0 and 4 are siblings, which leaves 2 cores.
  EXPECT_EQ(count_physical_cores(root_, std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}), 2u);
  // No performance CPU is in this mask, so the filter is dropped and CPUs 2 and 3 count as two
  // cores instead of zero.
  EXPECT_EQ(count_physical_cores(root_, std::vector<int>{2, 3}), 2u);
}

TEST(Platform, ServicesAnswerSensibly) {
  auto cores = performance_core_count();
  ASSERT_TRUE(cores.ok()) << cores.error();
  EXPECT_GE(*cores, 1u);
  EXPECT_EQ(*performance_core_count(), *cores);  // computed once

  auto page = page_size();
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(*page, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));

  auto footprint = read_physical_footprint();
  ASSERT_TRUE(footprint.ok()) << footprint.error().message();
  EXPECT_GT(*footprint, 0u);

  auto version = os_version();
  ASSERT_TRUE(version.ok());
  EXPECT_FALSE(version->empty());
}

TEST(Platform, FootprintSumsAnonymousSharedAndSwapped) {
  // 100 + 20 + 3 = 123 kB, turned into bytes; the 7 kB of RssFile are left out.
  EXPECT_EQ(parse_footprint_from_status("Name:\tx\nRssAnon:\t  100 kB\nRssFile:\t 7 kB\nRssShmem:\t 20 kB\n"
                                        "VmSwap:\t 3 kB\n"),
            123u * 1024);
  // Missing shared and swap lines count as zero, whereas a missing RssAnon line makes the whole
  // result empty.
  EXPECT_EQ(parse_footprint_from_status("RssAnon:\t5 kB\n"), 5u * 1024);
  EXPECT_EQ(parse_footprint_from_status("RssShmem:\t5 kB\n"), std::nullopt);  // no RssAnon
  EXPECT_EQ(parse_footprint_from_status("RssAnon:\tlots kB\n"), std::nullopt);
  // The number has 20 digits and exceeds 2^64 - 1, so it is rejected, not wrapped.
  EXPECT_EQ(parse_footprint_from_status("RssAnon:\t99999999999999999999 kB\n"), std::nullopt);
}

}  // namespace
}  // namespace qe
