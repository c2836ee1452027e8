#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

  auto z = quantize_int8_symmetric(std::vector<float>{0.0f, -0.0f});
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->codes, (Codes{0, 0}));
  EXPECT_EQ(z->scale, 0.0);
  EXPECT_EQ(z->code_sum, 0);
}

TEST(Int8Quantizers, InputChecksInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> too_long(65537, nan);
  std::vector<float> bad(12, 1.0f);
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
  EXPECT_TRUE(quantize_int8_symmetric(std::vector<float>(65536, 1.0f)).ok());
}

TEST(Int8Stochastic, DrawsDecideRoundingPerPosition) {
  // max 1 gives v = 127 x. Seed 0's draws read as u ~ 0.883, 0.432, 0.026.
  // Position 0 (v = 0) is integral and never rounds up; position 1
  // (v ~ 63.5) rounds up with u ~ 0.432; position 2 (v = 127) stays.
  auto r = quantize_query_int8_stochastic(std::vector<float>{0.0f, 0.5f, 1.0f}, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->codes, (Codes{0, 127, 64}));  // block layout: offsets 0, 2, then 1
  EXPECT_EQ(r->code_sum, 191);
  EXPECT_EQ(r->scale, (1.0 / 127.0) / 2.0);

  // With the first draw (u ~ 0.883) on the half-way position it rounds down.
  auto s = quantize_query_int8_stochastic(std::vector<float>{0.5f, 1.0f}, 0);
  ASSERT_TRUE(s.ok());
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
  EXPECT_EQ(linear[3], 127);
  EXPECT_EQ(linear[4], -127);
  for (size_t i = 0; i < x.size(); ++i)
    EXPECT_NEAR(mean[i] / seeds, double(x[i]) / h, 0.05) << i;
}

TEST(QueryBlockLayout, EvenOffsetsThenOddPerBlockOf32) {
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
  EXPECT_EQ(QuantizationError::normalization_tolerance(1.0000000000000002, 0.001).message(),
            "declared L2-normalized vector has squared norm 1.0000000000000002; expected 1 "
            "within 0.001");
  EXPECT_EQ(QuantizationError::output_length(3, 4).message(),
            "quantization output length mismatch: expected 3, got 4");
  EXPECT_EQ(QuantizationError::packed_length(384, 383).message(),
            "packed quantization code length mismatch: expected 384, got 383");
  EXPECT_EQ(QuantizationError::non_zero_padding(0x0a, 0x0f).message(),
            "packed quantization code has non-zero padding: byte=0x0a, mask=0x0f");
}

}  // namespace
}  // namespace qe
