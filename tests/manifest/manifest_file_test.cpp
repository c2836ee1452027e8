/*
 * Runs the manifest writer and reader over a recording file system, to pin the order of the file
 * operations and what is left after a failure. The writer encodes first, writes and syncs the
 * temporary file, renames it onto manifest.qe and then syncs the directory. A failure up to the
 * rename therefore leaves the old manifest readable, and one after it leaves the new one. The
 * reader also compares the manifest's absorbed_seq with the durable WAL end it is given.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "manifest/manifest_codec.h"
#include "manifest/manifest_file.h"
#include "manifest_test_support.h"
#include "support/recording_file_system.h"

namespace qe {
namespace {

using namespace qe::test;

class ManifestFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's directories.
    dir_ = (std::filesystem::temp_directory_path() /
            ("qe-manifest-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    // A run that was killed skips TearDown, and a later process can get the same id; an old
    // manifest left there would change the results.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    final_ = dir_ + "/manifest.qe";
    temp_ = dir_ + "/.manifest.qe.tmp";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Only the generation differs between these manifests, so a test can tell from it which write
  // survived. With absorbed_seq at 10, a durable end of 10 is the smallest the reader accepts.
  Manifest manifest(uint64_t generation) {
    Manifest m = new_store_manifest();
    m.generation = generation;
    m.absorbed_seq = 10;
    m.segments = {segment(1)};
    return m;
  }

  RecordingFileSystem fs_;
  std::string dir_, final_, temp_;
};

TEST_F(ManifestFileTest, WritesThroughTheTemporaryNameAndReadsBack) {
  ASSERT_TRUE(write_manifest_file(fs_, dir_, manifest(1), SyncMode::Full, SyncMode::Barrier).ok());
  // The directory sync is recorded as Directory although Barrier was asked for, and it comes after
  // the sync of the file.
  EXPECT_EQ(fs_.syncs(), (std::vector<SyncCall>{{SyncKind::Full, temp_},
                                                {SyncKind::Directory, dir_}}));
  EXPECT_EQ(fs_.renames(), (std::vector<std::pair<std::string, std::string>>{{temp_, final_}}));
  const auto events = fs_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().op, FsOp::WriteFile);
  EXPECT_EQ(events.front().path, temp_);
  EXPECT_FALSE(std::filesystem::exists(temp_));

  auto read = read_manifest_file(fs_, final_, 10);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read.value(), manifest(1));
}

TEST_F(ManifestFileTest, SyncModes) {
  ASSERT_TRUE(write_manifest_file(fs_, dir_, manifest(1), SyncMode::None, SyncMode::None).ok());
  EXPECT_TRUE(fs_.syncs().empty());
  // Drops the records of the first write, so the list below belongs to the second write alone.
  fs_.clear();
  ASSERT_TRUE(write_manifest_file(fs_, dir_, manifest(2), SyncMode::Barrier, SyncMode::None).ok());
  EXPECT_EQ(fs_.syncs(), (std::vector<SyncCall>{{SyncKind::Barrier, temp_}}));
}

TEST_F(ManifestFileTest, FailuresNameTheirPathAndKeepTheOldManifest) {
  ASSERT_TRUE(write_manifest_file(fs_, dir_, manifest(1), SyncMode::None, SyncMode::None).ok());

  struct Case {
    FsOp op;
    std::string path;
    uint64_t generation_after;
  };
  // A failed rename is reported under its target, manifest.qe, while a failed write or file sync
  // is reported under the temporary name.
  const Case cases[] = {
      {FsOp::WriteFile, temp_, 1},
      {FsOp::SyncFile, temp_, 1},
      {FsOp::Rename, final_, 1},
      {FsOp::SyncDirectory, dir_, 2},  // after the rename: the new one stands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    // The fault hits one call and is then used up, which is why the restoring write at the end of
    // the loop succeeds.
    fs_.fail_next(c.op, IoError::from_errno(EIO));
    auto r = write_manifest_file(fs_, dir_, manifest(2), SyncMode::Full, SyncMode::Full);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<ManifestError::Io>());
    EXPECT_EQ(r.error().as<ManifestError::Io>()->path, c.path);
    EXPECT_EQ(r.error().message(), "manifest I/O " + c.path + ": " + os_error_text(EIO) +
                                       " (os error " + std::to_string(EIO) + ")");
    auto read = read_manifest_file(fs_, final_, 10);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->generation, c.generation_after);
    // Put generation 1 back for the next case.
    ASSERT_TRUE(write_manifest_file(fs_, dir_, manifest(1), SyncMode::None, SyncMode::None).ok());
  }
}

TEST_F(ManifestFileTest, EncodingFailureTouchesNoFile) {
  Manifest bad = manifest(1);
  bad.segments[0].epoch_id = 5;  // no registry entry names it
  auto r = write_manifest_file(fs_, dir_, bad, SyncMode::Full, SyncMode::Full);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<ManifestError::UnknownSegmentEpoch>());
  // The recorder saw no operation at all, so the refusal came before the temporary file was
  // created.
  EXPECT_TRUE(fs_.events().empty());
}

TEST_F(ManifestFileTest, ReadChecksTheDurableEnd) {
  ASSERT_TRUE(write_manifest_file(fs_, dir_, manifest(1), SyncMode::None, SyncMode::None).ok());
  EXPECT_TRUE(read_manifest_file(fs_, final_, 10).ok());
  // The manifest has absorbed the log up to 10. A durable end of 10 just covers that; with 9 it
  // would rely on a record the log may not hold.
  auto ahead = read_manifest_file(fs_, final_, 9);
  ASSERT_FALSE(ahead.ok());
  EXPECT_EQ(ahead.error().message(), "manifest log sequence 10 is ahead of durable WAL end 9");

  auto missing = read_manifest_file(fs_, dir_ + "/nothing", 10);
  ASSERT_FALSE(missing.ok());
  ASSERT_TRUE(missing.error().is<ManifestError::Io>());
  EXPECT_EQ(missing.error().as<ManifestError::Io>()->source.kind(), IoErrorKind::NotFound);

  // A damaged file names the path in its framing error.
  ASSERT_TRUE(os_file_system().write_file(final_, Bytes(20, 0)).ok());
  // Twenty bytes cannot hold the 32-byte header, so the length is what the error reports, not the
  // zeroed magic.
  auto damaged = read_manifest_file(fs_, final_, 10);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message(),
            "artifact " + final_ + " failed Length: need 32 header bytes, got 20");
}

}  // namespace
}  // namespace qe
