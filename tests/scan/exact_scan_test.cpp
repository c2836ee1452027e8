/*
 * Recomputes exact-scan scores in a slower way and compares ranked hits, counters and error
 * messages with what the scanner returns. A fixture holds one query and its rows in four
 * encodings; it can wrap one encoding as scanner input or compute a row's reference score from the
 * same data. Single-row scores are first matched to that reference and then sorted into the
 * expected answer for range scans, with and without an allow list. The later tests cover scanned
 * volumes, the order of validation errors, score overflow, interruption and padding bits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernels/dispatch.h"
#include "quant/bits4/controlled.h"
#include "quant/int8.h"
#include "scan/exact_scan.h"

namespace qe {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Exact for zero and the normal half-precision range (what the tests use).
uint16_t to_half(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  // Zero has no exponent to rebias: going on would give exp = -112 and spill into the sign bit.
  // Returning the sign alone keeps -0.0 distinct.
  if ((bits & 0x7fffffff) == 0) return sign;
  // Rebiases the exponent from 127 to 15; the low 13 mantissa bits are then dropped without
  // rounding. 0.5f has exponent field 126, so exp is 14. The fixture's values k/64 use exponents 9
  // to 15 and at most 5 mantissa bits, so they lose nothing.
  const int exp = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  return static_cast<uint16_t>(sign | (exp << 10) | ((bits >> 13) & 0x3ff));
}
// Widens a half to double without loss. Exponent field 0 has no implicit leading one, so the value
// is mant * 2^-24. Otherwise 0x3800, for example, gives exp 14, mant 0 and thus 0.5. Field 31 gets
// no special treatment, so inputs must be finite.
double from_half(uint16_t h) {
  const int exp = (h >> 10) & 0x1f;
  const double mant = h & 0x3ff;
  const double v = exp == 0 ? std::ldexp(mant, -24) : std::ldexp(1.0 + mant / 1024.0, exp - 15);
  return (h & 0x8000) ? -v : v;
}

// Rows of one scheme with the query that scores them, and an f64 reference
// score per row.
struct Fixture {
  uint64_t d = 0;
  std::vector<float> query_f32, rows_f32;
  std::vector<uint16_t> query_f16, rows_f16;
  Int8Codes query_int8;
  std::vector<int8_t> rows_int8;
  std::vector<Int8RowFactors> int8_factors;
  QuantizedQuery query_bit4;
  std::vector<uint8_t> rows_bit4;
  std::vector<Bit4Factors> bit4_factors;
  F32Block block;

  // The allow list stays at its default, so a test that filters rows sets it on the returned
  // value.
  ExactScanInput input(ScanScheme scheme) const {
    switch (scheme) {
      case ScanScheme::F32: return {ExactScanQuery::of_f32(query_f32), ExactScanRows::of_block(block)};
      case ScanScheme::F16: return {ExactScanQuery::of_f16(query_f16), ExactScanRows::of_f16(rows_f16)};
      case ScanScheme::Int8:
        return {ExactScanQuery::of_int8(query_int8), ExactScanRows::of_int8(rows_int8, int8_factors)};
      case ScanScheme::Bit4:
        return {ExactScanQuery::of_bit4(query_bit4), ExactScanRows::of_bit4(rows_bit4, bit4_factors)};
    }
    return {};
  }

  // The brute-force score in f64 (Int8 and Bit4 through their exact integer
  // sums, rounded to f32 as the scheme defines).
  double reference(ScanScheme scheme, uint64_t r) const {
    double s = 0.0;
    switch (scheme) {
      case ScanScheme::F32:
        for (uint64_t i = 0; i < d; ++i) s += double(query_f32[i]) * double(rows_f32[r * d + i]);
        return s;
      case ScanScheme::F16:
        for (uint64_t i = 0; i < d; ++i) s += from_half(query_f16[i]) * from_half(rows_f16[r * d + i]);
        return s;
      case ScanScheme::Int8: {
        // Summing in 64-bit integers keeps the dot exact. Scale and offset are applied in double
        // and the result is rounded to f32 once, which lets the test demand equality; regrouping
        // the arithmetic could change the last bit.
        int64_t dot = 0;
        for (uint64_t i = 0; i < d; ++i) dot += int64_t(query_int8.codes[i]) * rows_int8[r * d + i];
        const auto& f = int8_factors[r];
        return float(query_int8.scale * (double(dot) * f.row_scale + double(query_int8.code_sum) * f.row_offset));
      }
      case ScanScheme::Bit4: {
        const uint64_t w = bit4_code_bytes(d);
        const int32_t v = scalar_kernel_table().bit4_int8_dot_raw(
            query_bit4.codes.data(), d, query_bit4.code_sum, rows_bit4.data() + r * w, w);
        const Bit4Factors& f = bit4_factors[r];
        // A zero row carries zero factors and scores 0 whatever the kernel returned.
        if (f.f0 == 0.0f) return 0.0;
        // The grouping matters for the exact comparison, as another order of these products may
        // round differently. f1 takes no part in the score.
        return float((query_bit4.scale * (double(f.f0) * double(f.f2))) * double(v));
      }
    }
    return 0.0;
  }
};

// n random rows of d values with some duplicates (row 3 repeated at 10 and
// 11, when present) so that ties occur.
Fixture make_fixture(uint64_t d, uint64_t n, uint32_t seed) {
  // One generator feeds the draws in sequence, so adding or moving a draw changes the values drawn
  // after it.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> small(-64, 64);
  Fixture f;
  f.d = d;
  // Multiples of 1/64 in [-1, 1] are exact in f32 and in half precision, so the F32 and F16 rows
  // hold equal values.
  auto value = [&] { return float(small(rng)) / 64.0f; };
  for (uint64_t i = 0; i < d; ++i) f.query_f32.push_back(value());
  for (uint64_t i = 0; i < n * d; ++i) f.rows_f32.push_back(value());
  // Copying before the halves and 4-bit codes are derived from rows_f32 lets both inherit the
  // duplicates. A duplicate is made only when n exceeds 10, so row 3 exists.
  for (uint64_t dup : {10, 11})
    if (dup < n) std::copy_n(f.rows_f32.begin() + 3 * d, d, f.rows_f32.begin() + dup * d);
  for (float v : f.query_f32) f.query_f16.push_back(to_half(v));
  for (float v : f.rows_f32) f.rows_f16.push_back(to_half(v));
  f.query_int8 = quantize_int8_symmetric(f.query_f32).value();
  // The int8 rows and factors are drawn on their own, not quantized from rows_f32, so Int8 scores
  // are unrelated to those of the other schemes.
  std::uniform_int_distribution<int> code(-127, 127);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (uint64_t i = 0; i < n * d; ++i) f.rows_int8.push_back(int8_t(code(rng)));
  for (uint64_t r = 0; r < n; ++r) f.int8_factors.push_back({0.01f + unit(rng) / 10, unit(rng) - 0.5f});
  // The int8 rows therefore need their own duplicates. The factors go along, since equal codes
  // with a different scale or offset would not tie.
  for (uint64_t dup : {10, 11})
    if (dup < n) {
      std::copy_n(f.rows_int8.begin() + 3 * d, d, f.rows_int8.begin() + dup * d);
      f.int8_factors[dup] = f.int8_factors[3];
    }
  f.query_bit4 = quantize_query_int8_stochastic(f.query_f32, 7).value();
  const uint64_t w = bit4_code_bytes(d);
  f.rows_bit4.resize(n * w);
  for (uint64_t r = 0; r < n; ++r) {
    std::span<const float> x(f.rows_f32.data() + r * d, d);
    // The zero vector is not codable; its row keeps zero codes and factors.
    if (std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; })) {
      // With d = 1, a single draw of 0 (one chance in 129) makes the whole row zero. The empty
      // record keeps bit4_factors indexed by row number.
      f.bit4_factors.push_back({});
      continue;
    }
    f.bit4_factors.push_back(encode_bit4_controlled(x, std::span(f.rows_bit4.data() + r * w, w)).value());
  }
  f.block = prepare_f32_block(f.rows_f32);
  return f;
}

// The top k with ties of the given scores, in result order.
std::vector<ScoredRow> brute_force_topk(const std::vector<ScoredRow>& all, uint64_t k,
                                        const ::Roaring* allow) {
  std::vector<ScoredRow> v;
  for (const auto& e : all)
    if (allow == nullptr || allow->contains(uint32_t(e.row))) v.push_back(e);
  std::sort(v.begin(), v.end(), ranks_before);
  if (k == 0) return {};
  // The cut at k is lengthened over equal scores. For k = 2 and scores 5, 4, 4, 3, keep starts at
  // 2, v[2] ties with v[1] and keep becomes 3, where 3 against 4 stops it. A k beyond the
  // candidates keeps them all.
  size_t keep = std::min<size_t>(k, v.size());
  while (keep > 0 && keep < v.size() && scores_tie(v[keep].score, v[keep - 1].score)) ++keep;
  v.resize(keep);
  return v;
}

// The expected byte counts in ScannedVolumesPerScheme are indexed in this order.
constexpr ScanScheme kSchemes[] = {ScanScheme::F32, ScanScheme::F16, ScanScheme::Int8, ScanScheme::Bit4};

TEST(ExactScan, EverySchemeMatchesBruteForceReference) {
  // The odd dimensions leave half of a Bit4 row's last byte as padding, while 100 fills its bytes
  // completely.
  for (uint64_t d : {1u, 7u, 33u, 100u}) {
    const uint64_t n = 150;
    const Fixture f = make_fixture(d, n, uint32_t(d));
    ::Roaring allow;
    // Rows 0, 3, ..., 147 are 50 rows; adding 10 and 11 makes 52 and keeps the whole tie group 3,
    // 10, 11 inside the filter.
    for (uint32_t r = 0; r < n; r += 3) allow.add(r);
    allow.add(10);
    allow.add(11);
    for (ScanScheme scheme : kSchemes) {
      SCOPED_TRACE(std::string(scan_scheme_name(scheme)) + " d=" + std::to_string(d));
      ExactScanInput input = f.input(scheme);
      ASSERT_EQ(validate_scan_input(input).value(), n);
      // Per-row scores agree with the f64 reference (exactly for the
      // integer schemes, to f32 rounding of the sum otherwise).
      std::vector<ScoredRow> all;
      for (uint64_t r = 0; r < n; ++r) {
        const ScoredRow s = score_row_exact(input, r).value();
        const double ref = f.reference(scheme, r);
        if (scheme == ScanScheme::Int8 || scheme == ScanScheme::Bit4) {
          EXPECT_EQ(double(s.score), ref) << r;
        } else {
          // The tolerance grows with the number of terms summed: at d = 100 it is 1e-5 * 101,
          // about 0.001.
          EXPECT_NEAR(s.score, ref, 1e-5 * (1.0 + d)) << r;
        }
        all.push_back(s);
      }
      // Duplicate rows score identically, and the ranking keeps both.
      EXPECT_TRUE(scores_tie(all[3].score, all[10].score));
      // The cuts range from no hits to more than the 150 rows. The scalar count must not depend on
      // k: even k = 0 reports 150 * d scalars, or 52 * d under the filter.
      for (uint64_t k : {0u, 1u, 4u, 11u, 200u}) {
        for (const ::Roaring* a : std::vector<const ::Roaring*>{nullptr, &allow}) {
          input.allow = a;
          auto out = scan_row_range_exact(input, k, 0, n, nullptr);
          ASSERT_TRUE(out.ok()) << out.error().message();
          EXPECT_EQ(out->hits, brute_force_topk(all, k, a)) << "k=" << k;
          const uint64_t candidates = a ? a->cardinality() : n;
          EXPECT_EQ(out->scanned_scalars, candidates * d);
        }
      }
      // Two halves scanned apart hold the rows of the whole, numbered alike.
      input.allow = nullptr;
      if (scheme == ScanScheme::F32) {
        // The unprepared f32 storage scores exactly like the prepared block.
        const ExactScanInput slice{ExactScanQuery::of_f32(f.query_f32), ExactScanRows::of_f32(f.rows_f32)};
        EXPECT_EQ(scan_row_range_exact(slice, 9, 0, n, nullptr)->hits, brute_force_topk(all, 9, nullptr));
      }
      // Ranges are half open, so row 61 belongs to the second part alone. With k = n neither part
      // drops a row and the merge needs just a sort. The hits must carry row numbers of the full
      // input, not offsets from 61.
      auto low = scan_row_range_exact(input, n, 0, 61, nullptr).value();
      auto high = scan_row_range_exact(input, n, 61, n, nullptr).value();
      std::vector<ScoredRow> merged = low.hits;
      merged.insert(merged.end(), high.hits.begin(), high.hits.end());
      sort_ranked(merged);
      EXPECT_EQ(merged, brute_force_topk(all, n, nullptr));
    }
  }
}

TEST(ExactScan, ScannedVolumesPerScheme) {
  const Fixture f = make_fixture(5, 20, 1);
  ::Roaring allow;
  allow.add(5);
  // One row of 5 values takes 5 * 4, 5 * 2, 5 * 1 and ceil(5 / 2) = 3 bytes. Row factors are not
  // counted.
  const uint64_t bytes[] = {20, 10, 5, 3};
  for (size_t s = 0; s < 4; ++s) {
    ExactScanInput input = f.input(kSchemes[s]);
    input.allow = &allow;
    // Ten rows lie in the range but the allow list admits one, so rejected rows must add neither
    // scalars nor bytes.
    auto out = scan_row_range_exact(input, 10, 0, 10, nullptr).value();
    ASSERT_EQ(out.hits.size(), 1u);
    EXPECT_EQ(out.hits[0].row, 5u);
    EXPECT_EQ(out.scanned_scalars, 5u);
    EXPECT_EQ(out.scanned_bytes, bytes[s]);
    EXPECT_EQ(out.thread, current_scan_thread_id());
  }
  // An empty range scores nothing and counts nothing.
  auto empty = scan_row_range_exact(f.input(ScanScheme::F32), 3, 7, 7, nullptr).value();
  EXPECT_TRUE(empty.hits.empty());
  EXPECT_EQ(empty.scanned_scalars, 0u);
  EXPECT_EQ(empty.scanned_bytes, 0u);
}

// Turns a result into one string, so an unexpected success fails a comparison as "ok" and error()
// is not called on a successful result.
std::string scan_message(const Result<ExactScanOutput, ScanError>& r) {
  return r.ok() ? std::string("ok") : r.error().message();
}

TEST(ExactScan, ValidationErrorsInOrder) {
  // Six rows of 4 values. The calls with range 0 to 0 show that the input is validated in full
  // even when no row is to be scored.
  const Fixture f = make_fixture(4, 6, 2);
  std::vector<float> rows = f.rows_f32;
  std::vector<float> query = f.query_f32;
  auto f32_scan = [&](std::span<const float> q, std::span<const float> r) {
    return scan_message(scan_row_range_exact({ExactScanQuery::of_f32(q), ExactScanRows::of_f32(r)}, 3, 0, 0, nullptr));
  };
  EXPECT_EQ(scan_message(scan_row_range_exact({ExactScanQuery::of_f32(query), ExactScanRows::of_int8(f.rows_int8, f.int8_factors)}, 1, 0, 0, nullptr)),
            "scan scheme mismatch: query=F32, rows=Int8");
  // The dimension is the query's length, so an empty query means dimension zero.
  EXPECT_EQ(f32_scan({}, rows), "scan dimension must not be zero");
  EXPECT_EQ(f32_scan(query, std::span(rows).first(10)), "scan row data length 10 is not divisible by dimension 4");
  // Query values count first, row values after them.
  query[3] = kNaN;
  EXPECT_EQ(f32_scan(query, rows), "scan input is non-finite at scalar 3");
  query[3] = 0.5f;
  // With the query finite again, the first bad value is row scalar 10, reported as 4 + 10 = 14.
  rows[10] = -kInf;
  EXPECT_EQ(f32_scan(query, rows), "scan input is non-finite at scalar 14");
  // A prepared block remembers its first non-finite value.
  const F32Block block = prepare_f32_block(rows);
  EXPECT_EQ(scan_message(scan_row_range_exact({ExactScanQuery::of_f32(query), ExactScanRows::of_block(block)}, 1, 0, 0, nullptr)),
            "scan input is non-finite at scalar 14");
  // Int8 and Bit4 need one factor record per row; Bit4 rows are ceil(d/2) bytes.
  EXPECT_EQ(scan_message(scan_row_range_exact({ExactScanQuery::of_int8(f.query_int8), ExactScanRows::of_int8(f.rows_int8, std::span(f.int8_factors).first(5))}, 1, 0, 0, nullptr)),
            "scan row factor count mismatch: expected 6, got 5");
  // Four values pack into 2 bytes, and the message gives this byte stride as the dimension; 11 is
  // not a multiple of 2.
  EXPECT_EQ(scan_message(scan_row_range_exact({ExactScanQuery::of_bit4(f.query_bit4), ExactScanRows::of_bit4(std::span(f.rows_bit4).first(11), f.bit4_factors)}, 1, 0, 0, nullptr)),
            "scan row data length 11 is not divisible by dimension 2");
  // Ranges beyond the rows.
  EXPECT_EQ(scan_message(scan_row_range_exact(f.input(ScanScheme::F32), 1, 0, 7, nullptr)),
            "scan candidate-window arithmetic overflowed");
  EXPECT_EQ(scan_message(scan_row_range_exact(f.input(ScanScheme::F32), 1, 4, 3, nullptr)),
            "scan candidate-window arithmetic overflowed");
  // Row 6 is one past the last. UINT64_MAX is the extreme case, where row + 1 would wrap to 0.
  EXPECT_FALSE(score_row_exact(f.input(ScanScheme::Int8), 6).ok());
  EXPECT_EQ(score_row_exact(f.input(ScanScheme::F32), UINT64_MAX).error().message(),
            "scan candidate-window arithmetic overflowed");
}

TEST(ExactScan, OverflowingScoreIsRefusedWithItsRow) {
  // The inputs are finite and pass validation, but row 1 sums 3e38 + 3e38 = 6e38, above the f32
  // maximum of about 3.4e38. Row 2 overflows too; the error names the earlier row.
  std::vector<float> query = {3e38f, 3e38f};
  std::vector<float> rows = {0, 0, 1, 1, 3e38f, 3e38f};
  auto out = scan_row_range_exact({ExactScanQuery::of_f32(query), ExactScanRows::of_f32(rows)}, 1, 0, 3, nullptr);
  EXPECT_EQ(scan_message(out), "scan score is non-finite at row 1");
}

TEST(ExactScan, InterruptionComesFirstAndStoreCloseWins) {
  const Fixture f = make_fixture(4, 200, 3);
  // An invalid input: the interruption is still what the caller sees.
  ExactScanInput bad{ExactScanQuery::of_f32(f.query_f32), ExactScanRows::of_int8(f.rows_int8, f.int8_factors)};
  QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  std::atomic<bool> closing{false};
  // This holds addresses, so later changes to deadline and closing take effect without rebuilding
  // it. While neither is raised, the scheme mismatch is reported.
  ScanInterruption interruption{&deadline, &closing};
  EXPECT_EQ(scan_message(scan_row_range_exact(bad, 1, 0, 0, &interruption)), "scan scheme mismatch: query=F32, rows=Int8");
  deadline.cancel_state->cancel();
  auto cancelled = scan_row_range_exact(bad, 1, 0, 0, &interruption);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind(), ScanError::Kind::Cancelled);
  EXPECT_EQ(cancelled.error().message(), "scan was cancelled (partial=false)");
  // The context is still cancelled here, so both reasons apply at once and the store close must be
  // the one reported.
  closing = true;
  EXPECT_EQ(scan_message(scan_row_range_exact(f.input(ScanScheme::F32), 1, 0, 200, &interruption)),
            "store close cancelled scan (partial=false)");
  // A fresh context is needed because the first one stays cancelled.
  QueryDeadline expired = make_undeadlined_context(create_cancel_state());
  expired.cancel_state->expire();
  ScanInterruption by_deadline{&expired, nullptr};
  for (ScanScheme scheme : kSchemes)
    EXPECT_EQ(scan_message(scan_row_range_exact(f.input(scheme), 1, 0, 200, &by_deadline)),
              "scan deadline expired (partial=false)");
  // A live context lets the scan finish with the same answer as none.
  QueryDeadline live = make_undeadlined_context(create_cancel_state());
  ScanInterruption quiet{&live, nullptr};
  EXPECT_EQ(scan_row_range_exact(f.input(ScanScheme::F32), 5, 0, 200, &quiet)->hits,
            scan_row_range_exact(f.input(ScanScheme::F32), 5, 0, 200, nullptr)->hits);
}

TEST(ExactScan, Bit4PaddingOfOddDimensionsIsChecked) {
  Fixture f = make_fixture(5, 9, 4);
  // Five 4-bit codes fill two and a half bytes, so rows are 3 bytes apart and half of each third
  // byte is padding. The untouched rows must pass first.
  ASSERT_TRUE(scan_row_range_exact(f.input(ScanScheme::Bit4), 3, 0, 9, nullptr).ok());
  // This is byte 20. Its low half, 0xA, is non-zero under the mask 0x0f; the high half holds the
  // fifth code.
  f.rows_bit4[6 * 3 + 2] = 0x3A;  // last byte of row 6
  const std::string padding =
      "scan quantization error: packed quantization code has non-zero padding: byte=0x3a, mask=0x0f";
  EXPECT_EQ(scan_message(scan_row_range_exact(f.input(ScanScheme::Bit4), 3, 0, 9, nullptr)), padding);
  EXPECT_EQ(score_row_exact(f.input(ScanScheme::Bit4), 6).error().message(), padding);
  EXPECT_TRUE(score_row_exact(f.input(ScanScheme::Bit4), 5).ok());
  // Rows outside the range are not looked at.
  EXPECT_TRUE(scan_row_range_exact(f.input(ScanScheme::Bit4), 3, 0, 4, nullptr).ok());
}

}  // namespace
}  // namespace qe
