/*
 * Exercises exact rescoring and the norm bounds on squared L2 distance, with inputs small enough
 * to work out by hand and random ones checked against a plain reference. A request picks
 * candidates by coarse score, or takes them all, and the exact pass ranks them by score, highest
 * first, then by lower row. Squared L2 is returned negated, so a nearer row scores higher and one
 * ordering serves distances and dot products alike. The worker step is also driven directly, with
 * slots, lowest score and overflow record passed in by the caller. The bound tests check that the
 * true distance is never excluded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "scan/norm_bounds.h"
#include "scan/rescore.h"

namespace qe {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Keeps the order of the results, so comparing with a literal list checks the ranking as well as
// the membership.
std::vector<uint64_t> rows_of(const RescoreOutput& out) {
  std::vector<uint64_t> v;
  for (const auto& r : out.results) v.push_back(r.row);
  return v;
}

// A success becomes the text "ok", so a request that should have failed shows up as a message
// mismatch and error() is never called on a success.
std::string rescore_message(const Result<RescoreOutput, RescoreError>& r) {
  return r.ok() ? std::string("ok") : r.error().message();
}

// Reference distance, unnegated. Each coordinate is widened before the subtraction, so the
// difference isn't rounded to float first. The random test compares results for equality with no
// tolerance, so a change in precision here can make it fail.
double squared_l2(std::span<const float> q, std::span<const float> x) {
  double s = 0.0;
  for (size_t i = 0; i < q.size(); ++i) s += (double(q[i]) - x[i]) * (double(q[i]) - x[i]);
  return s;
}

TEST(Rescore, PoolOfBestCoarseScoresIsScoredExactly) {
  // Ten one-dimensional rows; row i holds value i and the query is 9, so the
  // exact order is 9, 8, 7, ... The coarse scores favour rows 0..5 instead.
  std::vector<float> rows(10);
  for (int i = 0; i < 10; ++i) rows[i] = float(i);
  std::vector<float> coarse = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  const std::vector<float> query = {9};
  RescoreRequest request;
  // The pool is top_k * oversample = 3 * 2 = 6 candidates, which the coarse scores fill with rows
  // 0..5. Rows 6..9 are nearer the query but never get an exact score.
  request.oversample = 2;
  request.coarse_scores = coarse;
  request.squared_l2 = true;
  request.coarse_rows = 10;
  request.coarse_row_bytes = 13;
  auto out = rescore_candidates_exact(query, rows, 1, request, 3).value();
  EXPECT_EQ(out.exact_rows, 6u);
  EXPECT_EQ(rows_of(out), (std::vector<uint64_t>{5, 4, 3}));
  // Row 5 is the nearest one in the pool: (9 - 5)^2 = 16, negated.
  EXPECT_EQ(out.results[0].score, -16.0);
  // Coarse bytes cover all 10 rows at 13 bytes each. Exact bytes cover only the pool: 6 rows of
  // one 4-byte float.
  EXPECT_EQ(out.coarse_bytes, 130u);
  EXPECT_EQ(out.exact_bytes, 24u);
  EXPECT_EQ(out.total_bytes, 154u);
  // Every candidate, by dot product.
  request.all_candidates = true;
  request.squared_l2 = false;
  out = rescore_candidates_exact(query, rows, 1, request, 3).value();
  EXPECT_EQ(out.exact_rows, 10u);
  EXPECT_EQ(rows_of(out), (std::vector<uint64_t>{9, 8, 7}));
  EXPECT_EQ(out.results[0].score, 81.0);
}

TEST(Rescore, TiesAtTheCutKeepTheLowerRow) {
  // Rows 1 and 4 are at distance 1 from the query; with top_k 2 the best is
  // row 2 (distance 0), then row 1 beats row 4.
  std::vector<float> rows = {5, 1, 2, 7, 3, 9};
  std::vector<float> coarse(6, 1.0f);
  RescoreRequest request;
  request.all_candidates = true;
  request.coarse_scores = coarse;
  request.squared_l2 = true;
  const std::vector<float> query = {2};
  auto out = rescore_candidates_exact(query, rows, 1, request, 2).value();
  EXPECT_EQ(rows_of(out), (std::vector<uint64_t>{2, 1}));
  // Retained ids map positions to rows; the pool of ties by coarse score
  // takes lower candidate indices first.
  request.all_candidates = false;
  // The pool is now 2 * 1 = 2. All coarse scores are equal, so it holds rows 0 and 1, and row 2,
  // the exact match, is left out. Their distances 9 and 1 then put row 1 first.
  request.oversample = 1;
  out = rescore_candidates_exact(query, rows, 1, request, 2).value();
  EXPECT_EQ(rows_of(out), (std::vector<uint64_t>{1, 0}));
}

TEST(Rescore, MatchesBruteForceOnRandomRows) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  for (uint64_t d : {1u, 3u, 17u, 64u}) {
    const uint64_t n = 90;
    std::vector<float> rows(n * d), query(d), coarse(n);
    for (auto& v : rows) v = normal(rng);
    std::copy_n(rows.begin(), d, rows.begin() + 40 * d);   // a duplicate of row 0
    std::copy_n(rows.begin() + 7 * d, d, query.begin());   // the query is row 7
    // With all_candidates set these scores don't affect the ranking, but they still have to be
    // finite and match the candidates in number.
    for (auto& v : coarse) v = normal(rng);
    std::vector<uint32_t> retained(n);
    // 37 and 90 share no factor, so this is a permutation: positions 0, 1, 2, 3 hold rows 0, 37,
    // 74, 21. Every row is still a candidate, which lets the reference simply walk rows 0..89,
    // while a result that named positions instead of rows would not match.
    for (uint32_t i = 0; i < n; ++i) retained[i] = (i * 37) % n;
    RescoreRequest request;
    request.all_candidates = true;
    request.coarse_scores = coarse;
    request.retained_rows = std::span<const uint32_t>(retained);
    request.squared_l2 = true;
    request.prefetch = true;
    for (uint64_t k : {1u, 5u, 30u, 90u}) {
      auto out = rescore_candidates_exact(query, rows, d, request, k).value();
      std::vector<RescoredRow> expected;
      for (uint64_t r = 0; r < n; ++r)
        expected.push_back({r, -squared_l2(query, std::span(rows).subspan(r * d, d))});
      // Rows are distinct, so this order is total and the expected list is unique. Rows 0 and 40
      // have equal scores and are separated by row number alone.
      std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return a.score != b.score ? a.score > b.score : a.row < b.row;
      });
      expected.resize(k);
      ASSERT_EQ(out.results, expected) << "d=" << d << " k=" << k;
      // The identical row scores -0.0.
      EXPECT_EQ(out.results[0].row, 7u);
      // -0.0 == 0.0, so the comparison above can't see the sign; signbit can.
      EXPECT_TRUE(std::signbit(out.results[0].score));
    }
  }
}

TEST(Rescore, RequestErrors) {
  // Twelve floats are 4 rows at dimension 3, the shape most cases start from.
  std::vector<float> rows(12, 1.0f), coarse(4, 1.0f);
  const std::vector<float> query(3, 0.0f);
  std::vector<uint32_t> retained = {0, 1, 4, 2};
  // Each case should reach one particular check, so where a case breaks several rules the message
  // also fixes the order of checks: dimension 0 is reported before the query length of 3. A null
  // retained leaves the request without row ids. With ids present, their count is compared with
  // the coarse count, hence "expected 3, got 4" where the same coarse count without ids gives
  // "expected 4, got 3".
  struct Case {
    uint64_t d, top_k, oversample;
    bool all;
    size_t coarse_count, query_len;
    std::vector<uint32_t>* retained;
    const char* message;
  } cases[] = {
      {0, 1, 1, true, 4, 3, nullptr, "rescore dimension must not be zero"},
      {3, 1, 1, true, 4, 2, nullptr, "rescore query dimension mismatch: expected 3, got 2"},
      {5, 1, 1, true, 4, 5, nullptr, "rescore row data length 12 is not divisible by dimension 5"},
      {3, 1, 1, true, 3, 3, nullptr, "rescore coarse score count mismatch: expected 4, got 3"},
      {3, 1, 1, true, 3, 3, &retained, "rescore retained row id count mismatch: expected 3, got 4"},
      {3, 0, 1, true, 4, 3, nullptr, "rescore top-k must not be zero"},
      {3, 1, 0, false, 4, 3, nullptr, "rescore oversample must not be zero"},
      {3, 2, UINT64_MAX, false, 4, 3, nullptr, "rescore byte count overflowed usize"},
      {3, 5, 1, false, 4, 3, nullptr, "rescore pool has 4 candidates, fewer than requested top-k 5"},
      {3, 5, 1, true, 4, 3, nullptr, "rescore pool has 4 candidates, fewer than requested top-k 5"},
      {3, 1, 1, true, 4, 3, &retained, "rescore retained row at position 2 is 4, outside 4 rows"},
  };
  for (const Case& c : cases) {
    RescoreRequest request;
    request.all_candidates = c.all;
    request.oversample = c.oversample;
    request.coarse_scores = std::span(coarse).first(c.coarse_count);
    if (c.retained) request.retained_rows = std::span<const uint32_t>(*c.retained);
    std::vector<float> q(c.query_len, 0.0f);
    EXPECT_EQ(rescore_message(rescore_candidates_exact(q, rows, c.d, request, c.top_k)), c.message);
  }
  coarse[2] = std::numeric_limits<float>::quiet_NaN();
  RescoreRequest request;
  request.all_candidates = true;
  request.coarse_scores = coarse;
  EXPECT_EQ(rescore_message(rescore_candidates_exact(query, rows, 3, request, 1)),
            "rescore coarse score is non-finite at row 2");
  // The coarse score must be finite again, or its error would be reported in place of the exact
  // one. Element 7 is coordinate 1 of row 2 (7 / 3 = 2).
  coarse[2] = 1.0f;
  rows[7] = std::numeric_limits<float>::infinity();
  request.squared_l2 = true;
  EXPECT_EQ(rescore_message(rescore_candidates_exact(query, rows, 3, request, 1)),
            "rescore exact score is non-finite at row 2");
}

TEST(Rescore, WorkerStepFillsSlotsAndTracksOverflow) {
  const std::vector<float> query = {0.0f, 0.0f};
  // The squares of b sum to about 1.8e77, finite as a double but far above the float maximum of
  // about 3.4e38.
  const std::vector<float> a = {1, 0}, b = {3e38f, 3e38f}, c = {0, 2}, bad = {NAN, 0};
  std::vector<RescoreCandidate> candidates = {{a, 11}, {b, 12}, {c, 13}, {a, 14}, {c, 15}};
  // The 42 is a marker no candidate scores, so a slot that was not written can be recognised.
  std::vector<ScoredRow> slots(5, ScoredRow{0, 42.0f});
  std::optional<float> lowest;
  std::optional<OverflowBest> overflow;
  QueryDeadline live = make_undeadlined_context(create_cancel_state());
  DistanceInterruption interruption{&live, nullptr};
  auto m = rescore_candidate_rows_squared_l2(query, 2, candidates, slots, lowest, overflow, interruption);
  // The count includes the overflowing candidate, although its slot is not filled.
  ASSERT_EQ(m.value(), 5u);
  EXPECT_EQ(slots[0].score, -1.0f);
  EXPECT_EQ(slots[1].score, 42.0f);  // overflowing: left as it was
  EXPECT_EQ(slots[2].score, -4.0f);
  // Only scores that fit a float count here; the overflowing row is reported separately, by its id
  // 12 and not its index 1.
  EXPECT_EQ(*lowest, -4.0f);
  ASSERT_TRUE(overflow.has_value());
  EXPECT_EQ(overflow->row, 12u);
  // Too few slots; a non-finite distance.
  auto short_slots = rescore_candidate_rows_squared_l2(query, 2, candidates, std::span(slots).first(4), lowest, overflow, interruption);
  EXPECT_EQ(short_slots.error().message(), "scan candidate-window arithmetic overflowed");
  // The row in the message is the candidate's id, 2, not its index, 1.
  std::vector<RescoreCandidate> with_nan = {{a, 1}, {bad, 2}};
  auto nan = rescore_candidate_rows_squared_l2(query, 2, with_nan, slots, lowest, overflow, interruption);
  EXPECT_EQ(nan.error().kind(), QueryError::Kind::Graph);
  EXPECT_EQ(nan.error().message(), "rescore exact score is non-finite at row 2");
  // Has to come last: the calls above share this context. The arguments are those of the first,
  // successful call, so only the cancellation can cause the error.
  live.cancel_state->cancel();
  EXPECT_EQ(rescore_candidate_rows_squared_l2(query, 2, candidates, slots, lowest, overflow, interruption).error().message(),
            "query was cancelled (partial=false)");
}

TEST(NormBounds, SmallExamples) {
  const std::vector<float> x = {3, 4};
  // |x| = 5 and the query's norm is 10, so the distance is at least 5 and its square at least 25.
  // The bound sits just below that, leaving room for rounding.
  const double lower = lower_bound_squared_l2_by_norms(x, 10, 10);
  EXPECT_LT(lower, 25.0);
  EXPECT_GT(lower, 25.0 - 1e-9);
  EXPECT_EQ(lower_bound_squared_l2_by_norms(x, 5, 5), 0.0);
  const double lower01 = lower_bound_squared_l2_by_norms(x, 0, 1);  // gap 5 - 1
  EXPECT_LT(lower01, 16.0);
  EXPECT_GT(lower01, 16.0 - 1e-9);
  const std::vector<float> zero = {0, 0, 0};
  // The exact value would be 0, but the upper bound stays strictly positive.
  EXPECT_EQ(upper_bound_squared_l2_by_norms(zero, 0), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(lower_bound_squared_l2_by_norms({}, 1, 2), 0.0);
  EXPECT_EQ(upper_bound_squared_l2_by_norms({}, 2), kInf);
  EXPECT_EQ(lower_bound_squared_l2_by_norms(x, 1, kInf), 0.0);
  EXPECT_EQ(upper_bound_squared_l2_by_norms(x, kInf), kInf);
  // A NaN coordinate leaves nothing to exclude.
  const std::vector<float> nan = {3, NAN};
  EXPECT_EQ(lower_bound_squared_l2_by_norms(nan, 100, 100), 0.0);
  EXPECT_EQ(upper_bound_squared_l2_by_norms(nan, 1), kInf);
}

TEST(NormBounds, AlwaysContainTheTrueDistance) {
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<int> dims(1, 70), exps(-30, 30);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 3000; ++trial) {
    const size_t n = dims(rng);
    // Every third trial gives both vectors the same scale, so their norms are close and the lower
    // bound works on a small gap.
    const double xs = std::ldexp(1.0, exps(rng)), qs = trial % 3 == 0 ? xs : std::ldexp(1.0, exps(rng));
    std::vector<float> x(n), q(n);
    for (auto& v : x) v = float(normal(rng) * xs);
    for (auto& v : q) v = float(normal(rng) * qs);
    if (trial % 7 == 0) q = x;  // identical: distance 0
    // When trial is also a multiple of 7 (0, 77, 154, ...) q becomes -x, the case where the
    // distance reaches the full sum of the norms.
    if (trial % 11 == 0) for (auto& v : q) v = float(v * -1.0);
    long double dist = 0, qn = 0;
    for (size_t i = 0; i < n; ++i) {
      const long double diff = (long double)q[i] - (long double)x[i];
      dist += diff * diff;
      qn += (long double)q[i] * q[i];
    }
    const double norm = double(std::sqrt(qn));
    // An interval that surely holds the query's norm.
    const double q_lo = norm * (1 - 1e-12) * (trial % 2 ? 1.0 : unit(rng));
    const double q_hi = norm * (1 + 1e-12) * (trial % 2 ? 1.0 : 1.0 + unit(rng));
    const double lower = lower_bound_squared_l2_by_norms(x, q_lo, q_hi);
    const double upper = upper_bound_squared_l2_by_norms(x, q_hi);
    ASSERT_LE((long double)lower, dist) << trial;
    ASSERT_GE((long double)upper, dist) << trial;
    ASSERT_GT(upper, 0.0);
  }
}

}  // namespace
}  // namespace qe

namespace qe {
namespace {

// Uses |q|^2 + |x|^2 - 2 * ip: here 9 + 5 - 2 * 4 = 6, the same as summing the squared
// differences. Small integers are exact in double, so equality is fair. In the floored case the
// sum would be slightly negative, because ip exceeds 1. The Bit4 case gives (2 * 2.5)^2 = 25.
TEST(NormBounds, InnerProductScoresTurnIntoDistances) {
  const std::vector<float> q = {1, 2, 2}, x = {2, 0, 1};
  const double ip = 1 * 2 + 2 * 0 + 2 * 1;
  EXPECT_EQ(squared_norm_f64(q), 9.0);
  EXPECT_EQ(squared_l2_from_inner_product(squared_norm_f64(q), squared_norm_f64(x), ip), 1 + 4 + 1);
  // Rounding below zero for an identical vector is floored.
  EXPECT_EQ(squared_l2_from_inner_product(1.0, 1.0, 1.0 + 1e-16 * 4), 0.0);
  // The Bit4 factors keep the row's norm: f0 * f1 = |x|.
  EXPECT_DOUBLE_EQ(bit4_squared_norm(Bit4Factors{2.0f, 2.5f, 0.0f}), 25.0);
}

}  // namespace
}  // namespace qe
