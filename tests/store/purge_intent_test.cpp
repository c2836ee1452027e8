// The purge intent file: its bytes from the layout table, the decode
// failures in their order, the write's syncs and rename, and the token.
#include "store/purge_intent.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/recording_file_system.h"
#include "store/write_document.h"
#include "sys/bytes.h"

namespace qe {
namespace {

namespace stdfs = std::filesystem;

// Shifts spell out little-endian order whatever the host's own order: 0x0102 becomes 02 01
// followed by six zero bytes.
Bytes le64(uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}
Bytes le32(uint32_t v) {
  Bytes out(4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}
void put(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A framed intent built from the table: header, payload length, payload and
// both checksums, hashed here rather than by the code under test.
Bytes framed(const Bytes& payload, uint32_t flags = 0) {
  // The magic takes eight bytes, then family 15 and version 1 take two bytes each, low byte first.
  Bytes out = {'V', 'E', 'Z', 'O', 'V', 'E', 'Z', 'I', 15, 0, 1, 0};
  put(out, le32(flags));
  put(out, le64(32));
  // The 56 bytes around the payload are the 32-byte header, the 8-byte payload length and two
  // 8-byte checksums. A 16-byte payload therefore gives a file length of 72.
  put(out, le64(payload.size() + 56));
  put(out, le64(payload.size()));
  put(out, payload);
  put(out, le64(XXH3_64bits(payload.data(), payload.size())));
  // The closing checksum covers everything before it, the payload checksum included. The hash is
  // computed before put appends, so it does not cover itself.
  put(out, le64(XXH3_64bits(out.data(), out.size())));
  return out;
}

// The count is passed apart from the ids so that a case can make the two disagree. The fixed part
// is 16 bytes and each id adds 16.
Bytes payload_of(uint64_t digest, uint32_t count, uint32_t reserved, const std::vector<DocId>& ids) {
  Bytes out = le64(digest);
  put(out, le32(count));
  put(out, le32(reserved));
  for (const DocId& id : ids) out.insert(out.end(), id.begin(), id.end());
  return out;
}

class PurgeIntentFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qe-purge-intent-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  // A fatal gtest assertion cannot be used in a function that returns a value, so a failed read is
  // recorded with EXPECT and yields empty bytes.
  Bytes file_bytes() const {
    auto read = os_file_system().read_file(dir_ + "/purge.qe");
    EXPECT_TRUE(read.ok());
    return read.ok() ? read.value() : Bytes{};
  }
  // Writes the file without write_purge_intent, which lets a test place bytes that the writer
  // would not produce.
  void place(const Bytes& bytes) const { ASSERT_TRUE(os_file_system().write_file(dir_ + "/purge.qe", bytes).ok()); }

  std::string dir_;
};

TEST_F(PurgeIntentFile, AnEmptyIntentIsSeventyTwoBytesByteForByte) {
  ASSERT_TRUE(write_purge_intent(os_file_system(), dir_, 0x0102030405060708ull, {}, SyncMode::None, SyncMode::None).ok());
  const Bytes expected = {
      'V', 'E', 'Z', 'O', 'V', 'E', 'Z', 'I',  // magic
      0x0F, 0x00, 0x01, 0x00,                  // family 15, version 1
      0x00, 0x00, 0x00, 0x00,                  // flags
      0x20, 0, 0, 0, 0, 0, 0, 0,               // header length 32
      0x48, 0, 0, 0, 0, 0, 0, 0,               // file length 72
      0x10, 0, 0, 0, 0, 0, 0, 0,               // payload length 16
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // digest
      0, 0, 0, 0,                              // count
      0, 0, 0, 0,                              // reserved
  };
  Bytes with_sums = expected;
  // The payload starts at offset 40, after the 32-byte header and the 8-byte payload length, and
  // runs for 16 bytes. The two sums then bring the 56 bytes listed above to 72.
  put(with_sums, le64(XXH3_64bits(expected.data() + 40, 16)));
  put(with_sums, le64(XXH3_64bits(with_sums.data(), with_sums.size())));
  const Bytes written = file_bytes();
  EXPECT_EQ(written.size(), 72u);
  EXPECT_EQ(written, with_sums);
}

TEST_F(PurgeIntentFile, IdsAreWrittenLowHalfFirstAndReadBackInFileOrder) {
  const DocId two = doc_id_from_halves(0xAAAA, 2);
  const DocId one = doc_id_from_halves(0, 1);
  // The larger id goes first, so a writer or reader that sorted the ids would fail here.
  ASSERT_TRUE(write_purge_intent(os_file_system(), dir_, 77, std::vector<DocId>{two, one}, SyncMode::None,
                                 SyncMode::None)
                  .ok());
  // The ids are spelled out half by half because payload_of copies a DocId's own bytes and would
  // not show which half comes first.
  Bytes payload = payload_of(77, 2, 0, {});
  put(payload, le64(2));
  put(payload, le64(0xAAAA));
  put(payload, le64(1));
  put(payload, le64(0));
  EXPECT_EQ(file_bytes(), framed(payload));
  auto read = read_purge_intent(os_file_system(), dir_);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read.value().digest, 77u);
  EXPECT_EQ(read.value().ids, (std::vector<DocId>{two, one}));
}

TEST_F(PurgeIntentFile, PayloadFailuresAreReportedInTheirOrder) {
  const DocId id = doc_id_from_halves(0, 5);
  struct Case {
    const char* name;
    Bytes payload;
    std::string message;
  };
  // The short payloads each end one byte before a field is complete: 7 of 8 for the digest, 8 + 3
  // for the count, 12 + 3 for the reserved field. In the last case two ids need 16 + 2 * 16 = 48
  // bytes, but one id makes only 32.
  const std::vector<Case> cases = {
      {"short digest", Bytes(7, 0), "purge intent decode failed: u64 at 0 is truncated"},
      {"short count", Bytes(11, 0), "purge intent decode failed: u32 at 8 is truncated"},
      {"short reserved", Bytes(15, 0), "purge intent decode failed: u32 at 12 is truncated"},
      {"reserved set", payload_of(1, 1, 9, {id}), "purge intent decode failed: purge intent reserved field is non-zero"},
      {"count 2, one id", payload_of(1, 2, 0, {id}), "purge intent decode failed: purge intent bytes 32, expected 48"},
  };
  for (const Case& c : cases) {
    // Framing gives each bad payload correct lengths and checksums, so the read gets past the
    // frame and fails in the payload decode.
    place(framed(c.payload));
    auto read = read_purge_intent(os_file_system(), dir_);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().kind(), PurgeError::Kind::IntentDecode) << c.name;
    EXPECT_EQ(read.error().message(), c.message) << c.name;
  }
}

TEST_F(PurgeIntentFile, FrameAndFileFailures) {
  Bytes damaged = framed(payload_of(1, 0, 0, {}));
  // Byte 9 is the high byte of the little-endian family, so 15 becomes 0x0E0F. The closing
  // checksum is not recomputed and no longer matches either.
  damaged[9] = 14;  // another family
  place(damaged);
  auto read = read_purge_intent(os_file_system(), dir_);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), PurgeError::Kind::Intent);
  // rfind with position 0 matches only at the start, so this pins the artifact's path but not
  // which frame check failed.
  EXPECT_EQ(read.error().message().rfind("purge intent: artifact " + dir_ + "/purge.qe failed", 0), 0u)
      << read.error().message();

  // Header flags other than 0, with both checksums intact, fail the frame
  // check too.
  place(framed(payload_of(1, 0, 0, {}), 1));
  auto flagged = read_purge_intent(os_file_system(), dir_);
  ASSERT_FALSE(flagged.ok());
  EXPECT_EQ(flagged.error().kind(), PurgeError::Kind::Intent);
  EXPECT_EQ(flagged.error().message(), "purge intent: artifact " + dir_ +
                                           "/purge.qe failed HeaderLength: single-block header flags must be 0, got 1");

  stdfs::remove(dir_ + "/purge.qe");
  auto missing = read_purge_intent(os_file_system(), dir_);
  ASSERT_FALSE(missing.ok());
  // A file that cannot be read is a Store error, apart from Intent for a bad frame and
  // IntentDecode for a bad payload. Only the start of the message is compared, since the rest
  // comes from the I/O error.
  EXPECT_EQ(missing.error().kind(), PurgeError::Kind::Store);
  EXPECT_EQ(missing.error().message().rfind("store I/O " + dir_ + "/purge.qe: ", 0), 0u);
  auto removed = remove_purge_intent(os_file_system(), dir_, SyncMode::None);
  ASSERT_FALSE(removed.ok()) << "removing a missing intent is an error";
  EXPECT_EQ(removed.error().message().rfind("store I/O " + dir_ + "/purge.qe: ", 0), 0u);
}

TEST_F(PurgeIntentFile, WriteSyncsFollowTheModesAndOnlyTheRenameReplaces) {
  const std::string temp = dir_ + "/.purge.qe.tmp";
  const std::string target = dir_ + "/purge.qe";
  {
    RecordingFileSystem fs;
    // Two different modes show which sync each one governs: the first the temporary file, the
    // second the directory. The file must be synced before the directory, and the expected list
    // checks that order.
    ASSERT_TRUE(write_purge_intent(fs, dir_, 1, {}, SyncMode::Full, SyncMode::Barrier).ok());
    EXPECT_EQ(fs.syncs(), (std::vector<SyncCall>{{SyncKind::Full, temp}, {SyncKind::Directory, dir_}}));
  }
  {
    RecordingFileSystem fs;
    ASSERT_TRUE(write_purge_intent(fs, dir_, 2, {}, SyncMode::None, SyncMode::None).ok());
    EXPECT_TRUE(fs.syncs().empty());
    // Without any sync the new intent still replaces the one with digest 1 written above.
    EXPECT_EQ(read_purge_intent(os_file_system(), dir_).value().digest, 2u);
  }
  {
    RecordingFileSystem fs;
    // By the time the rename fails, digest 3 has gone only to the temporary file, so the target
    // still reads 2. The temporary file is left behind, and the error names the target path.
    fs.fail_next(FsOp::Rename, IoError::from_errno(EIO));
    auto failed = write_purge_intent(fs, dir_, 3, {}, SyncMode::None, SyncMode::None);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message().rfind("store I/O " + target + ": ", 0), 0u);
    EXPECT_EQ(read_purge_intent(os_file_system(), dir_).value().digest, 2u) << "the earlier intent stays";
    EXPECT_TRUE(stdfs::exists(temp));
  }
}

TEST(PurgeToken, HashesTheGenerationThenTheIds) {
  const DocId a = doc_id_from_halves(0x1111, 0x2222);
  const DocId b = doc_id_from_halves(0, 9);
  // The token's input is the generation in eight little-endian bytes, then each id with its low
  // half first: 8 + 2 * 16 = 40 bytes here. No count is hashed.
  Bytes input = le64(42);
  put(input, le64(0x2222));
  put(input, le64(0x1111));
  put(input, le64(9));
  put(input, le64(0));
  EXPECT_EQ(compute_purge_token(42, std::vector<DocId>{a, b}), XXH3_64bits(input.data(), input.size()));
  // An empty id list leaves just the eight generation bytes, the token an admission with nothing
  // to purge returns.
  const Bytes generation_only = le64(42);
  EXPECT_EQ(compute_purge_token(42, {}), XXH3_64bits(generation_only.data(), generation_only.size()));
}

}  // namespace
}  // namespace qe
