/*
 * Pins the on-disk bytes of the WAL file header and of single frames, together with the exact
 * error texts for damaged input. Valid encodings are compared with literal hex or with checksums
 * computed here by xxHash, then decoded again. The failure tests start from a valid encoding and
 * patch or shorten it. The last test goes one level up, to a retained record that names a range
 * inside a shared buffer and hands that range to the frame decoder.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>

#include "wal/retained_record.h"
#include "wal/wal_file_header.h"
#include "wal/wal_frame.h"

namespace qe {
namespace {

// Spaces are dropped before the digits are paired, so a literal can be grouped by field. A single
// digit left over at the end is ignored.
Bytes from_hex(std::string hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Puts the lowest byte first by shifting, so the result does not depend on the host: 40 becomes 28
// hex followed by seven zero bytes.
Bytes le64(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

TEST(WalFileHeader, GoldenBytesForBaseSequenceOne) {
  // The groups are magic (8 bytes), family 11 and version 1 (2 each), flags (4), header length 28
  // hex = 40, file length 0 and base sequence 1 (8 each), which adds up to 40 bytes.
  const Bytes expected = from_hex(
      "56455a4f56455a49 0b00 0100 00000000 2800000000000000 0000000000000000 0100000000000000");
  const auto header = encode_wal_file_header(1);
  EXPECT_EQ(Bytes(header.begin(), header.end()), expected);
  auto base = read_wal_file_header(expected);
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base.value(), 1u);
}

TEST(WalFileHeader, Failures) {
  const auto good = encode_wal_file_header(7);
  // Copies the valid header on each call, so patches never add up and each case has one wrong
  // field. The patch must fit within the 40 bytes, as the copy does not grow.
  auto with = [&](size_t offset, Bytes patch) {
    Bytes b(good.begin(), good.end());
    std::copy(patch.begin(), patch.end(), b.begin() + offset);
    return b;
  };
  struct Case {
    const char* name;
    Bytes file;
    WalFileHeaderError::Kind kind;
    std::string message;
  };
  // Offsets follow the layout above: family at 8, version at 10, header length at 16, file length
  // at 24. Both 16 and 48 are refused as header length, since only exactly 40 is accepted.
  const Case cases[] = {
      {"empty", {}, WalFileHeaderError::Kind::Missing, "WAL file header is missing"},
      {"twenty bytes", Bytes(good.begin(), good.begin() + 20),
       WalFileHeaderError::Kind::Truncated, "WAL file header needs 40 bytes, got 20"},
      {"magic", with(0, {'X'}), WalFileHeaderError::Kind::WrongMagic,
       "WAL magic expected [86, 69, 90, 79, 86, 69, 90, 73], got [88, 69, 90, 79, 86, 69, 90, "
       "73]"},
      {"family", with(8, {10, 0}), WalFileHeaderError::Kind::WrongFamily,
       "WAL family expected 11, got 10"},
      {"version", with(10, {2, 0}), WalFileHeaderError::Kind::UnsupportedVersion,
       "WAL family 11 version 2 is outside accepted range 1..=1"},
      {"header length below 32", with(16, le64(16)),
       WalFileHeaderError::Kind::InvalidHeaderLength, "WAL header length expected 40, got 16"},
      {"header length 48", with(16, le64(48)), WalFileHeaderError::Kind::InvalidHeaderLength,
       "WAL header length expected 40, got 48"},
      {"file length", with(24, le64(5)), WalFileHeaderError::Kind::NonZeroFileLength,
       "WAL file length must be zero, got 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_wal_file_header(c.file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The flags are never judged.
  auto flagged = read_wal_file_header(with(12, {0xff, 0xff, 0xff, 0xff}));
  ASSERT_TRUE(flagged.ok());
  EXPECT_EQ(flagged.value(), 7u);
}

TEST(WalFrame, EmptyPayloadGoldenBytes) {
  Bytes out;
  ASSERT_TRUE(encode_wal_frame({}, 1, 7, out).ok());
  // Payload length (4 bytes), sequence (8) and kind (2) make a 14-byte header. The 8-byte checksum
  // brings an empty frame to 22.
  Bytes expected = from_hex("00000000 0100000000000000 0700");
  // Hashed before the sum is appended, because the checksum does not cover itself.
  const uint64_t checksum = XXH3_64bits(expected.data(), expected.size());
  const Bytes sum = le64(checksum);
  expected.insert(expected.end(), sum.begin(), sum.end());
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.size(), 22u);

  auto frame = decode_wal_frame(out);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->sequence, 1u);
  EXPECT_EQ(frame->kind, 7u);
  EXPECT_EQ(frame->payload_length, 0u);
  EXPECT_EQ(frame->framed_length, 22u);
}

TEST(WalFrame, PayloadRoundTripAndChecksumCoversHeaderAndPayload) {
  const Bytes payload = {1, 2, 3, 4, 5};
  Bytes out = {0xaa};  // frames append to what the buffer already holds
  // All eight bytes of this sequence differ, so a swapped or lost byte would show after decoding.
  ASSERT_TRUE(encode_wal_frame(payload, 0x0102030405060708ull, 2, out).ok());
  ASSERT_EQ(out.size(), 1 + 5 + 22u);
  // Skips the byte that was already in the buffer: the hash covers the 14 header bytes and 5
  // payload bytes of this frame alone.
  const uint64_t checksum = XXH3_64bits(out.data() + 1, 14 + 5);
  EXPECT_EQ(Bytes(out.end() - 8, out.end()), le64(checksum));

  auto frame = decode_wal_frame(ByteView(out).subspan(1));
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(Bytes(frame->payload.begin(), frame->payload.end()), payload);
  EXPECT_EQ(frame->sequence, 0x0102030405060708ull);
  EXPECT_EQ(frame->kind, 2u);
}

TEST(WalFrame, DecodeFailures) {
  Bytes frame;
  // Three payload bytes make a frame of 14 + 3 + 8 = 25 bytes; the cuts at 13 and 24 each fall one
  // byte short of a limit.
  ASSERT_TRUE(encode_wal_frame(Bytes{9, 9, 9}, 4, 7, frame).ok());

  auto short_header = decode_wal_frame(ByteView(frame).first(13));
  ASSERT_FALSE(short_header.ok());
  EXPECT_EQ(short_header.error().message(), "WAL header needs 14 bytes, got 13");

  auto short_body = decode_wal_frame(ByteView(frame).first(24));
  ASSERT_FALSE(short_body.ok());
  EXPECT_TRUE(short_body.error().is<WalFrameError::BodyTruncated>());
  EXPECT_EQ(short_body.error().message(), "WAL payload length 3 needs 25 framed bytes, got 24");

  Bytes damaged = frame;
  // The payload occupies bytes 14 to 16, so this flips a bit in its second byte. The length field
  // stays intact, and decoding gets as far as the checksum.
  damaged[15] ^= 1;
  auto bad = decode_wal_frame(damaged);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<WalFrameError::ChecksumMismatch>());
  // The checksum stored in the frame equals the hash of its 17 undamaged bytes, and the decoder's
  // own result equals the hash of the damaged ones.
  const uint64_t stored = XXH3_64bits(frame.data(), 17);
  const uint64_t computed = XXH3_64bits(damaged.data(), 17);
  char text[128];
  std::snprintf(text, sizeof text, "WAL checksum expected 0x%016llx, computed 0x%016llx",
                static_cast<unsigned long long>(stored), static_cast<unsigned long long>(computed));
  EXPECT_EQ(bad.error().message(), text);
}

TEST(RetainedWalRecord, DecodesItsRangeAndRefusesRangesOutsideItsBuffer) {
  auto bytes = std::make_shared<Bytes>();
  // One filler byte makes the frame start at 1, so a decoder that ignored the start of the range
  // would fail.
  bytes->push_back(0);
  ASSERT_TRUE(encode_wal_frame(Bytes{1, 2}, 5, 7, *bytes).ok());
  // The range is half-open: 1 filler byte plus a frame of 14 + 2 + 8 = 24 gives 1..25.
  RetainedWalRecord record{bytes, 5, 1, bytes->size(), 7};
  auto frame = decode_retained_wal_record(record);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->sequence, 5u);

  // An end of 26 lies beyond the 25 bytes held, and the range itself is refused.
  record.end = bytes->size() + 1;
  auto out_of_range = decode_retained_wal_record(record);
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error().message(), "visible WAL encoded range 1..26 exceeds 25 bytes");

  // The range 1..24 fits the buffer but holds only 23 of the frame's 24 bytes. Here the frame
  // decoder refuses, and its message is passed on behind a prefix.
  record.end = bytes->size() - 1;
  auto cut = decode_retained_wal_record(record);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "visible WAL record: WAL payload length 2 needs 24 framed "
                                   "bytes, got 23");
}

}  // namespace
}  // namespace qe
