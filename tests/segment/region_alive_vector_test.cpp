// Alive and vector region bodies.
#include <gtest/gtest.h>

#include <chrono>

#include "segment/alive_region.h"
#include "segment/vector_region.h"
#include "segment_test_image.h"

namespace qe {
namespace {

using namespace qe::testing;

// Lays out the row count in bytes 0-3, the declared bitmap length in bytes 4-7 and the raw bitmap
// from byte 8. `declared` is not compared with the size of `bitmap`, so a test can build a region
// whose length field disagrees with its contents.
Buf alive_bytes(uint32_t rows, uint32_t declared, std::vector<uint8_t> bitmap) {
  Buf b;
  put32(b, rows);
  put32(b, declared);
  b.insert(b.end(), bitmap.begin(), bitmap.end());
  return b;
}

// Reduces a decode to one string so that table cases can compare success and failure alike; the
// decoded sets are dropped.
std::string alive_outcome(const Buf& region) {
  auto r = decode_alive_region(region);
  return r.ok() ? "ok" : r.error().message();
}

TEST(AliveRegion, EncodesRowsLeastSignificantBitFirst) {
  EXPECT_TRUE(encode_alive_region(0, Roaring()) == alive_bytes(0, 0, {}));
  Roaring alive;
  for (uint32_t r : {0u, 2u, 3u, 8u}) alive.add(r);
  // Rows 0, 2 and 3 set bits 0, 2 and 3 of the first byte, 0b1101 or 0x0d. Row 8 is bit 0 of the
  // second byte, and nine rows round up to two bytes.
  EXPECT_TRUE(encode_alive_region(9, alive) == alive_bytes(9, 2, {0x0d, 0x01}));
  // Members past the row count are not rows of the segment: they must not
  // reach the padding bits, or the file would not read back.
  alive.add(10);
  // Row 10 would fall on bit 2 of the second byte, inside the padding, while row 1000 would need
  // byte 125, far past the two-byte bitmap. The two adds cover both ways of lying outside nine
  // rows.
  alive.add(1000);
  const Bytes encoded = encode_alive_region(9, alive);
  EXPECT_TRUE(encoded == alive_bytes(9, 2, {0x0d, 0x01}));
  EXPECT_EQ(alive_outcome(encoded), "ok");
}

TEST(AliveRegion, DecodeChecks) {
  struct Case {
    Buf region;
    std::string message;
  };
  // Nine rows use only bit 0 of the second byte, so 0x02 and 0x80 probe the lowest and highest
  // padding bits, and 16 rows leave no padding to check. A cut in either fixed field reports
  // invalid columns, but a cut bitmap reports invalid metadata, so the error kind depends on where
  // the bytes run out.
  const Case cases[] = {
      {alive_bytes(0, 0, {}), "ok"},
      {Buf{9, 0, 0}, "segment columns are invalid: alive truncated at 0, need 4, total 3"},
      {Buf{9, 0, 0, 0, 2, 0}, "segment columns are invalid: alive truncated at 4, need 4, total 6"},
      {alive_bytes(9, 1, {0}), "segment alive set is invalid: bitmap length 1, expected 2"},
      {alive_bytes(9, 2, {0xff, 0x01, 0}), "segment alive set is invalid: alive has 1 trailing bytes"},
      {alive_bytes(9, 2, {0xff, 0x02}), "segment alive set is invalid: non-zero bitmap tail padding"},
      {alive_bytes(9, 2, {0xff, 0x80}), "segment alive set is invalid: non-zero bitmap tail padding"},
      {alive_bytes(16, 2, {0xff, 0xff}), "ok"},
      {alive_bytes(9, 2, {0x00}), "segment metadata is invalid: alive truncated at 8, need 2, total 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(alive_outcome(c.region), c.message);

  // This region ends after one of its two declared bitmap bytes. The error must carry the numbers
  // as a typed provenance value too, not only inside the printed message.
  auto truncated = decode_alive_region(alive_bytes(9, 2, {0x00}));
  ASSERT_FALSE(truncated.ok());
  ASSERT_TRUE(truncated.error().is<SegmentError::MetadataSemantic>());
  EXPECT_EQ(truncated.error().as<SegmentError::MetadataSemantic>()->provenance, MetadataProvenance(AliveBitmapTruncation{9, 8, 2, 1}));
}

TEST(AliveRegion, HugeRowCountInSmallRegionFailsFast) {
  const auto start = std::chrono::steady_clock::now();
  // 536870912 is (2^32 - 1) / 8 rounded up, so the declared length agrees with the row count and
  // passes that check. Only the comparison with the 100 bytes present can refuse it, and it must
  // come before any work or allocation sized by the claimed rows; the time limit guards that
  // order.
  Buf region = alive_bytes(UINT32_MAX, 536870912, {});
  region.resize(100, 0xff);
  auto r = decode_alive_region(region);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "segment metadata is invalid: alive truncated at 8, need 536870912, total 100");
}

TEST(AliveRegion, SetsMatchTheBitsForAnyPattern) {
  // A linear congruential generator with a fixed start gives the same rounds on every run. The
  // product wraps in 64 bits by design, and the shift keeps the high bits because the low bits of
  // such a generator have short periods.
  uint64_t state = 99;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  for (int round = 0; round < 200; ++round) {
    // Row counts run from 0 to 699, which takes in the empty set and lengths that fill neither a
    // last byte nor a last word.
    const uint32_t rows = next() % 700;
    Roaring alive;
    // Mix long runs and single bits so the run walk crosses word boundaries.
    const uint32_t density = next() % 4;
    for (uint32_t r = 0; r < rows; ++r) {
      // Density 0 picks rows at random. Density 1 alternates runs of 67 dead and 67 alive rows, so
      // each run starts 3 bits further into a 64-bit word than the one before. Density 2 clears
      // only row 5 of every 64, and density 3 leaves no row alive.
      const bool on = density == 0 ? next() % 2 : density == 1 ? (r / 67) % 2 : density == 2 ? r % 64 != 5 : false;
      if (on) alive.add(r);
    }
    auto decoded = decode_alive_region(encode_alive_region(rows, alive));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->row_count, rows);
    EXPECT_TRUE(decoded->alive == alive) << round;
    // The loop below shows that each row is in exactly one of the two sets. The sum adds that
    // neither set holds a member at or past `rows`.
    EXPECT_EQ(decoded->alive.cardinality() + decoded->deleted.cardinality(), rows);
    for (uint32_t r = 0; r < rows; ++r) ASSERT_NE(decoded->alive.contains(r), decoded->deleted.contains(r));
  }
}

// The fields add up to 32 bytes: scheme at 0, space at 2, dims at 4, code stride at 8, factor
// stride at 12, transform kind at 14, seed at 16, rows at 24 and reserved at 28. Tests elsewhere
// rely on that total for body offsets and region sizes.
Buf vector_header(uint16_t scheme, uint16_t space, uint32_t dims, uint32_t stride, uint16_t fstride,
                  uint16_t tkind, uint64_t seed, uint32_t rows, uint32_t reserved) {
  Buf b;
  put16(b, scheme);
  put16(b, space);
  put32(b, dims);
  put32(b, stride);
  put16(b, fstride);
  put16(b, tkind);
  put64(b, seed);
  put32(b, rows);
  put32(b, reserved);
  return b;
}

std::string header_outcome(const Buf& b) {
  auto r = parse_vector_region_header(b);
  return r.ok() ? "ok" : r.error().message();
}

TEST(VectorRegion, HeaderChecks) {
  // The valid base case. Each refusal below changes one field of it, so the message can come only
  // from that field; the last one instead cuts the header to 30 bytes, in the middle of the
  // reserved field at 28.
  const Buf good = vector_header(4, 0, 7, 4, 12, 0, 0, 3, 0);
  auto h = parse_vector_region_header(good);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(encode_vector_region_header(*h) == good);
  EXPECT_EQ(header_outcome(vector_header(3, 0, 7, 4, 12, 0, 0, 3, 0)),
            "segment geometry is invalid: quantization scheme id 3 is permanently retired");
  EXPECT_EQ(header_outcome(vector_header(4, 1, 7, 4, 12, 0, 0, 3, 0)),
            "segment geometry is invalid: v1 vector_space_id must be 0, got 1");
  EXPECT_EQ(header_outcome(vector_header(4, 0, 7, 4, 12, 0, 1, 3, 0)),
            "segment geometry is invalid: v1 transform must be identity/0, got kind 0 seed 1");
  EXPECT_EQ(header_outcome(vector_header(4, 0, 7, 4, 12, 0, 0, 3, 9)),
            "segment geometry is invalid: vector header reserved field must be 0, got 9");
  EXPECT_EQ(header_outcome(Buf(good.begin(), good.begin() + 30)),
            "segment columns are invalid: vector-header truncated at 28, need 4, total 30");
}

TEST(VectorRegion, StridesFollowTheScheme) {
  // Bit4, 7 dims: code stride 4, factor stride 12.
  const Bit4FactorWords bit4[2] = {{1, 2, 3}, {4, 5, 6}};
  const float rescore[14] = {};
  const uint8_t codes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Two dimensions share a byte and an odd last one takes its own, so 7 dims need 4 bytes and two
  // rows need 8. The factor stride of 12 is three 4-byte words.
  auto r = encode_vector_regions(2, 7, 4, std::span<const Bit4FactorWords>(bit4), codes, rescore);
  ASSERT_TRUE(r.ok()) << r.error().message();
  Buf expected_codes = vector_header(4, 0, 7, 4, 12, 0, 0, 2, 0);
  expected_codes.insert(expected_codes.end(), codes, codes + 8);
  EXPECT_TRUE(r->codes == expected_codes);
  Buf expected_factors = vector_header(4, 0, 7, 4, 12, 0, 0, 2, 0);
  for (float f : {1, 2, 3, 4, 5, 6}) putf(expected_factors, f);
  EXPECT_TRUE(r->factors == expected_factors);
  // The rescore header has scheme 0 and no factors although the codes are Bit4, because these rows
  // are plain floats: 7 * 4 = 28 bytes each. The zero fill below matches since 0.0f is all zero
  // bits.
  Buf expected_rescore = vector_header(0, 0, 7, 28, 0, 0, 0, 2, 0);
  expected_rescore.resize(32 + 14 * 4, 0);
  EXPECT_TRUE(r->rescore == expected_rescore);

  // F32: factors are the header alone, code stride 4 * dims.
  const float f32[6] = {1, 2, 3, 4, 5, 6};
  // The same six floats serve as codes and as rescore values, 2 rows of 3 dims, or 24 bytes.
  auto f = encode_vector_regions(2, 3, 0, F32NoFactors{}, ByteView(reinterpret_cast<const uint8_t*>(f32), 24), f32);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->factors.size(), 32u);
  EXPECT_EQ(parse_vector_region_header(f->codes)->code_row_stride, 12u);

  // Int8: one byte per dimension, two factor words per row.
  const Int8FactorWords int8[1] = {{0.5f, -1.0f}};
  const uint8_t int8_codes[3] = {1, 2, 3};
  auto i = encode_vector_regions(1, 3, 2, std::span<const Int8FactorWords>(int8), int8_codes, std::span(f32, 3));
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(parse_vector_region_header(i->factors)->factor_stride, 8);
  // The 32-byte header plus one row of two 4-byte factor words.
  EXPECT_EQ(i->factors.size(), 40u);
}

TEST(VectorRegion, EncoderRefusals) {
  const Bit4FactorWords bit4[1] = {{1, 2, 3}};
  const Int8FactorWords int8[1] = {{1, 2}};
  const float floats[8] = {};
  const uint8_t codes[8] = {};
  auto message = [](const Result<EncodedVectorRegions, SegmentError>& r) {
    return r.ok() ? std::string("ok") : r.error().message();
  };
  const std::string g = "segment geometry is invalid: ";
  // F16 segments cannot be written: each factor kind demands another scheme.
  EXPECT_EQ(message(encode_vector_regions(1, 2, 1, F32NoFactors{}, ByteView(codes, 8), std::span(floats, 2))),
            g + "F32 factors require scheme 0, got 1");
  EXPECT_EQ(message(encode_vector_regions(1, 2, 1, std::span<const Bit4FactorWords>(bit4), ByteView(codes, 1),
                                          std::span(floats, 2))),
            g + "Bit4 factors require scheme 4, got 1");
  EXPECT_EQ(message(encode_vector_regions(1, 2, 1, std::span<const Int8FactorWords>(int8), ByteView(codes, 2),
                                          std::span(floats, 2))),
            g + "Int8 factors require scheme 2, got 1");
  // Two rows of two dims need 2 code bytes and 4 rescore values, which are supplied, so the single
  // factor row is the only mismatch.
  EXPECT_EQ(message(encode_vector_regions(2, 2, 4, std::span<const Bit4FactorWords>(bit4), ByteView(codes, 2),
                                          std::span(floats, 4))),
            g + "factor rows 1, expected 2");
  EXPECT_EQ(message(encode_vector_regions(1, 3, 4, std::span<const Bit4FactorWords>(bit4), ByteView(codes, 1),
                                          std::span(floats, 3))),
            g + "code bytes 1, expected 2");
  EXPECT_EQ(message(encode_vector_regions(1, 2, 2, std::span<const Int8FactorWords>(int8), ByteView(codes, 2),
                                          std::span(floats, 3))),
            g + "rescore values 3, expected 2");
  // Four bytes for each of 2^30 dims is 2^32, one more than a u32 can hold. With zero rows every
  // body is empty, so the refusal comes from the stride itself and not from the data size.
  EXPECT_EQ(message(encode_vector_regions(0, 1u << 30, 0, F32NoFactors{}, ByteView(), {})),
            g + "row stride exceeds u32");
  // The Bit4 code stride is 2^29 and fits; the float rescore stride is again 2^32 and does not.
  EXPECT_EQ(message(encode_vector_regions(0, 1u << 30, 4, std::span<const Bit4FactorWords>(), ByteView(), {})),
            g + "rescore stride exceeds u32");
}

}  // namespace
}  // namespace qe
