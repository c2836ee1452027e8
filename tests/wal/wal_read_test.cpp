/*
 * Covers building a WAL file image, scanning it and loading it from disk. encode_wal_file_image
 * makes a header with a base sequence followed by frames numbered on from it; scan_wal_frames
 * reads such bytes, and read_and_scan_wal_file does the same for a path and gives each retained
 * record its own frame. A torn, empty or missing log is reported in status with a successful
 * result, while a failed read is an error. The last test pins message texts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "support/recording_file_system.h"
#include "wal/wal_image.h"
#include "wal/wal_read.h"

namespace qe {
namespace {

// The process id and test name in the directory keep test processes running side by side apart;
// SetUp also clears what an aborted run with the same name left.
class WalReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qe-wal-read-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "wal.qe").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const Bytes& bytes) { ASSERT_TRUE(os_file_system().write_file(path_, bytes).ok()); }

  std::filesystem::path dir_;
  std::string path_;
};

// Record i holds i + 1 bytes of value i, so length alone tells records apart. These are not valid
// documents: encoding, scanning and loading leave the payload undecoded.
std::vector<WalPayloadRecord> records(size_t n) {
  std::vector<WalPayloadRecord> out;
  for (size_t i = 0; i < n; ++i) out.push_back({7, Bytes(i + 1, static_cast<uint8_t>(i))});
  return out;
}

TEST(WalImage, HeaderThenConsecutiveFrames) {
  auto image = encode_wal_file_image(1, {});
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->size(), 40u);

  image = encode_wal_file_image(10, records(3));
  ASSERT_TRUE(image.ok());
  const WalScan scan = scan_wal_frames(image.value());
  EXPECT_EQ(scan.status.end, WalScanEnd::Clean);
  ASSERT_EQ(scan.frames.size(), 3u);
  // Numbers follow on from the base: 10, 11, 12.
  EXPECT_EQ(scan.frames[2].sequence, 12u);
  EXPECT_EQ(scan.frames[2].payload_length, 3u);
}

TEST(WalImage, NoRecordTakesTheLastSequence) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Two records take max - 2 and max - 1; a third would take max itself, which is refused even
  // though it fits the type.
  EXPECT_TRUE(encode_wal_file_image(max - 2, records(2)).ok());
  auto image = encode_wal_file_image(max - 2, records(3));
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().message(), "WAL sequence space exhausted");
  // A header alone may name it as the base.
  EXPECT_TRUE(encode_wal_file_image(max, {}).ok());
}

TEST_F(WalReadTest, MissingFileIsNotAnError) {
  auto loaded = read_and_scan_wal_file(os_file_system(), path_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->status.end, WalScanEnd::Missing);
  EXPECT_TRUE(loaded->records.empty());
  // No header means no base to count from, so both stay 0.
  EXPECT_EQ(loaded->next_sequence, 0u);
  EXPECT_EQ(loaded->last_sequence, 0u);
}

TEST_F(WalReadTest, EmptyFileHasAMissingHeader) {
  write({});
  auto loaded = read_and_scan_wal_file(os_file_system(), path_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->status.end, WalScanEnd::InvalidHeader);
  ASSERT_TRUE(loaded->status.header_error.has_value());
  EXPECT_TRUE(loaded->status.header_error->is<WalFileHeaderError::Missing>());
  EXPECT_EQ(loaded->next_sequence, 0u);
}

TEST_F(WalReadTest, HeaderOnlyLog) {
  write(encode_wal_file_image(42, {}).value());
  auto loaded = read_and_scan_wal_file(os_file_system(), path_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->status.end, WalScanEnd::Clean);
  EXPECT_EQ(loaded->next_sequence, 42u);
  // With no records this is the base less one.
  EXPECT_EQ(loaded->last_sequence, 41u);
}

TEST_F(WalReadTest, RecordsOwnTheirFramesAndATornTailIsKeptAsTheEnd) {
  Bytes image = encode_wal_file_image(5, records(3)).value();
  // The frames are 23, 24 and 25 bytes; the third keeps 23 of its 25.
  image.erase(image.end() - 2, image.end());  // tear the last frame
  write(image);
  auto loaded = read_and_scan_wal_file(os_file_system(), path_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->status.end, WalScanEnd::BodyTruncated);
  ASSERT_EQ(loaded->records.size(), 2u);
  EXPECT_EQ(loaded->last_sequence, 6u);
  // The torn record's number, 7, is free to be used again.
  EXPECT_EQ(loaded->next_sequence, 7u);
  for (size_t i = 0; i < 2; ++i) {
    const RetainedWalRecord& r = loaded->records[i];
    // Offsets count within the record's own buffer and not within the file, so start is 0 for the
    // second record too.
    EXPECT_EQ(r.start, 0u);
    EXPECT_EQ(r.end, r.bytes->size());
    EXPECT_EQ(r.end, i + 1 + 22);
    EXPECT_EQ(r.kind, 7u);
    auto frame = decode_retained_wal_record(r);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->sequence, 5 + i);
    EXPECT_EQ(r.sequence, 5 + i);
  }
}

TEST_F(WalReadTest, ReadFailureIsIo) {
  // The file is there and valid, so the injected failure is the only cause for an error.
  write(encode_wal_file_image(1, {}).value());
  RecordingFileSystem fs;
  fs.fail_next(FsOp::ReadFile);
  auto loaded = read_and_scan_wal_file(fs, path_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().is<WalReadError::Io>());
  EXPECT_EQ(loaded.error().message().rfind("WAL read: ", 0), 0u);
  EXPECT_NE(loaded.error().cause(), nullptr);
}

TEST(WalErrors, Messages) {
  EXPECT_EQ(WalWriterError::failed({IoErrorKind::WriteZero, "failed to write whole buffer"}).message(),
            "WAL writer failed with WriteZero: failed to write whole buffer");
  EXPECT_EQ(WalWriterError::poisoned("WAL state mutex").message(), "WAL state mutex poisoned");
  // 2^32 is one more than a u32 can hold.
  EXPECT_EQ(WalWriterError::record(WalFrameEncodeError(uint64_t{1} << 32)).message(),
            "WAL record: WAL payload length 4294967296 exceeds u32");
  EXPECT_EQ(WalRetireError::beyond_durable(9, 7).message(),
            "cannot retire WAL sequence 9 past durable end 7");
  EXPECT_EQ(WalRetireError::beyond_durable(9, std::nullopt).message(),
            "cannot retire WAL sequence 9 before any sequence is durable");
  EXPECT_EQ(WalReadError::invalid_recovered_range(40, 90, 60).message(),
            "WAL recovered range 40..90 exceeds 60 bytes");

  WalRecoveryStop stop;
  stop.kind = WalRecoveryStop::Kind::SequenceRegression;
  stop.expected = 3;
  stop.actual = 2;
  stop.location = 80;
  const auto recovery = WalRecoveryError::stopped(WalScanEnd::SequenceRegression, stop);
  EXPECT_EQ(recovery.code(), 6);
  EXPECT_EQ(recovery.message(),
            "WAL recovery stopped at byte 80: SequenceRegression { expected: 3, actual: 2, "
            "location: 80 }");
  EXPECT_EQ(WalRecoveryError::missing().code(), 7);
  EXPECT_EQ(WalRecoveryError::missing().message(), "WAL recovery path is missing");
}

}  // namespace
}  // namespace qe
