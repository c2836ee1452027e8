/*
 * Checks a ceiling on the squared L2 distance from a query to any stored row, whether in sealed
 * segments or among active rows known by their factors. Row norm bounds are reduced to a largest
 * norm, and the triangle inequality turns that and the query's norm into the ceiling. Helpers
 * encode rows and write real segment files, which the tests reopen, damage or relabel before
 * asking for a ceiling. The tests also pin down when a segment keeps its bounds for later calls
 * and which inputs must fail.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "../segment/sealed_segment_fixture.h"
#include "quant/bits4/controlled.h"
#include "scan/norm_enclosure.h"

namespace qe {
namespace {

using testing::flip_file_byte;
using testing::QueryChecksumModeScope;
using testing::ScratchDir;
using testing::test_segment_id;

// Missing factors, an empty query, overflow and negative factors are all reported with this one
// message.
constexpr const char* kNoCeiling = "segment geometry is invalid: vector norm enclosure did not produce a finite "
                                   "squared-L2 ceiling";

std::vector<Bit4Factors> bit4_factors_of(const std::vector<float>& vectors, uint32_t d) {
  const uint32_t n = static_cast<uint32_t>(vectors.size() / d);
  std::vector<Bit4Factors> out(n);
  // Each row overwrites this scratch buffer; the codes are discarded and just the factors are
  // returned.
  std::vector<uint8_t> code(bit4_code_bytes(d));
  for (uint32_t r = 0; r < n; ++r)
    out[r] = encode_bit4_controlled(std::span<const float>(vectors.data() + size_t{r} * d, d), code).value();
  return out;
}

// A sealed segment of the rows, F32 or Bit4 (with the given factors, or the
// encoder's when none are given).
std::shared_ptr<SealedSegment> write_segment(const ScratchDir& dir, uint8_t seed, const std::vector<float>& vectors,
                                             uint32_t d, QuantizationScheme scheme,
                                             std::vector<Bit4Factors> factors = {}) {
  // The segment id, and through it the file name, comes from seed, so segments sharing a directory
  // need different seeds. Checks in here use EXPECT because gtest's fatal assertions require a
  // function returning void. Empty vectors are allowed and give a segment of zero rows.
  const uint32_t n = static_cast<uint32_t>(vectors.size() / d);
  auto schema = validate_column_definitions({});
  ColumnBuilders builders = new_column_builders(std::move(schema).value());
  for (uint32_t r = 0; r < n; ++r) EXPECT_TRUE(append_document_attributes(builders, 1000 + r, {}).ok());
  auto columns = std::make_shared<EncodedColumns>(finish_column_builders(std::move(builders)).value());
  auto alive = std::make_shared<AliveSet>();
  alive->row_count = n;
  for (uint32_t r = 0; r < n; ++r) alive->alive.add(r);
  SegmentParts parts;
  parts.id = test_segment_id(seed);
  parts.columns = columns;
  parts.alive = alive;
  parts.rescore = vectors;
  parts.dims = d;
  parts.scheme = scheme_number(scheme);
  // parts refers to these buffers through views, so they are declared outside the branch to stay
  // alive until the file is written.
  Bytes codes;
  std::vector<Bit4FactorWords> words;
  if (scheme == QuantizationScheme::Bit4) {
    const uint64_t stride = bit4_code_bytes(d);
    codes.assign(n * stride, 0);
    const auto encoded = bit4_factors_of(vectors, d);
    for (uint32_t r = 0; r < n; ++r) {
      (void)encode_bit4_controlled(std::span<const float>(vectors.data() + size_t{r} * d, d),
                                   std::span<uint8_t>(codes.data() + r * stride, stride));
      // Given factors replace the encoder's while the codes stay real, which lets a test store a
      // bad factor in an otherwise normal segment.
      const Bit4Factors f = factors.empty() ? encoded[r] : factors[r];
      words.push_back({f.f0, f.f1, f.f2});
    }
    parts.factors = std::span<const Bit4FactorWords>(words);
    parts.codes = ByteView(codes);
  } else {
    parts.factors = F32NoFactors{};
    // For F32 the codes are the row values themselves at 4 bytes each, so the same floats serve as
    // codes and as rescore data.
    parts.codes = ByteView(reinterpret_cast<const uint8_t*>(vectors.data()), vectors.size() * 4);
  }
  auto meta = write_segment_file(os_file_system(), dir.path(), parts, SegmentTextParts{}, SyncMode::None,
                                 SyncMode::None);
  EXPECT_TRUE(meta.ok()) << meta.error().message();
  auto segment = open_segment_file(os_file_system(), dir.file(format_segment_file_name(parts.id)), parts.id);
  EXPECT_TRUE(segment.ok());
  return std::move(segment).value();
}

// The row bounds step f1 up by one f32 as std::nextafter does, at the values
// where stepping is special (signed zeros, subnormals, the largest finite
// value, infinity), and the active rows' bound is the largest of them.
TEST(NormEnclosure, RowBoundsStepTheSecondFactorAsNextafterDoes) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float f1s[] = {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                       1.0f, 0.75f, 3.0e38f, std::numeric_limits<float>::max(), kInf};
  const float f0s[] = {0.0f, -0.0f, 0.5f, 2.0f, 1.0e30f};
  std::vector<Bit4Factors> rows;
  double largest = 0.0;
  for (const float f0 : f0s) {
    for (const float f1 : f1s) {
      SCOPED_TRACE(::testing::Message() << "f0 " << f0 << " f1 " << f1);
      // The step is the gap to the next f32 and err is that gap scaled by f0. For f0 = 2 and f1 =
      // 1 the step is 2^-23, so the bounds are 2 - 2^-22 and 2 + 2^-22. At the largest finite f1
      // the step is infinite, and at infinity it is NaN.
      const float step = std::nextafter(f1, kInf) - f1;
      const double norm = double{f0} * double{f1}, err = double{f0} * double{step};
      const SegmentNormBounds b = bit4_row_norm_bounds(Bit4Factors{f0, f1});
      // Bit for bit, where the bound is a number (at f1 = +inf it is NaN).
      if (std::isnan(norm + err)) {
        EXPECT_TRUE(std::isnan(b.upper));
      } else {
        // Comparing bit patterns also tells -0.0 from 0.0, which compare equal as doubles.
        EXPECT_EQ(std::bit_cast<uint64_t>(b.upper), std::bit_cast<uint64_t>(norm + err));
      }
      // A norm cannot be negative, so the lower bound is clamped to 0, which also replaces a NaN.
      // With f1 = 0 and f0 = 2, norm - err is just below zero and becomes 0.
      const double low = std::isnan(norm - err) || norm - err < 0.0 ? 0.0 : norm - err;
      EXPECT_EQ(std::bit_cast<uint64_t>(b.lower), std::bit_cast<uint64_t>(low));
      if (!std::isfinite(norm + err)) continue;  // unbounded rows: checked once below
      rows.push_back(Bit4Factors{f0, f1});
      largest = std::max(largest, norm + err);
      // rows grows by one bounded row at a time, so the maximum is checked after each addition and
      // not just at the end.
      EXPECT_EQ(std::bit_cast<uint64_t>(active_rows_norm_upper_bound(rows.size(), rows)),
                std::bit_cast<uint64_t>(largest));
    }
  }
  // This row's own upper bound is NaN, and comparisons with NaN are false, so a plain maximum
  // could pass over it. The bound over the rows must become infinity instead.
  rows.push_back(Bit4Factors{1.0f, kInf});
  EXPECT_EQ(active_rows_norm_upper_bound(rows.size(), rows), std::numeric_limits<double>::infinity());
  // A negative or NaN factor admits no bound.
  for (const Bit4Factors f : {Bit4Factors{-1.0f, 1.0f}, Bit4Factors{1.0f, -1.0f}, Bit4Factors{NAN, 1.0f}}) {
    EXPECT_EQ(bit4_row_norm_bounds(f).upper, std::numeric_limits<double>::infinity());
    EXPECT_EQ(active_rows_norm_upper_bound(1, std::span<const Bit4Factors>(&f, 1)),
              std::numeric_limits<double>::infinity());
  }
}

TEST(NormEnclosure, EmptyViewAndMissingFactors) {
  const std::vector<float> query{0.5f, 0.5f};
  // No rows means nothing to bound, so the ceiling is 0 even for a non-zero query. Two claimed
  // rows without factors must fail, since 0 would then be too low.
  EXPECT_EQ(compute_norm_enclosure({}, 0, {}, query).value(), 0.0);
  auto missing = compute_norm_enclosure({}, 2, {}, query);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), kNoCeiling);
  // An empty query gives no ceiling either.
  EXPECT_EQ(extend_norm_enclosure({}, 0.0, 1.0).error().message(), kNoCeiling);
  // Squaring a norm of 1e300 exceeds the range of a double, so there is no finite ceiling.
  EXPECT_EQ(extend_norm_enclosure(query, 0.0, 1e300).error().message(), kNoCeiling);
}

// A sealed segment without rows (what a purge of all its rows leaves) bounds
// nothing: the ceiling is that of the other sources, whatever its scheme.
TEST(NormEnclosure, ASealedSegmentWithoutRowsLeavesTheCeilingAsItIs) {
  ScratchDir dir;
  const std::vector<float> rows{1, 0, 0, 1};
  const std::vector<float> query{1, 0};
  auto live = write_segment(dir, 5, rows, 2, QuantizationScheme::Bit4);
  const double alone = compute_norm_enclosure(std::vector{live}, 0, {}, query).value();
  for (const QuantizationScheme scheme : {QuantizationScheme::Bit4, QuantizationScheme::F32}) {
    // Both segments live in the same directory, so each scheme takes its own seed.
    auto empty = write_segment(dir, scheme == QuantizationScheme::Bit4 ? 6 : 7, {}, 2, scheme);
    ASSERT_EQ(empty->meta.row_count, 0u);
    auto only_empty = compute_norm_enclosure(std::vector{empty}, 0, {}, query);
    ASSERT_TRUE(only_empty.ok()) << only_empty.error().message();
    EXPECT_EQ(only_empty.value(), 0.0);
    // The empty segment comes first in the view, so the call has to pass over it and still reach
    // the live one. The result must equal the earlier ceiling exactly.
    auto both = compute_norm_enclosure(std::vector{empty, live}, 0, {}, query);
    ASSERT_TRUE(both.ok()) << both.error().message();
    EXPECT_EQ(both.value(), alone);
    EXPECT_EQ(empty->row_norm_bounds.get(), nullptr);
  }
}

TEST(NormEnclosure, UnsupportedSchemesAndUnboundedRowsFailTheCall) {
  ScratchDir dir;
  const std::vector<float> rows{1, 0, 0, 1};
  const std::vector<float> query{1, 0};
  auto f16 = write_segment(dir, 1, rows, 2, QuantizationScheme::F32);
  // The helper writes just F32 and Bit4 segments, so the scheme is changed in memory after
  // opening.
  f16->meta.scheme = QuantizationScheme::F16;
  std::vector<std::shared_ptr<SealedSegment>> view{f16};
  auto refused = compute_norm_enclosure(view, 0, {}, query);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "segment geometry is invalid: vector norm enclosure does not support scheme 1");
  EXPECT_EQ(f16->row_norm_bounds.get(), nullptr);

  auto factors = bit4_factors_of(rows, 2);
  // Row 0 stays valid, so one bad row is enough to fail the call. The same factors are tried as a
  // sealed segment and as active rows.
  factors[1].f1 = -0.5f;
  auto negative = write_segment(dir, 2, rows, 2, QuantizationScheme::Bit4, factors);
  view = {negative};
  EXPECT_EQ(compute_norm_enclosure(view, 0, {}, query).error().message(), kNoCeiling);
  EXPECT_EQ(compute_norm_enclosure({}, 2, factors, query).error().message(), kNoCeiling);
}

// The bounds read every row of an F32 segment, so when queries verify
// checksums a damaged chunk anywhere fails the call and no bound is kept.
TEST(NormEnclosure, VerifyingQueriesRefuseARowInADamagedChunk) {
  ScratchDir dir;
  const uint32_t d = 1024;  // rows of 4 KiB: rows 16 to 31 lie in the second chunk
  std::vector<float> rows(size_t{40} * d);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i % 7) - 3.0f;
  const std::vector<float> query(d, 0.5f);
  uint64_t rescore = 0;
  std::string path;
  {
    // This scope releases the open segment before the file is changed; the offset and path are
    // kept for the damage.
    auto written = write_segment(dir, 40, rows, d, QuantizationScheme::F32);
    rescore = find_region_entry(written->header(), RegionKind::VectorRescore)->offset;
    path = dir.file(format_segment_file_name(written->meta.id));
  }
  // 65536 bytes are 16 rows of 4096, so this hits byte 100 of row 16, inside its value 25.
  flip_file_byte(path, rescore + 65536 + 100);
  for (const bool verifying : {false, true}) {
    const QueryChecksumModeScope mode(verifying);
    // Reopening for each mode gives a segment without kept bounds; otherwise the bounds from the
    // first pass could answer the second without reading the rows.
    auto segment = open_segment_file(os_file_system(), path, test_segment_id(40)).value();
    auto bounded = compute_norm_enclosure(std::vector{segment}, 0, {}, query);
    // Without verification the damage goes unnoticed and the call still succeeds.
    EXPECT_EQ(bounded.ok(), !verifying);
    if (verifying) {
      ASSERT_FALSE(bounded.ok());
      EXPECT_NE(bounded.error().message().find("VectorRescore:chunk-1 failed BlockChecksum"), std::string::npos)
          << bounded.error().message();
      EXPECT_EQ(segment->row_norm_bounds.get(), nullptr);
    }
  }
}

TEST(NormEnclosure, AntipodalUnitVectorsGiveJustAboveFour) {
  ScratchDir dir;
  const uint32_t d = 64;
  std::vector<float> rows(2 * d, 0.0f);
  // Each value is 1 / 8 = 0.125, which is exact, and 64 * 0.125^2 = 1. Against the negated query
  // each difference is 0.25 in size, so the true distance is 64 * 0.0625 = 4.
  for (uint32_t i = 0; i < d; ++i) rows[i] = rows[d + i] = 1.0f / std::sqrt(float{d});
  std::vector<float> query(rows.begin(), rows.begin() + d);
  for (float& v : query) v = -v;
  double true_distance = 0;
  for (uint32_t i = 0; i < d; ++i) true_distance += (double{query[i]} - rows[i]) * (double{query[i]} - rows[i]);

  auto f32 = write_segment(dir, 3, rows, d, QuantizationScheme::F32);
  auto bit4 = write_segment(dir, 4, rows, d, QuantizationScheme::Bit4);
  const auto active = bit4_factors_of(rows, d);
  std::vector<std::shared_ptr<SealedSegment>> view{f32, bit4};
  const double ceiling = compute_norm_enclosure(view, 2, active, query).value();
  EXPECT_GE(ceiling, 4.0);
  EXPECT_GE(ceiling, true_distance);
  // If the summed norm bounds exceed 2 by e, the ceiling is about 4 + 4e, so this limit leaves
  // them roughly 2.5e-6 of slack.
  EXPECT_LT(ceiling, 4.0 + 1e-5);
  // Each sealed segment's bounds are kept; the next call reads them.
  ASSERT_NE(f32->row_norm_bounds.get(), nullptr);
  ASSERT_NE(bit4->row_norm_bounds.get(), nullptr);
  EXPECT_EQ(f32->row_norm_bounds.get()->lower, 0.0);
  EXPECT_LE(bit4->row_norm_bounds.get()->lower, 1.0);
  // The second call works from the kept bounds and must reproduce the first result exactly.
  EXPECT_EQ(compute_norm_enclosure(view, 2, active, query).value(), ceiling);
}

TEST(NormEnclosure, CeilingIsNeverBelowATrueDistance) {
  ScratchDir dir;
  std::mt19937_64 rng(99);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> scale(0.0f, 50.0f);
  for (int trial = 0; trial < 12; ++trial) {
    const uint32_t d = 1 + static_cast<uint32_t>(rng() % 200);
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 40);
    auto draw = [&] {
      std::vector<float> v(size_t{n} * d);
      for (uint32_t r = 0; r < n; ++r) {
        // Every third trial leaves the rows unscaled; the others give each row its own scale, so
        // norms differ widely within a segment.
        const float s = trial % 3 == 0 ? 1.0f : scale(rng);
        for (uint32_t i = 0; i < d; ++i) v[size_t{r} * d + i] = s * normal(rng);
      }
      return v;
    };
    const std::vector<float> f32_rows = draw(), bit4_rows = draw(), active_rows = draw();
    std::vector<float> query(d);
    for (float& v : query) v = scale(rng) * normal(rng);
    // Antipodal to a row, where the triangle inequality is tight.
    const std::vector<float>& opposite = trial % 3 == 0 ? f32_rows : trial % 3 == 1 ? bit4_rows : active_rows;
    // Even trials point the query against row 0 of the chosen set, at a distance of about 1.7
    // times that row's norm. Trials 0 to 10 in steps of 2 pick each of the three sets twice.
    if (trial % 2 == 0)
      for (uint32_t i = 0; i < d; ++i) query[i] = -0.7f * opposite[i];
    // The seeds run from 10 to 33 without repeats, as the trials share one directory.
    auto f32 = write_segment(dir, static_cast<uint8_t>(10 + 2 * trial), f32_rows, d, QuantizationScheme::F32);
    auto bit4 = write_segment(dir, static_cast<uint8_t>(11 + 2 * trial), bit4_rows, d, QuantizationScheme::Bit4);
    std::vector<std::shared_ptr<SealedSegment>> view{f32, bit4};
    const double ceiling = compute_norm_enclosure(view, n, bit4_factors_of(active_rows, d), query).value();
    // One ceiling must cover all three sources. Distances are taken from the original floats, even
    // for the Bit4 and active rows.
    for (const auto* rows : {&f32_rows, &bit4_rows, &active_rows}) {
      for (uint32_t r = 0; r < n; ++r) {
        double s = 0;
        for (uint32_t i = 0; i < d; ++i) {
          const double diff = double{query[i]} - (*rows)[size_t{r} * d + i];
          s += diff * diff;
        }
        EXPECT_GE(ceiling, s) << "trial " << trial << " row " << r;
      }
    }
  }
}

}  // namespace
}  // namespace qe
