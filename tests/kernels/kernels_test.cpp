// Defined results of the kernel slots, checked on every family this
// processor has.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kernels/dispatch.h"
#include "kernels/scalar.h"
#include "quant/bits4/controlled.h"
#include "quant/int8.h"

namespace qe {
namespace {

// The scalar table comes first and is always present; the AVX2 one joins only when its getter
// returns non-null. On a processor without it the loops below still run, over one family.
std::vector<const KernelTable*> families() {
  std::vector<const KernelTable*> t{&scalar_kernel_table()};
  if (avx2_kernel_table()) t.push_back(avx2_kernel_table());
  return t;
}

// Halves are listed with the float they must become. For 0x3555 the exponent field is 13 and the
// mantissa 341, so the value is (1 + 341/1024) * 2^-2 = 0.333251953125. 0x03ff and 0x0400 are
// neighbours on the two sides of the subnormal limit: 1023 and 1024 steps of 2^-24.
TEST(HalfToFloat, ConvertsEveryClassExactly) {
  struct Case {
    uint16_t half;
    float value;
  } cases[] = {
      {0x0000, 0.0f},         {0x3c00, 1.0f},         {0xc000, -2.0f},
      {0x3555, 0.333251953125f}, {0x7bff, 65504.0f},  {0x0001, 0x1p-24f},
      {0x03ff, 1023 * 0x1p-24f}, {0x8001, -0x1p-24f}, {0x0400, 0x1p-14f},
      {0x7c00, std::numeric_limits<float>::infinity()},
      {0xfc00, -std::numeric_limits<float>::infinity()},
  };
  // Bits are compared rather than floats, because == would let -0.0 pass for +0.0.
  for (const auto& c : cases)
    EXPECT_EQ(std::bit_cast<uint32_t>(half_to_float(c.half)), std::bit_cast<uint32_t>(c.value))
        << std::hex << c.half;
  EXPECT_EQ(std::bit_cast<uint32_t>(half_to_float(0x8000)), 0x80000000u);  // -0.0
  // NaN keeps its sign and payload.
  EXPECT_EQ(std::bit_cast<uint32_t>(half_to_float(0x7e01)), 0x7fc02000u);
  // The mantissa 0x100 moves up by 13 bits to 0x200000, under the sign and full exponent
  // 0xff800000. The quiet bit stays clear, so a conversion that quiets NaNs would fail here.
  EXPECT_EQ(std::bit_cast<uint32_t>(half_to_float(0xfd00)), 0xffa00000u);
}

// Length 3 has only left-over values, while 40 is two blocks of sixteen plus eight. The infinities
// near the end therefore land in the remainder, and the NaN at index 0 lands in a block when n is
// 40.
TEST(Kernels, HalfInfinityAndNanPropagate) {
  for (const KernelTable* t : families()) {
    for (size_t n : {size_t{3}, size_t{40}}) {
      std::vector<uint16_t> a(n, 0x3c00), b(n, 0x3c00);
      a[n - 2] = 0x7c00;  // +inf
      EXPECT_EQ(t->f16_dot(a.data(), n, b.data(), n), std::numeric_limits<float>::infinity());
      a[n - 2] = 0xfc00;  // -inf
      EXPECT_EQ(t->f16_dot(a.data(), n, b.data(), n), -std::numeric_limits<float>::infinity());
      // This needs the -inf still standing at n - 2 from the step before; the two infinities of
      // opposite sign add up to NaN.
      a[n - 1] = 0x7c00;  // +inf + -inf
      EXPECT_TRUE(std::isnan(t->f16_dot(a.data(), n, b.data(), n)));
      // Resetting to ones removes both infinities, so a NaN result can come only from the element
      // set next.
      a.assign(n, 0x3c00);
      a[0] = 0x7e00;  // NaN
      EXPECT_TRUE(std::isnan(t->f16_dot(a.data(), n, b.data(), n)));
    }
  }
}

TEST(Kernels, IntegerResults) {
  for (const KernelTable* t : families()) {
    const int8_t a[] = {1, -2, 3, -128};
    const int8_t b[] = {4, 5, -6, -128};
    // -128 * -128 = 16384 is the largest product two int8 values can give; the whole sum is 16360.
    EXPECT_EQ(t->int8_dot(a, 4, b, 4), 4 - 10 - 18 + 16384);
    // The shorter length bounds the sum: 1 * 4 + -2 * 5 = -6.
    EXPECT_EQ(t->int8_dot(a, 4, b, 2), -6);
    const uint8_t x[] = {0xff, 0x0f, 0x00};
    const uint8_t y[] = {0x00, 0x0f, 0x81};
    EXPECT_EQ(t->hamming(x, 3, y, 3), 8u + 0u + 2u);

    // Rows: count = min(outputs, rows that fit); the rest is left alone.
    const int8_t rows[] = {1, 1, 1, 2, 2, 2, 3, 3};
    int32_t out[4] = {-1, -1, -1, -1};
    // Eight values at stride 3 hold two whole rows, and the trailing 3, 3 is not scored. Row 0
    // gives 1 - 2 = -1 and row 1 gives 2 - 4 = -2.
    t->int8_dot_rows(a, 2, rows, 8, 3, out, 4);  // query (1, -2) meets the first 2 of 3
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], -2);
    EXPECT_EQ(out[2], -1);  // only two whole rows
    EXPECT_EQ(out[3], -1);
    t->int8_dot_rows(a, 2, rows, 8, 0, out, 4);  // stride 0 zeroes everything
    for (int32_t v : out) EXPECT_EQ(v, 0);
    t->int8_dot_rows(a, 0, rows, 8, 4, out + 1, 3);  // empty query
    EXPECT_EQ(out[1], 0);
  }
}

// A nibble c stands for the odd level 2c - 15, from -15 to 15, and the high nibble of a byte
// belongs to the earlier position. In the second query nibbles 8, 15 and 3 become 1, 15 and -9, so
// the result is 2 - 45 - 45 = -88.
TEST(Kernels, Bit4NibblePairing) {
  for (const KernelTable* t : families()) {
    const int8_t q[] = {1, 1};
    const uint8_t code[] = {0xF0};
    EXPECT_EQ(t->bit4_int8_dot(q, 2, code, 1), 0);  // 15 - 15
    const int8_t q3[] = {2, -3, 5};
    const uint8_t code3[] = {0x8F, 0x30};  // nibbles 8, 15, 3 (+ padding)
    EXPECT_EQ(t->bit4_int8_dot(q3, 3, code3, 2), 1 * 2 + 15 * -3 + -9 * 5);

    // d = 33: the high nibble of byte 16 pairs with position 32, its low
    // nibble with nothing.
    std::vector<int8_t> q33(33, 0);
    q33[32] = 7;
    std::vector<uint8_t> c33(17, 0x00);
    c33[16] = 0xA5;
    // The raw form works on unshifted nibbles as 2 * sum(q * c) - 15 * sum(q), which is why the
    // caller passes the query sum, here 7. Nibble 10 gives 140 - 105 = 35, the same as level 5
    // times 7.
    EXPECT_EQ(t->bit4_int8_dot_raw(q33.data(), 33, 7, c33.data(), 17), 2 * 7 * 10 - 15 * 7);
    EXPECT_EQ(t->bit4_int8_dot(q33.data(), 33, c33.data(), 17), (2 * 10 - 15) * 7);
    // A code too short for the last block skips it.
    EXPECT_EQ(t->bit4_int8_dot_raw(q33.data(), 33, 7, c33.data(), 16), -15 * 7);
  }
}

// The raw-nibble form over a block-layout query equals the dimension-order
// form over the same query, for any dimension.
TEST(Kernels, RawNibbleFormMatchesDimensionOrder) {
  std::mt19937_64 rng(7);
  for (const KernelTable* t : families()) {
    for (size_t d : {1, 2, 5, 31, 32, 33, 64, 100, 129, 768}) {
      std::vector<int8_t> q(d), blocked(d);
      std::vector<uint8_t> code(bit4_code_bytes(d));
      int32_t sum = 0;
      // The remainder modulo 255 less 127 keeps the values within -127..127, so -128 does not
      // occur. The sum does not depend on order and so serves the rearranged query too.
      for (auto& v : q) sum += (v = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127));
      for (auto& c : code) c = static_cast<uint8_t>(rng());
      // With an odd dimension the last low nibble pairs with no position, so it is cleared as
      // padding.
      if (d % 2) code.back() &= 0xF0;
      lay_out_query_blocks(q, blocked);
      EXPECT_EQ(t->bit4_int8_dot_raw(blocked.data(), d, sum, code.data(), code.size()),
                t->bit4_int8_dot(q.data(), d, code.data(), code.size()))
          << d;
    }
  }
}

TEST(Kernels, Bit4ScoreRowsEqualSingleEstimates) {
  std::mt19937_64 rng(9);
  const size_t d = 100, f = bit4_code_bytes(d), rows = 6;
  std::vector<int8_t> q(d);
  int32_t qsum = 0;
  for (auto& v : q) qsum += (v = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127));
  std::vector<uint8_t> codes(rows * f);
  for (auto& c : codes) c = static_cast<uint8_t>(rng());
  std::vector<Bit4Factors> factors(rows, Bit4Factors{1.5f, 2.0f, 0.75f});
  // Row 4 still has a random code, so a zero here shows that f0 decides before the product counts.
  factors[4].f0 = 0.0f;  // scored 0.0 whatever its code
  const double scale = 0.003;
  for (const KernelTable* t : families()) {
    std::vector<float> out(rows, -1.0f);
    t->bit4_score_rows(q.data(), d, qsum, codes.data(), codes.size(), d, factors.data(), rows,
                       scale, out.data(), rows);
    for (size_t r = 0; r < rows; ++r) {
      // The expected score repeats the order of operations: f0 * f2 first, then the scale, then
      // the integer, all in double with one rounding to float at the end. For the other rows the
      // multiplier is 0.003 * 1.5 * 0.75 = 0.003375. Regrouping the factors could change the last
      // bit, and the comparison is by bits.
      const int32_t v = t->bit4_int8_dot_raw(q.data(), d, qsum, codes.data() + r * f, f);
      const float expected =
          factors[r].f0 == 0.0f
              ? 0.0f
              : static_cast<float>((scale * (double(factors[r].f0) * double(factors[r].f2))) * double(v));
      EXPECT_EQ(std::bit_cast<uint32_t>(out[r]), std::bit_cast<uint32_t>(expected)) << r;
    }
    EXPECT_EQ(out[4], 0.0f);
    std::vector<float> zeros(3, -1.0f);
    // With zero dimensions there is no code to read, and the three outputs offered are set to zero
    // although six factors are given.
    t->bit4_score_rows(q.data(), d, qsum, codes.data(), codes.size(), 0, factors.data(), rows,
                       scale, zeros.data(), 3);
    for (float z : zeros) EXPECT_EQ(z, 0.0f);
    const uint8_t* lanes[4] = {codes.data(), codes.data(), codes.data(), codes.data()};
    float lane_out[4] = {1, 1, 1, 1};
    // A code length of zero must yield 0.0 in all four lanes, although the raw product of a
    // too-short code leaves -15 times the query sum.
    t->bit4_score_lanes(q.data(), d, qsum, lanes, 0, factors.data(), scale, lane_out);
    for (float z : lane_out) EXPECT_EQ(z, 0.0f);
  }
}

// With a quantized query and an encoded row, the estimate approximates the
// true inner product.
TEST(Kernels, Bit4EstimateApproximatesTheInnerProduct) {
  std::mt19937_64 rng(3);
  std::normal_distribution<float> n01(0.0f, 1.0f);
  const size_t d = 256;
  std::vector<float> x(d), y(d);
  for (auto& v : x) v = n01(rng);
  // Since 0.64 + 0.36 = 1, y keeps unit variance and correlates with x at 0.8. The inner product
  // is then expected near 0.8 * 256, about 205, far enough from zero for a relative tolerance to
  // mean something.
  for (size_t i = 0; i < d; ++i) y[i] = 0.8f * x[i] + 0.6f * n01(rng);
  double exact = 0.0;
  for (size_t i = 0; i < d; ++i) exact += double(x[i]) * y[i];
  std::vector<uint8_t> code(bit4_code_bytes(d));
  auto factors = encode_bit4_controlled(x, code);
  ASSERT_TRUE(factors.ok());
  auto query = quantize_query_int8_stochastic(y, 0);
  ASSERT_TRUE(query.ok());
  for (const KernelTable* t : families()) {
    float est = 0.0f;
    t->bit4_score_rows(query->codes.data(), d, query->code_sum, code.data(), code.size(), d,
                       &factors.value(), 1, query->scale, &est, 1);
    EXPECT_NEAR(est, exact, 0.05 * std::fabs(exact));
  }
}

}  // namespace
}  // namespace qe
