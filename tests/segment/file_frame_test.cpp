/*
 * Pins the byte layout of single-block files, the order in which damage is reported, and which
 * family, version and quantization scheme ids are accepted. The damage cases encode a good file,
 * edit a field at a fixed offset and compare the FormatCheck and detail text that come back. The
 * trailer hashes everything before it, so an edit aimed at another check is followed by
 * rewrite_trailer, or the stale hash could be reported instead. The payload starts at 40, its
 * checksum follows it directly, and the trailer is the last 8 bytes.
 */
#include "segment/file_frame.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

namespace qe {
namespace {

// Drops spaces, then turns each pair of digits into one byte, so "0f00" gives 0x0f and 0x00. An
// odd last digit is left out because the loop needs a full pair.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Recomputes the whole-file trailer after a deliberate edit.
void rewrite_trailer(Bytes& file) {
  // Needs a file of at least 8 bytes, since size() - 8 would wrap on a shorter one.
  store_u64(file.data() + file.size() - 8, XXH3_64bits(file.data(), file.size() - 8));
}

// Hands the error back so that callers can go on to its detail and values. gtest's ASSERT macros
// need a void function, so an unexpected success is recorded with ADD_FAILURE and an error saying
// so is returned.
FormatError expect_error(const Result<SingleBlockFile, FormatError>& r, FormatCheck check) {
  if (r.ok()) {
    ADD_FAILURE() << "expected a " << format_check_name(check) << " failure";
    return FormatError("", FormatCheck::ObjectIdentity, "read succeeded");
  }
  EXPECT_EQ(r.error().check, check) << r.error().message();
  return r.error();
}

TEST(FileFrame, EmptyPurgeIntentMatchesGoldenBytes) {
  // Worked out by hand: magic, family 15, version 1, flags 0, header length
  // 32, file length 56, payload length 0, XXH3 of no bytes, XXH3 of bytes 0..47.
  const Bytes golden = from_hex(
      "56455a4f56455a49 0f00 0100 00000000 2000000000000000 3800000000000000 "
      "0000000000000000 c294d3380580062d 430f444fa4ab3ec0");
  // Stops on a wrong length, because the loads below read up to byte 56.
  ASSERT_EQ(golden.size(), 56u);
  // Checks both hashes inside the golden bytes against the library, so that the encoder is not
  // compared with a mistyped constant.
  EXPECT_EQ(load_u64(golden.data() + 40), XXH3_64bits(nullptr, 0));
  EXPECT_EQ(load_u64(golden.data() + 48), XXH3_64bits(golden.data(), 48));

  EXPECT_EQ(encode_single_block_file(kFamilyPurgeIntent, 0, {}), golden);
  auto read = read_single_block_file("purge.qe", kFamilyPurgeIntent, golden);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_TRUE(read->payload.empty());
  EXPECT_EQ(read->header.file_length, 56u);
  EXPECT_EQ(read->header.header_length, 32u);
}

TEST(FileFrame, PayloadLayoutAndZeroCopyRead) {
  const Bytes payload = {1, 2, 3, 4, 5};
  const Bytes file = encode_single_block_file(kFamilyManifest, 0, payload);
  // The 5 payload bytes take offsets 40 to 44, so the payload checksum sits at 45, the trailer at
  // 53 and the file ends at 61.
  ASSERT_EQ(file.size(), payload.size() + 56);
  EXPECT_EQ(load_u16(file.data() + 10), 2u);  // manifest's current version
  EXPECT_EQ(load_u64(file.data() + 32), payload.size());
  EXPECT_EQ(load_u64(file.data() + 45), XXH3_64bits(payload.data(), payload.size()));
  EXPECT_EQ(load_u64(file.data() + 53), XXH3_64bits(file.data(), 53));

  auto read = read_single_block_file("manifest.qe", kFamilyManifest, file);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->payload.data(), file.data() + 40);  // a view, not a copy
  EXPECT_EQ(Bytes(read->payload.begin(), read->payload.end()), payload);
}

TEST(FileFrame, DamageIsReportedByTheRightCheck) {
  const Bytes good = encode_single_block_file(kFamilyPurgeIntent, 0, Bytes{9, 8, 7});

  Bytes flipped = good;
  // Byte 41 is the second payload byte, so the payload checksum and the trailer are both stale
  // now. Getting FileChecksum back shows that the trailer is compared first.
  flipped[41] ^= 1;
  const auto file_err = expect_error(read_single_block_file("p", kFamilyPurgeIntent, flipped),
                                      FormatCheck::FileChecksum);
  const uint64_t stored = load_u64(good.data() + good.size() - 8);
  const uint64_t computed = XXH3_64bits(flipped.data(), flipped.size() - 8);
  EXPECT_EQ(std::get<ChecksumMismatch>(file_err.values), (ChecksumMismatch{stored, computed}));
  EXPECT_EQ(file_err.message(),
            "artifact p failed FileChecksum: expected " + format_checksum(stored) + ", computed " +
                format_checksum(computed));

  // With the trailer matching again, the payload checksum is the one value that still describes
  // the original bytes.
  rewrite_trailer(flipped);
  const auto block_err = expect_error(read_single_block_file("p", kFamilyPurgeIntent, flipped),
                                       FormatCheck::BlockChecksum);
  EXPECT_EQ(std::get<ChecksumMismatch>(block_err.values).actual, XXH3_64bits(flipped.data() + 40, 3));

  // An appended byte fails on length before any checksum is looked at.
  Bytes longer = good;
  // The file length field holds 56 + 3 = 59 and is not updated here.
  longer.push_back(0);
  EXPECT_EQ(expect_error(read_single_block_file("p", kFamilyPurgeIntent, longer), FormatCheck::FileLength).detail,
            "declared 59, actual 60");

  // Non-zero flags are accepted.
  Bytes flagged = good;
  // The trailer covers the flags at offset 12, so it has to be rewritten for this read to succeed.
  store_u32(flagged.data() + 12, 0xdeadbeef);
  rewrite_trailer(flagged);
  EXPECT_TRUE(read_single_block_file("p", kFamilyPurgeIntent, flagged).ok());

  Bytes header40 = good;
  // 40 is above the minimum of 32 that the common header parser enforces, but a single-block file
  // needs exactly 32.
  store_u64(header40.data() + 16, 40);
  rewrite_trailer(header40);
  EXPECT_EQ(expect_error(read_single_block_file("p", kFamilyPurgeIntent, header40), FormatCheck::HeaderLength).detail,
            "single-block header must be 32, got 40");

  // A payload length that disagrees with the file, and one that overflows.
  Bytes wrong_len = good;
  // 40 + 2 payload bytes + 8 checksum bytes ends at 50, while the trailer of this 59-byte file
  // starts at 51.
  store_u64(wrong_len.data() + 32, 2);
  rewrite_trailer(wrong_len);
  EXPECT_EQ(expect_error(read_single_block_file("p", kFamilyPurgeIntent, wrong_len), FormatCheck::BlockLength).detail,
            "framed block ends at 50, trailer starts at 51");
  // Adding the payload start of 40 to UINT64_MAX - 39 wraps to 0. With UINT64_MAX - 47 the block
  // end is 2^64 - 8, which still fits, and the sum wraps once the 8 checksum bytes are added.
  for (auto [len, text] : {std::pair<uint64_t, const char*>{UINT64_MAX - 39, "block end overflow"},
                           {UINT64_MAX - 47, "checksum end overflow"}}) {
    Bytes huge = good;
    store_u64(huge.data() + 32, len);
    rewrite_trailer(huge);
    EXPECT_EQ(expect_error(read_single_block_file("p", kFamilyPurgeIntent, huge), FormatCheck::BlockLength).detail,
              text);
  }
}

// The edits below leave the trailer stale, yet the damaged header field is what gets reported.
TEST(FileFrame, CommonHeaderChecksInOrder) {
  const Bytes good = encode_single_block_file(kFamilyManifest, 0, {});

  auto short_read = parse_common_file_header("m", kFamilyManifest, ByteView(good).first(31));
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().message(), "artifact m failed Length: need 32 header bytes, got 31");

  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  auto magic = parse_common_file_header("m", kFamilyManifest, bad_magic);
  ASSERT_FALSE(magic.ok());
  EXPECT_EQ(magic.error().detail,
            "expected [86, 69, 90, 79, 86, 69, 90, 73], got [88, 69, 90, 79, 86, 69, 90, 73]");

  // This file is intact, and fails just because the caller expected another family.
  const Bytes purge = encode_single_block_file(kFamilyPurgeIntent, 0, {});
  auto family = parse_common_file_header("m", kFamilyManifest, purge);
  ASSERT_FALSE(family.ok());
  EXPECT_EQ(family.error().check, FormatCheck::Family);
  EXPECT_EQ(family.error().detail, "expected 10, got 15");
  EXPECT_EQ(std::get<FamilyMismatch>(family.error().values), (FamilyMismatch{10, 15}));
  EXPECT_FALSE(family.error().version_range.has_value());

  // The manifest family accepts version 2 alone, so one version above and one below are refused.
  // The range in the error carries the version found, then the two accepted bounds.
  for (auto [version, range] : {std::pair<uint16_t, VersionRange>{3, {3, 2, 2}}, {1, {1, 2, 2}}}) {
    Bytes v = good;
    store_u16(v.data() + 10, version);
    auto r = parse_common_file_header("manifest.qe", kFamilyManifest, v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().check, FormatCheck::Version);
    EXPECT_EQ(r.error().detail, "format family 10 version " + std::to_string(version) +
                                    " is outside accepted range 2..=2");
    EXPECT_EQ(r.error().version_range, range);
  }

  // The version check looks at the expected family, so an unknown expected
  // family reports a Version failure without a range.
  Bytes unknown = good;
  // The stored and the expected family agree on 20, so the family comparison passes and the
  // version lookup is what fails.
  store_u16(unknown.data() + 8, 20);
  auto u = parse_common_file_header("x", 20, unknown);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().detail, "unknown format family 20");
  EXPECT_FALSE(u.error().version_range.has_value());

  Bytes short_header = good;
  store_u64(short_header.data() + 16, 16);
  auto h = parse_common_file_header("m", kFamilyManifest, short_header);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(), "artifact m failed HeaderLength: header length 16 is below 32");

  // The error prints the same through its base class.
  const Error& base = h.error();
  EXPECT_EQ(base.message(), h.error().message());
}

// Families 0 and 20 are unknown, while family 2 exists but has no version 0. Scheme ids 3 and 5
// are reported as retired rather than unknown, which keeps an old id apart from one that was never
// assigned.
TEST(FormatRegistry, FamiliesAndSchemes) {
  EXPECT_EQ(*lookup_format_family(10, 2), (FormatFamily{10, 2, 2, 2}));
  EXPECT_EQ(*lookup_format_family(19, 1), (FormatFamily{19, 1, 1, 1}));
  EXPECT_EQ(lookup_format_family(0, 1).error().message(), "unknown format family 0");
  EXPECT_TRUE(lookup_format_family(20, 1).error().is<FormatRegistryError::UnknownFamily>());
  EXPECT_TRUE(lookup_format_family(2, 0).error().is<FormatRegistryError::UnsupportedVersion>());

  for (uint16_t ok_id : {0, 1, 2, 4}) EXPECT_TRUE(check_quantization_scheme(ok_id).ok()) << ok_id;
  EXPECT_EQ(check_quantization_scheme(3).error().message(), "quantization scheme id 3 is permanently retired");
  EXPECT_TRUE(check_quantization_scheme(5).error().is<FormatRegistryError::RetiredScheme>());
  EXPECT_EQ(check_quantization_scheme(6).error().message(), "unknown quantization scheme 6");
  EXPECT_TRUE(check_quantization_scheme(65535).error().is<FormatRegistryError::UnknownScheme>());
}

TEST(FileFrame, FieldReadersRefuseShortOrOutOfRangeOffsets) {
  const Bytes b = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Each offset is the last one that fits in 9 bytes: 7 + 2, 5 + 4 and 1 + 8 all end at 9. The
  // values are little-endian, so bytes 8, 9 read as 0x0908. One offset further has to fail.
  EXPECT_EQ(*read_u16_field_at("a", b, 7), 0x0908u);
  EXPECT_EQ(*read_u32_field_at("a", b, 5), 0x09080706u);
  EXPECT_EQ(*read_u64_field_at("a", b, 1), 0x0908070605040302ull);
  EXPECT_EQ(read_u16_field_at("a", b, 8).error().message(), "artifact a failed Length: missing u16 at 8");
  EXPECT_EQ(read_u32_field_at("a", b, 6).error().detail, "missing u32 at 6");
  EXPECT_EQ(read_u64_field_at("a", b, 2).error().detail, "missing u64 at 2");
  // UINT64_MAX + 8 wraps to 7, which would pass a plain "end <= size" test on 9 bytes.
  EXPECT_EQ(read_u64_field_at("a", b, UINT64_MAX).error().detail,
            "missing u64 at 18446744073709551615");
}

}  // namespace
}  // namespace qe
