/*
 * Pins the byte format of the consolidation checkpoint and its life on disk. A one-input sample is
 * encoded and compared with hand-written bytes, then damaged field by field to see which message
 * decoding gives. Edited copies get a fresh trailing checksum where the fault under test lies
 * behind it, so that the checksum cannot be what fails. The last test takes the same sample
 * through write, read and remove in a temporary directory.
 */
#include "tier/consolidation_checkpoint.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sys/checksum.h"
#include "tier/tier_ids.h"

namespace qe {
namespace {

// Sixteen consecutive byte values, so ids starting at 0x01, 0x11 and 0x21 share no byte and a
// misplaced id shows up in the layout comparison.
SegmentId id_with(uint8_t first) {
  SegmentId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}

// A checkpoint that decoding accepts: with one input, the cursor must stand at (1, 0), past the
// last input. Its second half keeps its default, which encodes as 0.
ConsolidationCheckpoint one_input() {
  ConsolidationCheckpoint c;
  c.inputs = {id_with(0x01)};
  c.staged_id = id_with(0x11);
  c.output_id = id_with(0x21);
  c.staged_rows = 5;
  c.cursor_input = 1;
  c.staged_digest = 0x0102030405060708ull;
  return c;
}

// Replaces the trailing checksum after an edit.
void reseal(Bytes& bytes) { store_u64(bytes.data() + bytes.size() - 8, xxh3_64(bytes.data(), bytes.size() - 8)); }

TEST(ConsolidationCheckpoint, GoldenOneInputLayout) {
  auto encoded = encode_consolidation_checkpoint(one_input());
  ASSERT_TRUE(encoded.ok());
  // Eight magic bytes, the version at offset 8, reserved bytes from 10 and the input count at 12,
  // all little-endian.
  Bytes expected = {'Q', 'E', 'C', 'O', 'N', 'C', 'P', '1', 1, 0, 0, 0, 1, 0, 0, 0};
  for (uint8_t first : {0x01, 0x11, 0x21})
    for (int i = 0; i < 16; ++i) expected.push_back(static_cast<uint8_t>(first + i));
  for (uint8_t b : {5, 0, 0, 0, 0, 0, 0, 0}) expected.push_back(b);        // staged rows
  for (uint8_t b : {1, 0, 0, 0, 0, 0, 0, 0}) expected.push_back(b);        // cursor (1, 0)
  // The digest has eight different bytes, so a wrong byte order cannot pass.
  for (uint8_t b : {8, 7, 6, 5, 4, 3, 2, 1}) expected.push_back(b);        // staged digest
  // 16 header bytes, three 16-byte ids and three 8-byte fields: 16 + 48 + 24 = 88. The checksum
  // covers exactly these and brings the file to 96.
  ASSERT_EQ(expected.size(), 88u);
  append_u64(expected, xxh3_64(expected.data(), expected.size()));
  EXPECT_EQ(encoded.value(), expected);
  auto decoded = decode_consolidation_checkpoint(ByteView(expected));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded.value(), one_input());
}

TEST(ConsolidationCheckpoint, DecodeErrorsInCheckOrder) {
  const Bytes good = encode_consolidation_checkpoint(one_input()).value();
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    // False only for the truncated case, whose length error has to be reported even though the
    // last eight bytes no longer hold a matching checksum.
    bool reseal;
    std::string message;
  };
  const std::string prefix = "consolidation checkpoint is corrupt: ";
  const std::vector<Case> cases = {
      {"95 bytes", [](Bytes& b) { b.resize(95); }, false, "truncated: need at least 96 bytes, got 95"},
      {"magic", [](Bytes& b) { b[0] = 'X'; }, true, "magic does not match QECONCP1"},
      {"version", [](Bytes& b) { b[8] = 2; }, true, "version 2, expected 1"},
      {"reserved", [](Bytes& b) { b[10] = 1; }, true, "reserved bytes are non-zero"},
      {"count 0", [](Bytes& b) { store_u32(b.data() + 12, 0); }, true, "input count 0 is outside 1..=65536"},
      {"count 65537", [](Bytes& b) { store_u32(b.data() + 12, 65537); }, true,
       "input count 65537 is outside 1..=65536"},
      {"count 2 in 96 bytes", [](Bytes& b) { store_u32(b.data() + 12, 2); }, true,
       "length 96 bytes, declared layout needs 112"},
      {"cursor (0, 0)", [](Bytes& b) { store_u32(b.data() + 72, 0); }, true, "cursor (0, 0) is not terminal for 1 inputs"},
      {"cursor (1, 5)", [](Bytes& b) { store_u32(b.data() + 76, 5); }, true, "cursor (1, 5) is not terminal for 1 inputs"},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy, so faults do not add up.
    Bytes bytes = good;
    c.edit(bytes);
    if (c.reseal) reseal(bytes);
    auto decoded = decode_consolidation_checkpoint(ByteView(bytes));
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().message(), prefix + c.message) << c.name;
  }

  // A flipped payload byte: both checksums in hexadecimal.
  Bytes flipped = good;
  // Offset 60 lies in the output id (48 to 63), which turns 0x2d into 0x2c. Without resealing, the
  // checksum stored at 88 still belongs to the original bytes.
  flipped[60] ^= 1;
  auto decoded = decode_consolidation_checkpoint(ByteView(flipped));
  ASSERT_FALSE(decoded.ok());
  char expected[128];
  std::snprintf(expected, sizeof expected, "xxh3-64 expected 0x%016llx, computed 0x%016llx",
                static_cast<unsigned long long>(load_u64(flipped.data() + 88)),
                static_cast<unsigned long long>(xxh3_64(flipped.data(), 88)));
  EXPECT_EQ(decoded.error().message(), prefix + expected);

  // Two equal input ids.
  ConsolidationCheckpoint two = one_input();
  two.inputs = {id_with(0x01), id_with(0x02)};
  Bytes pair = encode_consolidation_checkpoint(two).value();
  // The ids start at 16 and 32, so this copies the first over the second. The duplicate is made
  // after encoding, in the bytes themselves, and equal neighbours break the strictly ascending
  // order.
  std::memcpy(pair.data() + 32, pair.data() + 16, 16);
  reseal(pair);
  decoded = decode_consolidation_checkpoint(ByteView(pair));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message(), prefix + "input ids are not strictly ascending");
}

TEST(ConsolidationCheckpoint, WriteReadRemoveThroughTheDirectory) {
  char pattern[] = "/tmp/qe-concp-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  StoreFileSystem& fs = os_file_system();
  // A missing checkpoint is a normal state: reading succeeds with no value, and removing it
  // succeeds too.
  auto absent = read_consolidation_checkpoint(fs, dir);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value().has_value());
  EXPECT_TRUE(remove_consolidation_checkpoint(fs, dir).ok());

  // The input count limit holds on writing as well, where it is reported as a geometry error, not
  // as corruption.
  ConsolidationCheckpoint empty = one_input();
  empty.inputs.clear();
  auto refused = write_consolidation_checkpoint(fs, dir, empty, SyncMode::None, SyncMode::None);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "consolidation geometry: checkpoint input count 0 is outside 1..=65536");

  ASSERT_TRUE(write_consolidation_checkpoint(fs, dir, one_input(), SyncMode::Full, SyncMode::Full).ok());
  // The temporary name must be gone once the write has succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir + "/.consolidate.checkpoint.tmp"));
  auto read = read_consolidation_checkpoint(fs, dir);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read.value().has_value());
  EXPECT_EQ(*read.value(), one_input());
  ASSERT_TRUE(remove_consolidation_checkpoint(fs, dir).ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/.consolidate.checkpoint"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qe
