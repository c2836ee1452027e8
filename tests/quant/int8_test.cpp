/*
 * Checks int8 quantization of float vectors, from the random draws and the rounding of one
 * position up to whole vectors and error texts. Both quantizers divide by a step h = max|x| / 127.
 * The symmetric one rounds to the nearest code, while the stochastic one rounds up when a
 * position's draw is below the fraction of v = x / h, then stores the codes in blocks of 32 with
 * even offsets first. Codes, sums and scales are compared exactly, with worked numbers or with a
 * plain reference loop; only the mean over many seeds gets a tolerance. The tests share no state,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "quant/int8.h"
#include "quant/splitmix64.h"

namespace qe {
namespace {

using Codes = std::vector<int8_t>;

TEST(SplitMix64, PublishedSequenceForSeedZero) {
  SplitMix64 rng(0);
  EXPECT_EQ(rng.next(), 0xe220a8397b1dcdafull);
  EXPECT_EQ(rng.next(), 0x6e789e6aa1b965f4ull);
  EXPECT_EQ(rng.next(), 0x06c45d188009454full);
}

// draw_at counts positions from zero, so draw_at(seed, 0) is the first next(). This equality lets
// code compute the draw of a position directly and still agree with a generator that steps through
// all of them.
TEST(SplitMix64, DrawAtAPositionIsTheSequencesDrawThere) {
  for (uint64_t seed : {uint64_t{0}, uint64_t{7}, ~uint64_t{0}, uint64_t{0x9E3779B97F4A7C15}}) {
    SplitMix64 rng(seed);
    for (uint64_t i = 0; i < 300; ++i) ASSERT_EQ(SplitMix64::draw_at(seed, i), rng.next()) << seed << " " << i;
  }
}

// With a maximum of 1 the values scale to 127, -63.5 and 31.75, which become 127, -64 and 32, with
// sum 95. The scale is compared with ==, so max / 127 has to be computed in double.
TEST(Int8Symmetric, RoundsHalvesAwayFromZero) {
  const std::vector<float> x{1.0f, -0.5f, 0.25f};
  auto r = quantize_int8_symmetric(x);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->codes, (Codes{127, -64, 32}));
  EXPECT_EQ(r->scale, 1.0 / 127.0);
  EXPECT_EQ(r->code_sum, 95);

  auto m = quantize_int8_symmetric(std::vector<float>{-3.0f, 3.0f, 1.5f, -0.0f});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->codes, (Codes{-127, 127, 64, 0}));  // 63.5 rounds away from zero

  // An all-zero vector has no usable step. It succeeds with zero codes and scale 0 instead of
  // dividing by zero.
  auto z = quantize_int8_symmetric(std::vector<float>{0.0f, -0.0f});
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->codes, (Codes{0, 0}));
  EXPECT_EQ(z->scale, 0.0);
  EXPECT_EQ(z->code_sum, 0);
}

TEST(Int8Quantizers, InputChecksInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Filled with NaN on purpose: the length error can only come out if the length is checked before
  // the values are.
  std::vector<float> too_long(65537, nan);
  std::vector<float> bad(12, 1.0f);
  // Two bad values: the message must name the lower coordinate, 5, and not 9.
  bad[5] = nan;
  bad[9] = inf;
  struct Case {
    std::vector<float> x;
    const char* message;
  } cases[] = {
      {{}, "quantization vector must not be empty"},
      {too_long, "quantization dimension 65537 exceeds supported maximum 65536"},
      {bad, "quantization input is non-finite at coordinate 5"},
      {{1.0f, -inf}, "quantization input is non-finite at coordinate 1"},
  };
  for (const auto& c : cases) {
    auto a = quantize_int8_symmetric(c.x);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), c.message);
    auto b = quantize_query_int8_stochastic(c.x, 1);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), c.message);
  }
  // The limit is inclusive: 65536 values pass and 65537 fail.
  EXPECT_TRUE(quantize_int8_symmetric(std::vector<float>(65536, 1.0f)).ok());
}

TEST(Int8Stochastic, DrawsDecideRoundingPerPosition) {
  // max 1 gives v = 127 x. Seed 0's draws read as u ~ 0.883, 0.432, 0.026.
  // Position 0 (v = 0) is integral and never rounds up; position 1
  // (v ~ 63.5) rounds up with u ~ 0.432; position 2 (v = 127) stays.
  auto r = quantize_query_int8_stochastic(std::vector<float>{0.0f, 0.5f, 1.0f}, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->codes, (Codes{0, 127, 64}));  // block layout: offsets 0, 2, then 1
  // The sum covers the same codes in any order, so the block layout does not change it: 0 + 127 +
  // 64 = 191.
  EXPECT_EQ(r->code_sum, 191);
  // The scale of a stochastic query is half a step, h / 2, where the symmetric quantizer reports h
  // itself.
  EXPECT_EQ(r->scale, (1.0 / 127.0) / 2.0);

  // With the first draw (u ~ 0.883) on the half-way position it rounds down.
  auto s = quantize_query_int8_stochastic(std::vector<float>{0.5f, 1.0f}, 0);
  ASSERT_TRUE(s.ok());
  // With two positions the layout order is 0, 1, so the codes read in input order: 63.5 falls to
  // 63 because 0.883 is not below 0.5.
  EXPECT_EQ(s->codes, (Codes{63, 127}));

  auto z = quantize_query_int8_stochastic(std::vector<float>{0.0f, -0.0f, 0.0f}, 5);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->codes, (Codes{0, 0, 0}));
  EXPECT_EQ(z->scale, 0.0);
}

TEST(Int8Stochastic, ReproducibleAndUnbiased) {
  std::vector<float> x(70);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * float(i)) * 2.5f;
  x[3] = 2.5f;  // the maximum, and v = +-127 exactly
  x[4] = -2.5f;
  auto a = quantize_query_int8_stochastic(x, 42);
  auto b = quantize_query_int8_stochastic(x, 42);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->codes, b->codes);

  // Across seeds a code differs by at most one step, and its mean tends to
  // v: stochastic rounding is unbiased.
  const double h = 2.5 / 127.0;
  // Summed per position over all seeds. One rounded code has a standard deviation of at most 0.5,
  // so a mean of 4000 has at most about 0.008, and the tolerance of 0.05 is more than six times
  // that. The seeds are fixed, so the result does not vary between runs.
  std::vector<double> mean(x.size(), 0.0);
  const int seeds = 4000;
  std::vector<int8_t> linear(x.size());
  for (int seed = 0; seed < seeds; ++seed) {
    auto q = quantize_query_int8_stochastic(x, static_cast<uint64_t>(seed));
    ASSERT_TRUE(q.ok());
    // Undo the block layout of one 70-position query: blocks of 32, 32, 6.
    size_t pos = 0;
    for (size_t start = 0; start < x.size(); start += 32) {
      const size_t m = std::min<size_t>(32, x.size() - start);
      // pos runs on across blocks, because the stored codes are contiguous. The last block of 6 is
      // stored as offsets 0, 2, 4, 1, 3, 5.
      for (size_t j = 0; j < m; j += 2) linear[start + j] = q->codes[pos++];
      for (size_t j = 1; j < m; j += 2) linear[start + j] = q->codes[pos++];
    }
    for (size_t i = 0; i < x.size(); ++i) {
      const double v = double(x[i]) / h;
      ASSERT_GE(linear[i], std::floor(v)) << i;
      ASSERT_LE(linear[i], std::floor(v) + 1) << i;
      mean[i] += linear[i];
    }
  }
  // linear still holds the codes of the last seed here. The two extreme values have no fraction,
  // so no seed can move them.
  EXPECT_EQ(linear[3], 127);
  EXPECT_EQ(linear[4], -127);
  for (size_t i = 0; i < x.size(); ++i)
    EXPECT_NEAR(mean[i] / seeds, double(x[i]) / h, 0.05) << i;
}

// u = ((draw >> 11) + 0.5) / 2^53: draw 2^63 gives u = 0.5 exactly (the
// half is rounded off), draw 0 the smallest u, the largest draw u = 1.
TEST(Int8Stochastic, OnePositionRoundsUpOnlyWhenItsDrawIsBelowTheFraction) {
  // The shift leaves 53 bits. For the largest draw, 2^53 - 1 + 0.5 is a tie that rounds to 2^53,
  // hence u = 1. For draw 0, u is 2^-54, still above zero, so a fraction of 0 never passes the
  // strict comparison.
  const uint64_t half = uint64_t{1} << 63, smallest = 0, one = ~uint64_t{0};
  struct Case {
    double v;
    uint64_t draw;
    int8_t code;
  };
  const Case cases[] = {
      {3.5, half, 3},          // u == v - floor(v): stays down
      {3.5000001, half, 4},    // u just below the fraction
      {3.4999999, half, 3},
      {-2.5, half, -3},        // floor -3, fraction 0.5 == u
      {-2.25, half, -2},       // fraction 0.75 > u
      {-2.75, half, -3},
      {0.0, smallest, 0},      // integral values never move
      {-0.0, smallest, 0},
      {-5.0, smallest, -5},
      {5.25, smallest, 6},
      {5.999, one, 5},         // u = 1 never rounds up
      {127.0, smallest, 127},
      {127.5, smallest, 127},  // 128 clamps
      {-127.5, one, -127},     // -128 clamps
      {-127.0, half, -127},
  };
  for (const Case& c : cases) EXPECT_EQ(stochastic_round_to_code(c.v, c.draw), c.code) << c.v << " " << c.draw;
}

// The quantizer stated plainly: one generator drawing position after
// position, std::floor, a branch, and the block layout applied afterwards.
QuantizedQuery sequential_stochastic(const std::vector<float>& x, uint64_t seed) {
  // Stays 0 for empty or all-zero input, which then returns before the division by h with zeroed
  // codes and the default scale and sum.
  float max = 0.0f;
  for (float v : x) max = std::max(max, std::fabs(v));
  QuantizedQuery out;
  out.codes.assign(x.size(), 0);
  if (max == 0.0f) return out;
  const double h = static_cast<double>(max) / 127.0;
  SplitMix64 rng(seed);
  std::vector<int8_t> linear(x.size());
  int32_t sum = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = static_cast<double>(x[i]) / h;
    double o = std::floor(v);
    // Drawn for each position, even one without a fraction. Skipping a draw would shift all later
    // positions off the draw that belongs to their index.
    const double u = (static_cast<double>(rng.next() >> 11) + 0.5) / 9007199254740992.0;
    if (u < v - o) o += 1.0;
    // Clamped before the cast, since 127.5 rounded up gives 128, which int8_t cannot hold.
    linear[i] = static_cast<int8_t>(std::clamp(o, -127.0, 127.0));
    sum += linear[i];
  }
  lay_out_query_blocks(linear, out.codes);
  out.scale = h / 2.0;
  out.code_sum = sum;
  return out;
}

TEST(Int8Stochastic, MatchesThePlainSequentialStatement) {
  std::mt19937_64 gen(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // One output object serves all sizes and variants, so codes, sum or scale left from an earlier
  // call would show. The all-zero variant, run right after non-zero ones, needs all three to be
  // reset.
  QuantizedQuery reused;
  // The sizes sit on and around multiples of 32, so full blocks, a last block of one position and
  // odd tails all occur.
  for (size_t n : {1u, 2u, 3u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 127u, 128u, 129u, 768u, 1001u}) {
    for (int variant = 0; variant < 4; ++variant) {
      std::vector<float> x(n);
      for (float& v : x) v = normal(gen);
      if (variant == 1)  // zeros and signed zeros among the values
        for (size_t i = 0; i < n; i += 3) x[i] = i % 2 ? -0.0f : 0.0f;
      if (variant == 2)  // max 127: v is x itself, and integers stay put
        for (size_t i = 0; i < n; ++i) x[i] = i == 0 ? -127.0f : std::round(x[i] * 40.0f) / (i % 4 ? 1.0f : 2.0f);
      if (variant == 3) std::fill(x.begin(), x.end(), 0.0f);
      for (uint64_t seed = 0; seed < 40; ++seed) {
        // The product wraps modulo 2^64, which spreads the seeds over the full 64-bit range;
        // adding n gives each size its own set.
        const uint64_t s = seed * 0x2545F4914F6CDD1Dull + n;
        const QuantizedQuery expected = sequential_stochastic(x, s);
        ASSERT_TRUE(quantize_query_int8_stochastic_into(x, s, reused).ok());
        ASSERT_EQ(reused.codes, expected.codes) << n << " " << variant << " " << s;
        ASSERT_EQ(reused.code_sum, expected.code_sum) << n << " " << variant << " " << s;
        ASSERT_EQ(reused.scale, expected.scale) << n << " " << variant << " " << s;
      }
    }
  }
}

TEST(QueryBlockLayout, EvenOffsetsThenOddPerBlockOf32) {
  // Each input value equals its position, so the output lists directly which position landed in
  // each slot. Sizes up to 128 keep the values within int8_t.
  auto layout = [](size_t n) {
    std::vector<int8_t> in(n), out(n);
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<int8_t>(i);
    lay_out_query_blocks(in, out);
    return out;
  };
  EXPECT_EQ(layout(5), (Codes{0, 2, 4, 1, 3}));
  Codes expected;
  for (int base : {0, 32}) {
    for (int i = 0; i < 32; i += 2) expected.push_back(static_cast<int8_t>(base + i));
    for (int i = 1; i < 32; i += 2) expected.push_back(static_cast<int8_t>(base + i));
  }
  EXPECT_EQ(layout(64), expected);
  expected.push_back(64);  // a last block of one position
  EXPECT_EQ(layout(65), expected);
}

TEST(QuantizationError, Messages) {
  EXPECT_EQ(QuantizationError::allocation_failed().message(), "quantization allocation failed");
  EXPECT_EQ(QuantizationError::normalization_tolerance(1.5, 0.001).message(),
            "declared L2-normalized vector has squared norm 1.5; expected 1 within 0.001");
  // This is the next double after 1. A formatter with few digits would print a norm of 1 beside
  // "expected 1"; together with the plain "1.5" above, the text has to be short yet keep the exact
  // value.
  EXPECT_EQ(QuantizationError::normalization_tolerance(1.0000000000000002, 0.001).message(),
            "declared L2-normalized vector has squared norm 1.0000000000000002; expected 1 "
            "within 0.001");
  EXPECT_EQ(QuantizationError::output_length(3, 4).message(),
            "quantization output length mismatch: expected 3, got 4");
  EXPECT_EQ(QuantizationError::packed_length(384, 383).message(),
            "packed quantization code length mismatch: expected 384, got 383");
  // Both bytes print as two hex digits, leading zero included.
  EXPECT_EQ(QuantizationError::non_zero_padding(0x0a, 0x0f).message(),
            "packed quantization code has non-zero padding: byte=0x0a, mask=0x0f");
}

}  // namespace
}  // namespace qe
