#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "quant/bits4/controlled.h"

namespace qe {
namespace {

using Bytes = std::vector<uint8_t>;

struct Encoded {
  Bytes code;
  Bit4Factors factors;
};

Encoded encode(const std::vector<float>& x) {
  Encoded e;
  e.code.assign(bit4_code_bytes(x.size()), 0xEE);
  auto r = encode_bit4_controlled(x, e.code);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (r.ok()) e.factors = r.value();
  return e;
}

// The level c of dimension i, read back from its nibble and the sign of x.
std::vector<int> levels(const Encoded& e, const std::vector<float>& x) {
  std::vector<int> c(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const int nibble = i % 2 == 0 ? e.code[i / 2] >> 4 : e.code[i / 2] & 0x0f;
    c[i] = x[i] >= 0.0f ? nibble - 8 : 7 - nibble;
    EXPECT_GE(c[i], 0);
    EXPECT_LE(c[i], 7);
  }
  return c;
}

double objective(const std::vector<float>& x, const std::vector<int>& c) {
  double l = 0.0, j = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    l += std::fabs(double(x[i])) * (c[i] + 0.5);
    j += (c[i] + 0.5) * (c[i] + 0.5);
  }
  return l * l / j;
}

TEST(Bit4Controlled, SingleDimensions) {
  // No scale improves on level 0 for one dimension.
  auto p = encode({2.0f});
  EXPECT_EQ(p.code, (Bytes{0x80}));
  EXPECT_EQ(p.factors.f0, 2.0f);
  EXPECT_EQ(p.factors.f1, 1.0f);
  EXPECT_EQ(p.factors.f2, 2.0f);  // 4 / (2 * 1.0)
  auto n = encode({-3.0f});
  EXPECT_EQ(n.code, (Bytes{0x70}));
  EXPECT_EQ(n.factors.f0, 3.0f);
  EXPECT_EQ(n.factors.f2, 2.0f);  // 9 / (3 * 1.5)
}

TEST(Bit4Controlled, WorkedTwoDimensionalCase) {
  // x = (1, 0.5): the best scale takes every group up to threshold 7,
  // giving levels (7, 3), L = 9.25.
  auto e = encode({1.0f, 0.5f});
  EXPECT_EQ(e.code, (Bytes{0xFB}));
  EXPECT_EQ(e.factors.f0, 1.0f);
  EXPECT_EQ(e.factors.f1, static_cast<float>(std::sqrt(1.25)));
  EXPECT_EQ(e.factors.f2, static_cast<float>(1.25 / 9.25));
}

TEST(Bit4Controlled, ZeroVectorsAndSignedZeros) {
  for (size_t d : {1, 2, 3, 8}) {
    std::vector<float> x(d, 0.0f);
    if (d > 1) x[1] = -0.0f;
    auto e = encode(x);
    Bytes expected(bit4_code_bytes(d), 0x88);
    if (d % 2) expected.back() = 0x80;
    EXPECT_EQ(e.code, expected) << d;
    EXPECT_EQ(e.factors.f0, 0.0f);
    EXPECT_EQ(e.factors.f1, 0.0f);
    EXPECT_EQ(e.factors.f2, 0.0f);
  }
  // -0.0 beside non-zero coordinates still codes as level 0 of the positive side.
  auto e = encode({-0.0f, 1.0f, -1.0f});
  EXPECT_EQ(e.code[0] >> 4, 8);
}

TEST(Bit4Controlled, EqualMagnitudesGetEqualLevels) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<float> x(9);
    for (auto& v : x) v = u(rng);
    x[4] = x[0];
    x[7] = -x[0];
    auto e = encode(x);
    auto c = levels(e, x);
    EXPECT_EQ(c[0], c[4]);
    EXPECT_EQ(c[0], c[7]);
  }
}

// The sweep over scales finds the best of all 8^d level choices.
TEST(Bit4Controlled, LevelsMaximiseTheObjective) {
  std::mt19937_64 rng(5);
  std::normal_distribution<float> n01(0.0f, 1.0f);
  for (int trial = 0; trial < 300; ++trial) {
    const size_t d = 1 + trial % 4;
    std::vector<float> x(d);
    for (auto& v : x) v = n01(rng) * (trial % 3 == 0 ? 100.0f : 1.0f);
    if (trial % 7 == 0) x[0] = 0.0f;
    auto e = encode(x);
    const auto got = levels(e, x);

    // Level vectors proportional to each other ((0, 1) and (1, 4) reconstruct
    // (0.5, 1.5) and (1.5, 4.5)) have the same objective; the encoder may take
    // any of them, as its f64 sums decide, so every brute-force optimum
    // within rounding is accepted.
    std::vector<int> c(d, 0);
    double best = -1.0;
    for (size_t combo = 0; combo < (size_t{1} << (3 * d)); ++combo) {
      for (size_t i = 0; i < d; ++i) c[i] = static_cast<int>((combo >> (3 * i)) & 7);
      best = std::max(best, objective(x, c));
    }
    std::vector<std::vector<int>> optima;
    for (size_t combo = 0; combo < (size_t{1} << (3 * d)); ++combo) {
      for (size_t i = 0; i < d; ++i) c[i] = static_cast<int>((combo >> (3 * i)) & 7);
      if (objective(x, c) >= best * (1 - 1e-12)) optima.push_back(c);
    }
    EXPECT_NE(std::find(optima.begin(), optima.end(), got), optima.end()) << "trial " << trial;

    double s2 = 0.0, l = 0.0, max = 0.0;
    for (size_t i = 0; i < d; ++i) {
      s2 += double(x[i]) * x[i];
      l += std::fabs(double(x[i])) * (got[i] + 0.5);
      max = std::max(max, std::fabs(double(x[i])));
    }
    if (max == 0.0) continue;  // the zero vector: covered above
    EXPECT_EQ(e.factors.f0, static_cast<float>(max));
    EXPECT_EQ(e.factors.f1, static_cast<float>(std::sqrt(s2) / max));
    EXPECT_FLOAT_EQ(e.factors.f2, static_cast<float>(s2 / (max * l)));
  }
}

// The encoder written out directly: all 7d breakpoints sorted by (threshold,
// dimension, level), swept in groups, the best prefix applied.
Encoded reference_encode(const std::vector<float>& x) {
  struct Bp {
    double threshold;
    size_t dim;
    double abs_x;
    int level;
  };
  const size_t d = x.size();
  std::vector<Bp> bp;
  double s1 = 0, s2 = 0, max = 0;
  for (size_t i = 0; i < d; ++i) {
    const double a = std::fabs(double(x[i]));
    if (a != 0)
      for (int t = 1; t <= 7; ++t) bp.push_back({double(t) / a, i, a, t});
    s1 += a;
    s2 += a * a;
    max = std::max(max, a);
  }
  std::sort(bp.begin(), bp.end(), [](const Bp& p, const Bp& q) {
    if (p.threshold != q.threshold) return p.threshold < q.threshold;
    if (p.dim != q.dim) return p.dim < q.dim;
    return p.level < q.level;
  });
  double l = 0.5 * s1, j = 0.25 * double(d), best = l * l / j, best_l = l;
  size_t best_n = 0;
  for (size_t i = 0; i < bp.size();) {
    const double g = bp[i].threshold;
    for (; i < bp.size() && bp[i].threshold == g; ++i) {
      l += bp[i].abs_x;
      j += 2.0 * bp[i].level;
    }
    if (best < l * l / j) {
      best = l * l / j;
      best_n = i;
      best_l = l;
    }
  }
  std::vector<int> level(d, 0);
  for (size_t i = 0; i < best_n; ++i) level[bp[i].dim] = bp[i].level;
  Encoded e;
  e.code.assign(bit4_code_bytes(d), 0);
  for (size_t i = 0; i < d; ++i) {
    const int nibble = x[i] >= 0.0f ? level[i] + 8 : 7 - level[i];
    e.code[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? nibble << 4 : nibble);
  }
  if (s2 != 0)
    e.factors = {float(max), float(std::sqrt(s2) / max), float(s2 / (max * best_l))};
  return e;
}

TEST(Bit4Controlled, MatchesTheDirectSweepBitForBit) {
  std::mt19937_64 rng(23);
  std::normal_distribution<float> n01(0.0f, 1.0f);
  for (int trial = 0; trial < 400; ++trial) {
    const size_t d = 1 + rng() % (trial < 300 ? 40 : 1100);
    std::vector<float> x(d);
    for (auto& v : x) {
      switch (trial % 5) {
        case 0: v = n01(rng); break;
        case 1: v = float(int(rng() % 9) - 4);  break;  // many equal magnitudes and zeros
        case 2: v = n01(rng) * 1e-38f; break;           // subnormal territory
        case 3: v = float(int(rng() % 7) - 3) * 0.1f; break;
        default: v = n01(rng) * 3e37f; break;
      }
    }
    const auto got = encode(x);
    const auto want = reference_encode(x);
    ASSERT_EQ(got.code, want.code) << "trial " << trial;
    ASSERT_EQ(got.factors.f0, want.factors.f0) << "trial " << trial;
    ASSERT_EQ(got.factors.f1, want.factors.f1) << "trial " << trial;
    ASSERT_EQ(got.factors.f2, want.factors.f2) << "trial " << trial;
  }
}

// Vectors that stress the search for the levels: thresholds shared across
// dimensions and levels (small integers and their multiples), ties, zeros,
// magnitudes over a wide range of exponents (which take the full sweep),
// one large coordinate among tiny ones, and lengths not a multiple of 8.
TEST(Bit4Controlled, MatchesTheDirectSweepOnAdversarialVectors) {
  std::mt19937_64 rng(29);
  std::normal_distribution<float> n01(0.0f, 1.0f);
  const size_t lengths[] = {2, 3, 5, 7, 9, 15, 17, 33, 127, 129, 300, 768, 1000};
  for (int trial = 0; trial < 240; ++trial) {
    const size_t d = lengths[trial % std::size(lengths)];
    std::vector<float> x(d);
    const int kind = trial / 20 % 8;
    for (size_t i = 0; i < d; ++i) {
      float& v = x[i];
      switch (kind) {
        case 0: v = n01(rng); break;                                             // unit-normal
        case 1: v = float(int(rng() % 15) - 7); break;                           // integers: shared thresholds
        case 2: v = rng() % 3 ? 0.0f : n01(rng); break;                          // mostly zeros
        case 3: v = (rng() % 2 ? 1.0f : -1.0f) * float(1 << (rng() % 4)); break; // powers of two
        case 4: v = n01(rng) * std::ldexp(1.0f, int(rng() % 80) - 40); break;    // wide exponents
        case 5: v = i == 0 ? 1000.0f : n01(rng) * 1e-3f; break;                  // one spike
        case 6: v = i % 3 ? 0.25f : -0.75f; break;                               // two magnitudes
        default: v = std::nextafter(1.0f, float(rng() % 3)) * float(rng() % 7 + 1); break;  // near-ties
      }
    }
    if (trial % 11 == 0) x[d / 2] = -0.0f;
    const auto got = encode(x);
    const auto want = reference_encode(x);
    ASSERT_EQ(got.code, want.code) << "trial " << trial << " kind " << kind << " d " << d;
    ASSERT_EQ(got.factors.f0, want.factors.f0) << "trial " << trial;
    ASSERT_EQ(got.factors.f1, want.factors.f1) << "trial " << trial;
    ASSERT_EQ(got.factors.f2, want.factors.f2) << "trial " << trial;
  }
}

TEST(Bit4Controlled, FailuresLeaveTheOutputUntouched) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> bad(12, 1.0f);
  bad[5] = nan;
  bad[9] = inf;
  struct Case {
    std::vector<float> x;
    size_t out_len;
    const char* message;
  } cases[] = {
      {{}, 0, "quantization vector must not be empty"},
      {std::vector<float>(65537, nan), 32769,
       "quantization dimension 65537 exceeds supported maximum 65536"},
      {bad, 6, "quantization input is non-finite at coordinate 5"},
      {{1.0f, 2.0f, 3.0f}, 3, "quantization output length mismatch: expected 2, got 3"},
      {{1.0f, 2.0f, 3.0f}, 1, "quantization output length mismatch: expected 2, got 1"},
  };
  for (const auto& c : cases) {
    Bytes out(c.out_len, 0x5A);
    auto r = encode_bit4_controlled(c.x, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(out, Bytes(c.out_len, 0x5A));
  }
  std::vector<float> largest(65536);
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = std::cos(float(i));
  Bytes out(32768);
  EXPECT_TRUE(encode_bit4_controlled(largest, out).ok());
}

}  // namespace
}  // namespace qe
