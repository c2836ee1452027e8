/*
 * Checks the unpacking of fixed-width bit-packed u32 blocks, the reading of one value from such a
 * block, and the saturating prefix sum. Random blocks are compared with slow bit-by-bit or 64-bit
 * reference functions, while hand-written blocks pin the exact bit order and the failure results.
 * The unpacker returns a success flag together with a byte count, and that count matters on
 * failure too, since it tells how much input the block needs. Generators use fixed seeds, so a
 * failing case can be repeated.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "segment/bit_packing.h"

namespace qe {
namespace {

// Bit-by-bit reading of the little-endian stream: the definition itself.
std::vector<uint32_t> naive_unpack(const std::vector<uint8_t>& in, unsigned width, size_t n) {
  // Starts from zeros because the loop below only ORs bits in.
  std::vector<uint32_t> out(n, 0);
  for (size_t i = 0; i < n; ++i) {
    for (unsigned b = 0; b < width; ++b) {
      // Bit b of value i sits at stream bit i * width + b, counted from the low bit of each byte.
      // With width 5, value 3 starts at bit 15, so its lowest bit is the top bit of byte 1 and the
      // other four are the low bits of byte 2.
      const size_t k = i * width + b;
      out[i] |= static_cast<uint32_t>((in[k / 8] >> (k % 8)) & 1u) << b;
    }
  }
  return out;
}

TEST(BitPackingTest, MatchesNaiveReferenceForEveryWidthAndBlockLength) {
  std::mt19937 rng(12345);
  for (size_t n : {7, 8, 9, 63, 64}) {
    for (unsigned width = 1; width <= 32; ++width) {
      // Rounds up to whole bytes: 7 values of width 5 take 35 bits, hence 5 bytes.
      const size_t bytes = (n * width + 7) / 8;
      // Exactly the block's bytes (every read must stay inside: ASan checks
      // the heap buffer), then with slack after it and at an odd address.
      for (size_t slack : {0, 1, 40}) {
        std::vector<uint8_t> storage(1 + bytes + slack);
        for (auto& b : storage) b = static_cast<uint8_t>(rng());
        // A separate heap copy of exactly the block's length, so the slack-free case has no spare
        // byte after its end, and the reference reads the same data in every case.
        std::vector<uint8_t> block(storage.begin() + 1, storage.begin() + 1 + bytes);
        ByteView input = slack == 0 ? ByteView(block) : ByteView(storage).subspan(1, bytes + slack);
        // The filler is non-zero so that an output element left unwritten shows up in the
        // comparison.
        std::vector<uint32_t> out(n, 0xdeadbeef);
        BitUnpackResult r = unpack_bit_packed_u32(input, static_cast<uint8_t>(width), n, out);
        ASSERT_TRUE(r.ok) << "n=" << n << " width=" << width;
        EXPECT_EQ(r.byte_count, bytes);
        ASSERT_EQ(out, naive_unpack(block, width, n)) << "n=" << n << " width=" << width
                                                      << " slack=" << slack;
      }
    }
  }
}

TEST(BitPackingTest, KnownBlocks) {
  // Width 1 reads from the low bit upwards, so the values are the binary literal read from right
  // to left.
  const std::vector<uint8_t> one_byte{0b10110001};
  std::vector<uint32_t> out(8);
  ASSERT_TRUE(unpack_bit_packed_u32(one_byte, 1, 8, out).ok);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 0, 0, 0, 1, 1, 0, 1}));

  // At width 32 each value is a plain little-endian word; the last one has just its top bit set,
  // which would expose a lost high bit.
  const std::vector<uint8_t> words{0x01, 0x02, 0x03, 0x04, 0xff, 0xff, 0xff, 0xff,
                                   0x00, 0x00, 0x00, 0x80};
  std::vector<uint32_t> three(3);
  BitUnpackResult r = unpack_bit_packed_u32(words, 32, 3, three);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.byte_count, 12u);
  EXPECT_EQ(three, (std::vector<uint32_t>{0x04030201u, 0xffffffffu, 0x80000000u}));
}

TEST(BitPackingTest, Failures) {
  std::vector<uint32_t> out(64, 7);
  const std::vector<uint8_t> one(1, 0xff);
  // Long enough for the blocks tested with it below, apart from the overflowing one, so those
  // failures come from the width or the output size and not from short input.
  const std::vector<uint8_t> many(1024, 0xff);

  // Width 5, 3 values need 2 bytes; 1 byte fails and says 2.
  BitUnpackResult r = unpack_bit_packed_u32(one, 5, 3, out);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.byte_count, 2u);

  for (unsigned width : {33u, 64u, 255u}) {
    EXPECT_FALSE(unpack_bit_packed_u32(many, static_cast<uint8_t>(width), 1, out).ok) << width;
  }
  // A refused width still reports the size: 8 values of 33 bits are 264 bits, or 33 bytes.
  EXPECT_EQ(unpack_bit_packed_u32(many, 33, 8, out).byte_count, 33u);

  // Output capacity below n fails at every width.
  std::vector<uint32_t> short_out(63);
  r = unpack_bit_packed_u32(many, 7, 64, short_out);
  EXPECT_FALSE(r.ok);
  // 64 values of 7 bits are 448 bits, so 56 bytes are reported even though the output is one
  // element short.
  EXPECT_EQ(r.byte_count, 56u);
  for (unsigned width = 0; width <= 32; ++width) {
    EXPECT_FALSE(unpack_bit_packed_u32(many, static_cast<uint8_t>(width), 64, short_out).ok)
        << "width " << width;
  }

  // n * width beyond 64 bits: fails, byte count 0, nothing read.
  r = unpack_bit_packed_u32(many, 8, std::numeric_limits<uint64_t>::max(), out);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.byte_count, 0u);
}

TEST(BitPackingTest, WidthZeroReadsNothing) {
  std::vector<uint32_t> out(64, 7);
  BitUnpackResult r = unpack_bit_packed_u32(ByteView(), 0, 64, out);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.byte_count, 0u);
  // Success with width 0 must overwrite the old sevens with zeros.
  EXPECT_EQ(out, std::vector<uint32_t>(64, 0));

  // A short output is a failure, never a success with fewer values.
  std::vector<uint32_t> short_out(10, 7);
  r = unpack_bit_packed_u32(ByteView(), 0, 11, short_out);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.byte_count, 0u);

  // With no values, null input and output are valid at width 0 and at a non-zero width alike.
  EXPECT_TRUE(unpack_bit_packed_u32(ByteView(), 0, 0, std::span<uint32_t>()).ok);
  EXPECT_TRUE(unpack_bit_packed_u32(ByteView(), 13, 0, std::span<uint32_t>()).ok);
}

// One value read alone agrees with the whole block's unpacking: the same
// value where it succeeds, none where it fails (inputs cut short, widths
// above 32), and 0 past the block.
TEST(BitPackingTest, OneValueReadsAsTheBlockUnpacks) {
  std::mt19937 rng(777);
  for (size_t n : {0, 1, 5, 64}) {
    for (unsigned width : {0u, 1u, 7u, 13u, 31u, 32u, 33u}) {
      const size_t bytes = (n * width + 7) / 8;
      for (size_t cut : {size_t{0}, size_t{1}}) {
        // Drops the last byte when cut is 1; a block of one byte or none becomes empty instead of
        // wrapping the unsigned subtraction.
        std::vector<uint8_t> block(bytes > cut ? bytes - cut : 0);
        for (auto& b : block) b = static_cast<uint8_t>(rng());
        std::vector<uint32_t> all(n);
        const bool ok = unpack_bit_packed_u32(block, static_cast<uint8_t>(width), n, all).ok;
        // Runs one index past the end, to i == n, to cover the zero returned beyond the block.
        for (uint64_t i = 0; i <= n; ++i) {
          const auto one = bit_packed_u32_at(block, static_cast<uint8_t>(width), n, i);
          // Success depends on the whole block and not on the index. Five values of width 13 need
          // 65 bits, so 9 bytes; with 8 bytes even value 0 is refused, though its own bits are
          // there.
          ASSERT_EQ(one.has_value(), ok) << n << " " << width << " " << cut << " " << i;
          if (ok) {
            EXPECT_EQ(*one, i < n ? all[i] : 0u) << n << " " << width << " " << i;
          }
        }
      }
    }
  }
}

std::vector<uint32_t> naive_prefix_sum(const std::vector<uint32_t>& deltas, uint32_t base) {
  std::vector<uint32_t> out;
  // A 64-bit sum cannot wrap here, since it is clamped to the u32 maximum before each further u32
  // is added. Once at the maximum it stays there.
  uint64_t sum = base;
  for (uint32_t d : deltas) {
    sum = std::min<uint64_t>(sum + d, 0xffffffffu);
    out.push_back(static_cast<uint32_t>(sum));
  }
  return out;
}

TEST(BitPackingTest, PrefixSumSaturates) {
  std::vector<uint32_t> values{3, 3, 3};
  // 4294967290 + 3 is 4294967293; the next step would give 4294967296, one above the u32 maximum,
  // so it and the value after it stay at 4294967295.
  prefix_sum_u32_saturating(values, 4294967290u);
  EXPECT_EQ(values, (std::vector<uint32_t>{4294967293u, 4294967295u, 4294967295u}));

  values = {0xffffffffu, 0xffffffffu, 1};
  prefix_sum_u32_saturating(values, 0xffffffffu);
  EXPECT_EQ(values, (std::vector<uint32_t>(3, 0xffffffffu)));

  std::vector<uint32_t> empty;
  prefix_sum_u32_saturating(empty, 5);
  EXPECT_TRUE(empty.empty());

  // Long buffers of mixed small and huge deltas, saturating part-way or not.
  std::mt19937 rng(7);
  for (size_t n : {1, 15, 16, 17, 64, 1000}) {
    for (uint32_t base : {0u, 1000u, 0xfffffff0u}) {
      std::vector<uint32_t> deltas(n);
      // About one delta in 16 is as large as 2^28 - 1 and the rest are below 100, so the point of
      // saturation varies with length and base. The base 0xfffffff0 leaves room for just 15.
      for (auto& d : deltas) d = rng() % 16 == 0 ? rng() >> 4 : rng() % 100;
      // The sum is done in place, so the deltas are kept for the reference.
      std::vector<uint32_t> got = deltas;
      prefix_sum_u32_saturating(got, base);
      EXPECT_EQ(got, naive_prefix_sum(deltas, base)) << "n=" << n << " base=" << base;
    }
  }
}

}  // namespace
}  // namespace qe
