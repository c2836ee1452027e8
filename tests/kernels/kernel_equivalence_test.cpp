// The AVX2 family against the scalar reference: bit-identical for every
// integer and Bit4 slot, and for the float dot products exactly the blocked
// order (emulated here) and within rounding of the scalar sum.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernels/avx2.h"
#include "kernels/dispatch.h"
#include "kernels/scalar.h"
#include "quant/bits4/controlled.h"
#include "quant/int8.h"

namespace qe {
namespace {

constexpr size_t kLengths[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 768, 1537};

class KernelFamilies : public ::testing::Test {
 protected:
  void SetUp() override {
    avx2_ = avx2_kernel_table();
    if (avx2_ == nullptr) GTEST_SKIP() << "processor lacks AVX2/FMA";
  }
  const KernelTable& scalar_ = scalar_kernel_table();
  const KernelTable* avx2_ = nullptr;
  std::mt19937_64 rng_{12345};

  std::vector<int8_t> random_i8(size_t n) {
    std::vector<int8_t> v(n);
    for (auto& x : v) x = static_cast<int8_t>(rng_());
    return v;
  }
  std::vector<uint8_t> random_u8(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = static_cast<uint8_t>(rng_());
    return v;
  }
  std::vector<float> random_f32(size_t n) {
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng_);
    return v;
  }
};

// The blocked order of the vector float dot products, written out lane by
// lane: sixteen fused multiply-add chains (lane = index mod 16), combined as
// (acc0 + acc1) + (acc2 + acc3) per 4-lane group and (l0 + l1) + (l2 + l3),
// then the remainder in index order with rounded products.
float blocked_reference(const std::vector<float>& a, const std::vector<float>& b) {
  const size_t n = std::min(a.size(), b.size());
  const size_t blocked = n / 16 * 16;
  float acc[16] = {};
  for (size_t i = 0; i < blocked; ++i) acc[i % 16] = std::fma(a[i], b[i], acc[i % 16]);
  float lane[4];
  for (int j = 0; j < 4; ++j) lane[j] = (acc[j] + acc[4 + j]) + (acc[8 + j] + acc[12 + j]);
  float sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (size_t i = blocked; i < n; ++i) {
    const float p = a[i] * b[i];
    sum += p;
  }
  return sum;
}

uint16_t float_to_half_truncating(float f) {
  // Test data only: exact for the values produced below (few mantissa bits).
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const int32_t exp = static_cast<int32_t>((bits >> 23) & 0xff) - 127 + 15;
  if ((bits & 0x7fffffffu) == 0 || exp <= 0) return static_cast<uint16_t>(sign);
  return static_cast<uint16_t>(sign | (exp << 10) | ((bits >> 13) & 0x3ffu));
}

TEST_F(KernelFamilies, FloatDotProductsFollowTheBlockedOrder) {
  for (size_t n : kLengths) {
    const auto a = random_f32(n), b = random_f32(n);
    const float simd = avx2_->f32_dot(a.data(), n, b.data(), n);
    const float scalar = scalar_.f32_dot(a.data(), n, b.data(), n);
    EXPECT_EQ(std::bit_cast<uint32_t>(simd), std::bit_cast<uint32_t>(blocked_reference(a, b)))
        << "n=" << n;
    double magnitude = 0.0;
    for (size_t i = 0; i < n; ++i) magnitude += std::fabs(double(a[i]) * b[i]);
    EXPECT_LE(std::fabs(double(simd) - scalar), 2.0 * double(n + 1) * 0x1p-24 * magnitude)
        << "n=" << n;
    if (n < 16) {
      EXPECT_EQ(std::bit_cast<uint32_t>(simd), std::bit_cast<uint32_t>(scalar));
    }

    std::vector<uint16_t> ha(n), hb(n);
    std::vector<float> fa(n), fb(n);
    for (size_t i = 0; i < n; ++i) {
      ha[i] = float_to_half_truncating(a[i]);
      hb[i] = float_to_half_truncating(b[i]);
      fa[i] = half_to_float(ha[i]);
      fb[i] = half_to_float(hb[i]);
    }
    const float h_simd = avx2_->f16_dot(ha.data(), n, hb.data(), n);
    EXPECT_EQ(std::bit_cast<uint32_t>(h_simd), std::bit_cast<uint32_t>(blocked_reference(fa, fb)))
        << "n=" << n;
    EXPECT_EQ(std::bit_cast<uint32_t>(scalar_.f16_dot(ha.data(), n, hb.data(), n)),
              std::bit_cast<uint32_t>(scalar_.f32_dot(fa.data(), n, fb.data(), n)));
  }
}

TEST_F(KernelFamilies, UnequalLengthsUseTheShorter) {
  const auto a = random_f32(40), b = random_f32(40);
  for (const KernelTable* t : {&scalar_, avx2_}) {
    EXPECT_EQ(t->f32_dot(a.data(), 40, b.data(), 33), t->f32_dot(a.data(), 33, b.data(), 33));
    const float empty = t->f32_dot(a.data(), 0, b.data(), 0);
    EXPECT_EQ(std::bit_cast<uint32_t>(empty), 0u);  // +0.0
  }
}

TEST_F(KernelFamilies, IntegerSlotsAreBitIdentical) {
  for (size_t n : kLengths) {
    const auto a = random_i8(n), b = random_i8(n);
    EXPECT_EQ(avx2_->int8_dot(a.data(), n, b.data(), n), scalar_.int8_dot(a.data(), n, b.data(), n))
        << n;
    const auto x = random_u8(n), y = random_u8(n);
    EXPECT_EQ(avx2_->hamming(x.data(), n, y.data(), n), scalar_.hamming(x.data(), n, y.data(), n))
        << n;

    // Rows: the stride may exceed or fall short of the query.
    for (uint64_t stride : {uint64_t{0}, uint64_t{n}, uint64_t{n + 3}, uint64_t{n / 2}}) {
      const size_t rows = 5;
      const auto r8 = random_i8(rows * stride + 2);
      const auto ru = random_u8(rows * stride + 2);
      std::vector<int32_t> o1(rows + 2, -7), o2(rows + 2, -7);
      scalar_.int8_dot_rows(a.data(), n, r8.data(), r8.size(), stride, o1.data(), o1.size());
      avx2_->int8_dot_rows(a.data(), n, r8.data(), r8.size(), stride, o2.data(), o2.size());
      EXPECT_EQ(o1, o2) << n << " stride " << stride;
      std::vector<uint32_t> h1(rows + 2, 7), h2(rows + 2, 7);
      scalar_.hamming_rows(x.data(), n, ru.data(), ru.size(), stride, h1.data(), h1.size());
      avx2_->hamming_rows(x.data(), n, ru.data(), ru.size(), stride, h2.data(), h2.size());
      EXPECT_EQ(h1, h2) << n << " stride " << stride;
    }
  }
}

TEST_F(KernelFamilies, Bit4SlotsAreBitIdentical) {
  for (size_t n : kLengths) {
    const auto q = random_i8(n);
    int32_t qsum = 0;
    for (int8_t v : q) qsum += v;
    const size_t f = bit4_code_bytes(n);
    // Codes of the right length, and short or long ones.
    for (size_t code_len : {f, f + 3, f / 2, f > 0 ? f - 1 : 0}) {
      const auto code = random_u8(code_len);
      EXPECT_EQ(avx2_->bit4_int8_dot(q.data(), n, code.data(), code_len),
                scalar_.bit4_int8_dot(q.data(), n, code.data(), code_len))
          << n << "/" << code_len;
      EXPECT_EQ(avx2_->bit4_int8_dot_raw(q.data(), n, qsum, code.data(), code_len),
                scalar_.bit4_int8_dot_raw(q.data(), n, qsum, code.data(), code_len))
          << n << "/" << code_len;
    }

    const size_t rows = 11;  // two groups of four and three single rows
    const auto codes = random_u8(rows * f + 1);
    std::vector<Bit4Factors> factors(rows);
    std::uniform_real_distribution<float> u(0.1f, 3.0f);
    for (auto& fa : factors) fa = {u(rng_), u(rng_), u(rng_)};
    factors[2].f0 = 0.0f;
    for (uint64_t dims : {uint64_t{0}, uint64_t{n}}) {
      std::vector<int32_t> d1(rows + 1, 5), d2(rows + 1, 5);
      scalar_.bit4_int8_dot_rows(q.data(), n, codes.data(), codes.size(), dims, d1.data(), d1.size());
      avx2_->bit4_int8_dot_rows(q.data(), n, codes.data(), codes.size(), dims, d2.data(), d2.size());
      EXPECT_EQ(d1, d2) << n;
      std::vector<float> s1(rows, 9.0f), s2(rows, 9.0f);
      scalar_.bit4_score_rows(q.data(), n, qsum, codes.data(), codes.size(), dims, factors.data(),
                              rows, 0.0123, s1.data(), rows);
      avx2_->bit4_score_rows(q.data(), n, qsum, codes.data(), codes.size(), dims, factors.data(),
                             rows, 0.0123, s2.data(), rows);
      for (size_t r = 0; r < rows; ++r)
        EXPECT_EQ(std::bit_cast<uint32_t>(s1[r]), std::bit_cast<uint32_t>(s2[r])) << n << " row " << r;
    }
    const uint8_t* lanes[4] = {codes.data(), codes.data() + f, codes.data() + 2 * f,
                               codes.data() + 3 * f};
    float l1[4], l2[4];
    scalar_.bit4_score_lanes(q.data(), n, qsum, lanes, f, factors.data(), 0.5, l1);
    avx2_->bit4_score_lanes(q.data(), n, qsum, lanes, f, factors.data(), 0.5, l2);
    EXPECT_EQ(0, std::memcmp(l1, l2, sizeof l1)) << n;
  }
}

// The Bit4 encoder's loops: every bucket equals the one of the f64 quotient
// itself, also where t * (1 / |x_i|) lies on a bucket edge (thresholds that
// are whole multiples of the bucket width), and the whole encoder gives the
// same bytes with either family's loops.
TEST_F(KernelFamilies, Bit4EncoderLoopsAreBitIdentical) {
  for (size_t n : kLengths) {
    if (n == 0) continue;
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<float> x = random_f32(n);
      if (kind == 1)  // magnitudes 1/k: thresholds t * k on the edges of unit-width buckets
        for (size_t i = 0; i < n; ++i) x[i] = (i % 2 ? -1.0f : 1.0f) / float(1 + rng_() % 8);
      if (kind == 2)
        for (size_t i = 0; i < n; i += 3) x[i] = 0.0f;
      double max = 0.0;
      for (float v : x) max = std::max(max, std::fabs(double(v)));
      if (max == 0.0) continue;
      const double low = 1.0 / max;
      for (uint32_t count : {64u, 1024u, kBit4MaxBuckets}) {
        const double scale = kind == 1 ? 1.0 : double(count) * max / 23.0;
        std::vector<uint16_t> want(7 * n), b1(7 * n), b2(7 * n);
        for (uint32_t t = 1; t <= 7; ++t)
          for (size_t i = 0; i < n; ++i) {
            const double a = std::fabs(double(x[i]));
            want[(t - 1) * n + i] =
                a == 0.0 ? uint16_t(count + 1) : bit4_exact_bucket(t, a, low, scale, count);
          }
        scalar_.bit4_encode.assign_buckets(x.data(), n, low, scale, count, b1.data());
        avx2_->bit4_encode.assign_buckets(x.data(), n, low, scale, count, b2.data());
        ASSERT_EQ(b1, want) << n << " kind " << kind << " count " << count;
        ASSERT_EQ(b2, want) << n << " kind " << kind << " count " << count;

        const uint32_t bounds[][2] = {{0, 0}, {1, 5}, {count / 3, count / 2}, {count, count + 1}};
        for (const auto& bound : bounds) {
          std::vector<uint32_t> p1(want.size()), p2(want.size());
          const size_t f1 = scalar_.bit4_encode.find_buckets(want.data(), want.size(), bound[0], bound[1], p1.data());
          const size_t f2 = avx2_->bit4_encode.find_buckets(want.data(), want.size(), bound[0], bound[1], p2.data());
          ASSERT_EQ(f1, f2) << n;
          p1.resize(f1);
          p2.resize(f2);
          EXPECT_EQ(p1, p2) << n;
        }
        for (uint32_t limit : {0u, 1u, count / 4, count, count + 1, count + 2}) {
          std::vector<uint8_t> c1(bit4_code_bytes(n), 0xEE), c2(bit4_code_bytes(n), 0xEE);
          scalar_.bit4_encode.pack_levels(x.data(), n, want.data(), limit, c1.data());
          avx2_->bit4_encode.pack_levels(x.data(), n, want.data(), limit, c2.data());
          EXPECT_EQ(c1, c2) << n << " limit " << limit;
        }
      }
      std::vector<uint8_t> c1(bit4_code_bytes(n)), c2(bit4_code_bytes(n));
      const Bit4Factors f1 = encode_bit4_controlled(x, c1, scalar_.bit4_encode).value();
      const Bit4Factors f2 = encode_bit4_controlled(x, c2, avx2_->bit4_encode).value();
      EXPECT_EQ(c1, c2) << n << " kind " << kind;
      EXPECT_EQ(0, std::memcmp(&f1, &f2, sizeof f1)) << n << " kind " << kind;
    }
  }
}

// The breakpoint sort of the family (the AVX-512 form where the processor
// has it) orders every bucket size as the scalar form does, equal
// thresholds by key included, and past its widest ranked size too.
TEST_F(KernelFamilies, BreakpointSortsAgree) {
  for (size_t n = 0; n <= 40; ++n) {
    for (int ties = 0; ties < 2; ++ties) {
      std::vector<Bit4Breakpoint> given(n);
      for (size_t i = 0; i < n; ++i) {
        // With ties, thresholds come from four values, so most are shared.
        const double threshold = ties ? 1.0 + double(rng_() % 4) : std::ldexp(1.0 + double(rng_() % 1000), -9);
        // Distinct keys in random order: the low bits hold i.
        given[i] = {threshold, static_cast<uint32_t>(rng_()) << 6 | static_cast<uint32_t>(i), float(i)};
      }
      std::vector<Bit4Breakpoint> a = given, b = given;
      scalar_.bit4_encode.sort_breakpoints(a.data(), n);
      avx2_->bit4_encode.sort_breakpoints(b.data(), n);
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(0, std::memcmp(&a[i], &b[i], sizeof(Bit4Breakpoint))) << n << " ties " << ties << " at " << i;
      for (size_t i = 1; i < n; ++i)
        ASSERT_TRUE(a[i - 1].threshold < a[i].threshold ||
                    (a[i - 1].threshold == a[i].threshold && a[i - 1].key < a[i].key))
            << n;
    }
  }
}

// The vector forms of the squared-distance slot: the AVX2 family's
// four-lane form and, where the processor has AVX-512, its eight-lane form.
struct SquaredL2Form {
  const char* name;
  F32NegSquaredL2RowsFn fn;
  bool available;
};
std::vector<SquaredL2Form> squared_l2_forms() {
  const CpuFeatures& f = cpu_features();
  return {{"avx2", f32_neg_squared_l2_rows_avx2, true},
          {"avx512", f32_neg_squared_l2_rows_avx512, f.avx512}};
}

TEST_F(KernelFamilies, TheFamilyTakesTheWidestSquaredDistanceForm) {
  const auto want = cpu_features().avx512 ? f32_neg_squared_l2_rows_avx512 : f32_neg_squared_l2_rows_avx2;
  EXPECT_EQ(avx2_->f32_neg_squared_l2_rows, want);
  if (!cpu_features().avx512) GTEST_SKIP() << "processor lacks AVX-512F/VL: the AVX-512 form is not tested";
}

// The exact tier ranks by these distances, so the vector form must equal
// the scalar chain bit for bit: every row count (groups of eight, of four,
// partial groups), every length (vector blocks and left-over values), rows at
// any float alignment and values spread over many binades so that every
// rounding step shows.
TEST_F(KernelFamilies, NegatedSquaredDistancesAreBitIdentical) {
  std::uniform_int_distribution<int> binade(-30, 30);
  std::vector<size_t> lengths(std::begin(kLengths), std::end(kLengths));
  lengths.insert(lengths.end(), {263, 1030});  // query chunks ending in a block of four
  for (size_t n : lengths) {
    auto q = random_f32(n);
    for (auto& v : q) v = std::ldexp(v, binade(rng_));
    for (size_t rows : {0, 1, 3, 4, 5, 7, 8, 9, 12, 16, 19, 24, 27, 33}) {
      auto data = random_f32(rows * (n + 1) + 1);
      for (auto& v : data) v = std::ldexp(v, binade(rng_));
      std::vector<const float*> x(rows);
      for (size_t r = 0; r < rows; ++r) x[r] = data.data() + 1 + r * (n + 1);  // odd offsets
      if (rows > 5) x[5] = x[2];                                                 // a repeated row
      std::vector<double> s1(rows + 1, 7.0);
      scalar_.f32_neg_squared_l2_rows(q.data(), n, x.data(), rows, nullptr, s1.data());
      for (size_t r = 0; r < rows; ++r) {
        double chain = 0.0;
        for (size_t i = 0; i < n; ++i) {
          const double diff = double(q[i]) - double(x[r][i]);
          chain += diff * diff;
        }
        EXPECT_EQ(std::bit_cast<uint64_t>(s1[r]), std::bit_cast<uint64_t>(-chain)) << n << " row " << r;
      }
      EXPECT_EQ(s1[rows], 7.0);  // nothing written past the rows
      // The rows to be scored next are only asked for: with or without them,
      // scattered or one block of consecutive rows.
      const std::vector<const float*> next(x.rbegin(), x.rend());
      std::vector<const float*> block(rows);
      for (size_t r = 0; r < rows; ++r) block[r] = data.data() + r * n;
      for (const SquaredL2Form& form : squared_l2_forms()) {
        if (!form.available) continue;
        for (const float* const* ahead :
             {static_cast<const float* const*>(nullptr), next.data(), static_cast<const float* const*>(block.data())}) {
          std::vector<double> s2(rows + 1, 7.0);
          form.fn(q.data(), n, x.data(), rows, ahead, s2.data());
          for (size_t r = 0; r < rows; ++r)
            EXPECT_EQ(std::bit_cast<uint64_t>(s2[r]), std::bit_cast<uint64_t>(s1[r]))
                << form.name << " " << n << " row " << r << (ahead ? " ahead" : "");
          EXPECT_EQ(s2[rows], 7.0) << form.name;
        }
      }
    }
  }
}

TEST_F(KernelFamilies, NegatedSquaredDistancesKeepNonFiniteValues) {
  const size_t n = 13;
  const auto q = random_f32(n);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  std::vector<std::vector<float>> rows(9, random_f32(n));
  rows[0][0] = inf;
  rows[1][12] = -inf;  // in the left-over values
  rows[2][5] = nan;
  rows[3][3] = inf;
  rows[3][7] = nan;
  for (auto& v : rows[4]) v = big;  // the square overflows f32 but not f64
  rows[5] = q;                      // distance zero: -0.0
  std::vector<const float*> x;
  for (auto& r : rows) x.push_back(r.data());
  for (const SquaredL2Form& form : squared_l2_forms()) for (size_t count : {size_t{9}, size_t{6}}) {
    if (!form.available) continue;
    SCOPED_TRACE(form.name);
    std::vector<double> s1(count), s2(count);
    scalar_.f32_neg_squared_l2_rows(q.data(), n, x.data(), count, nullptr, s1.data());
    form.fn(q.data(), n, x.data(), count, x.data(), s2.data());
    for (size_t r = 0; r < count; ++r) {
      if (std::isnan(s1[r])) {
        EXPECT_TRUE(std::isnan(s2[r])) << r;
      } else {
        EXPECT_EQ(std::bit_cast<uint64_t>(s1[r]), std::bit_cast<uint64_t>(s2[r])) << r;
      }
    }
    EXPECT_EQ(s2[0], -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(s2[2]) && std::isnan(s2[3]));
    EXPECT_TRUE(std::isfinite(s2[4]));
    EXPECT_EQ(std::bit_cast<uint64_t>(s2[5]), std::bit_cast<uint64_t>(-0.0));
  }
}

TEST_F(KernelFamilies, HalfConversionAgreesWithTheHardware) {
  // A one-element product with 1.0 is the converted value itself (the sum
  // starts from +0.0, so -0.0 comes out as +0.0 in both families).
  const uint16_t one = 0x3c00;
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    const uint16_t v = static_cast<uint16_t>(h);
    const float s = scalar_.f16_dot(&v, 1, &one, 1);
    const float a = avx2_->f16_dot(&v, 1, &one, 1);
    if (std::isnan(s)) {
      EXPECT_TRUE(std::isnan(a)) << h;
    } else {
      ASSERT_EQ(std::bit_cast<uint32_t>(s), std::bit_cast<uint32_t>(a)) << h;
    }
  }
}

}  // namespace
}  // namespace qe
