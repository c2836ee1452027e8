#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "scan/distance_scan.h"
#include "support/counting_clock.h"

namespace qe {
namespace {

struct Harness {
  std::shared_ptr<MemoryAccountant> accountant =
      MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);

  ExactScanSink sink(uint64_t k, uint64_t n) {
    auto reservation = MemoryReservation::create(accountant, MemoryComponent::Temporary).value();
    auto collector = new_exact_scan_collector(k, n, reservation).value();
    return ExactScanSink{std::move(collector), std::move(reservation), std::nullopt, std::nullopt};
  }
};

std::vector<ScoredRow> finish(ExactScanSink& sink) {
  return finish_exact_scan_collector(std::move(sink.collector), sink.reservation).value();
}

TEST(DistanceScan, RowsOfTheSetAreNumberedByScanKind) {
  const uint64_t d = 3, n = 100;
  std::vector<float> data(n * d);
  for (size_t i = 0; i < data.size(); ++i) data[i] = float(i % 17) - 8.0f;
  const std::vector<float> query = {1, 2, 3};
  ::Roaring set;
  set.add(3);
  set.add(70);
  QueryDeadline live = make_undeadlined_context(create_cancel_state());
  DistanceInterruption interruption{&live, nullptr};
  Harness h;
  for (bool worker : {false, true}) {
    ::Roaring rows = worker ? ::Roaring() : set;
    if (worker) {
      rows.add(1003);
      rows.add(1070);
    }
    AllowedRowCursor cursor{data, d, 0, worker ? 1000u : 0u, &rows};
    ExactScanSink sink = h.sink(10, n);
    auto scored = worker ? scan_allowed_rows_squared_l2_for_pool_worker(query, cursor, interruption, sink)
                         : scan_allowed_rows_squared_l2_for_dispatcher(query, cursor, interruption, sink);
    ASSERT_EQ(scored.value(), 2u);
    auto hits = finish(sink);
    ASSERT_EQ(hits.size(), 2u);
    std::vector<uint64_t> got = {hits[0].row, hits[1].row};
    std::sort(got.begin(), got.end());
    const uint64_t base = worker ? 1000 : 0;
    EXPECT_EQ(got, (std::vector<uint64_t>{base + 3, base + 70}));
    EXPECT_EQ(cursor.counter, n);
    EXPECT_TRUE(cursor.data.empty());
  }
  // An empty set scores nothing.
  ::Roaring none;
  AllowedRowCursor cursor{data, d, 0, 0, &none};
  ExactScanSink sink = h.sink(10, n);
  EXPECT_EQ(scan_allowed_rows_squared_l2_for_dispatcher(query, cursor, interruption, sink).value(), 0u);
}

// A worker slice that crosses row 2^32: the set's rows below it are taken,
// and the rows at and above it, which no set can hold, are passed over.
TEST(DistanceScan, WorkerSliceAcrossTheLastRowNumber) {
  const uint64_t d = 2, n = 6, base = (uint64_t{1} << 32) - 3;
  std::vector<float> data(n * d, 1.0f);
  const std::vector<float> query = {0, 0};
  ::Roaring rows;
  rows.add(static_cast<uint32_t>(base));
  rows.add(UINT32_MAX);
  QueryDeadline live = make_undeadlined_context(create_cancel_state());
  Harness h;
  ExactScanSink sink = h.sink(10, n);
  AllowedRowCursor cursor{data, d, 0, base, &rows};
  ASSERT_EQ(scan_allowed_rows_squared_l2_for_pool_worker(query, cursor, {&live, nullptr}, sink).value(), 2u);
  auto hits = finish(sink);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(std::min(hits[0].row, hits[1].row), base);
  EXPECT_EQ(std::max(hits[0].row, hits[1].row), uint64_t{UINT32_MAX});
  EXPECT_EQ(cursor.counter, n);
  EXPECT_TRUE(cursor.data.empty());
}

// Sets holding every row of the scan are walked without reading the set;
// the rows, their numbers, their scores and the cursor's end must be those
// of a set with gaps walked row by row.
TEST(DistanceScan, EveryRowOfTheScanInTheSetOrNearlySo) {
  const uint64_t d = 3, n = 37;  // two full batches and a short one
  std::vector<float> data(n * d);
  for (size_t i = 0; i < data.size(); ++i) data[i] = float((i * 7) % 19) - 9.0f;
  const std::vector<float> query = {0.5f, -1.0f, 2.0f};
  struct Case {
    const char* what;
    bool worker;
    uint64_t base;
    std::vector<uint64_t> missing;  // rows of [base, base + n) left out of the set
    uint64_t set_end;               // the set covers [base, set_end) less `missing`
  };
  const uint64_t top = uint64_t{1} << 32;
  const Case cases[] = {
      {"dispatcher, every row", false, 0, {}, n},
      {"dispatcher, rows past the scan too", false, 0, {}, n + 50},
      {"dispatcher, the last row missing", false, 0, {n - 1}, n},
      {"dispatcher, the first row missing", false, 0, {0}, n},
      {"worker slice, every row", true, 1000, {}, 1000 + n},
      {"worker slice, one row missing", true, 1000, {1017}, 1000 + n},
      {"worker slice across the last row number", true, top - 20, {}, top},
  };
  for (const Case& c : cases) {
    ::Roaring rows;
    for (uint64_t r = c.base; r < c.set_end; ++r)
      if (std::find(c.missing.begin(), c.missing.end(), r) == c.missing.end()) rows.add(static_cast<uint32_t>(r));
    std::vector<uint64_t> expected;
    for (uint64_t r = c.base; r < std::min(c.base + n, top); ++r)
      if (rows.contains(static_cast<uint32_t>(r))) expected.push_back(r);
    Harness h;
    ExactScanSink sink = h.sink(n, n);
    std::vector<float> scores(n, 99.0f);
    AllowedRowCursor cursor{data, d, 0, c.worker ? c.base : 0, &rows};
    cursor.scores_out = scores.data();
    QueryDeadline live = make_undeadlined_context(create_cancel_state());
    auto scored = c.worker ? scan_allowed_rows_squared_l2_for_pool_worker(query, cursor, {&live, nullptr}, sink)
                           : scan_allowed_rows_squared_l2_for_dispatcher(query, cursor, {&live, nullptr}, sink);
    ASSERT_EQ(scored.value(), expected.size()) << c.what;
    EXPECT_EQ(cursor.counter, n) << c.what;
    EXPECT_TRUE(cursor.data.empty()) << c.what;
    auto hits = finish(sink);
    std::vector<uint64_t> got;
    for (const ScoredRow& hit : hits) got.push_back(hit.row);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << c.what;
    for (size_t j = 0; j < expected.size(); ++j) {
      const float* x = data.data() + (expected[j] - c.base) * d;
      double s = 0;
      for (uint64_t i = 0; i < d; ++i) s += (double(query[i]) - x[i]) * (double(query[i]) - x[i]);
      EXPECT_EQ(scores[j], float(-s)) << c.what << " row " << expected[j];
    }
  }
}

TEST(DistanceScan, MatchesBruteForceWithIdenticalRowAtMinusZero) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  for (uint64_t d : {1u, 5u, 33u}) {
    const uint64_t n = 300;
    std::vector<float> data(n * d), query(d);
    for (auto& v : data) v = normal(rng);
    std::copy_n(data.begin() + 20 * d, d, query.begin());
    std::copy_n(data.begin() + 20 * d, d, data.begin() + 41 * d);  // duplicate of the query
    ::Roaring set;
    for (uint32_t r = 0; r < n; ++r)
      if (r % 4 != 1) set.add(r);
    Harness h;
    for (uint64_t k : {1u, 7u, 250u}) {
      ExactScanSink sink = h.sink(k, set.cardinality());
      AllowedRowCursor cursor{data, d, 0, 0, &set};
      // Rows that follow the scan are only asked for: no effect on the hits.
      if (k == 7) cursor.following = std::span<const float>(data).first(16 * d);
      QueryDeadline live = make_undeadlined_context(create_cancel_state());
      ASSERT_EQ(scan_allowed_rows_squared_l2_for_dispatcher(query, cursor, {&live, nullptr}, sink).value(),
                set.cardinality());
      auto hits = finish(sink);
      std::vector<ScoredRow> expected;
      for (uint32_t r : set) {
        double s = 0;
        for (uint64_t i = 0; i < d; ++i) s += (double(query[i]) - data[r * d + i]) * (double(query[i]) - data[r * d + i]);
        expected.push_back({r, float(-s)});
      }
      sort_ranked(expected);
      const float lowest = expected.back().score;
      truncate_ranked_keeping_ties(expected, k);
      ASSERT_EQ(hits, expected) << "d=" << d << " k=" << k;
      EXPECT_EQ(hits[0].row, 20u);
      EXPECT_TRUE(std::signbit(hits[0].score) && hits[0].score == 0.0f);
      // Every finite score is offered, so the lowest is the farthest row's.
      EXPECT_EQ(*sink.lowest_pushed_score, lowest);
    }
  }
}

// The scan keeps, charges and notes exactly what offering its rows one by
// one in row order would: rows with many tied distances, behind a bounded
// collector that fills early and then keeps some rows of a batch and drops
// others, its tie list growing and emptying on the way.
TEST(DistanceScan, KeepsAndChargesAsOfferingEveryRowInOrder) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> small(0, 3);
  const uint64_t d = 2, n = 700;
  std::vector<float> data(n * d);
  for (auto& v : data) v = float(small(rng));
  const std::vector<float> query = {1, 2};
  ::Roaring set;
  for (uint32_t r = 0; r < n; ++r)
    if (r % 5 != 3) set.add(r);
  for (uint64_t k : {1u, 3u, 20u, 90u, 200u}) {
    Harness scanned, offered;
    ExactScanSink sink = scanned.sink(k, set.cardinality());
    AllowedRowCursor cursor{data, d, 0, 0, &set};
    QueryDeadline live = make_undeadlined_context(create_cancel_state());
    ASSERT_EQ(scan_allowed_rows_squared_l2_for_dispatcher(query, cursor, {&live, nullptr}, sink).value(),
              set.cardinality());
    ExactScanSink each = offered.sink(k, set.cardinality());
    for (uint32_t r : set) {
      const double a = double(query[0]) - data[r * d], b = double(query[1]) - data[r * d + 1];
      ASSERT_TRUE(push_exact_scan_collector(each.collector, r, float(-(a * a + b * b)), each.reservation).ok());
    }
    EXPECT_EQ(sink.collector.tie_capacity(), each.collector.tie_capacity()) << "k=" << k;
    EXPECT_EQ(sink.reservation.bytes(), each.reservation.bytes()) << "k=" << k;
    EXPECT_EQ(finish(sink), finish(each)) << "k=" << k;
    EXPECT_EQ(sink.reservation.bytes(), each.reservation.bytes()) << "k=" << k;
    EXPECT_EQ(scanned.accountant->read_counters().value().high_water_bytes,
              offered.accountant->read_counters().value().high_water_bytes)
        << "k=" << k;
  }
}

TEST(DistanceScan, OverflowingDistanceBecomesOverflowBest) {
  const std::vector<float> data = {3e38f, 3e38f, 1, 1, 0, 0, 2e19f, 2e19f};
  const std::vector<float> query = {0, 0};
  ::Roaring all;
  all.addRange(0, 4);
  Harness h;
  ExactScanSink sink = h.sink(4, 4);
  AllowedRowCursor cursor{data, 2, 0, 0, &all};
  QueryDeadline live = make_undeadlined_context(create_cancel_state());
  EXPECT_EQ(scan_allowed_rows_squared_l2_for_dispatcher(query, cursor, {&live, nullptr}, sink).value(), 4u);
  auto hits = finish(sink);
  // Rows 1 and 2 fit; rows 0 and 3 overflow f32 and row 3 is nearer.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].row, 2u);
  EXPECT_EQ(hits[1].row, 1u);
  ASSERT_TRUE(sink.overflow_best.has_value());
  EXPECT_EQ(sink.overflow_best->row, 3u);
}

TEST(DistanceScan, InterruptionsAndNonFiniteScores) {
  std::vector<float> data(2 * 200, 1.0f);
  const std::vector<float> query = {0, 0};
  ::Roaring all;
  all.addRange(0, 200);
  Harness h;
  // A deadline already passed expires the state at the first row.
  auto past = create_system_clock_deadline_token(0, 0).value();
  {
    ExactScanSink sink = h.sink(5, 200);
    AllowedRowCursor cursor{data, 2, 0, 0, &all};
    auto r = scan_allowed_rows_squared_l2_for_dispatcher(query, cursor, {&past, nullptr}, sink);
    EXPECT_EQ(r.error().message(), "query deadline expired (partial=false)");
    EXPECT_EQ(past.cancel_state->load(), CancelValue::DeadlineExpired);
    EXPECT_EQ(sink.collector.size(), 0u);
  }
  // The store's read-cancel flag wins over a cancelled state.
  {
    QueryDeadline cancelled = make_undeadlined_context(create_cancel_state());
    cancelled.cancel_state->cancel();
    std::atomic<bool> closing{true};
    ExactScanSink sink = h.sink(5, 200);
    AllowedRowCursor cursor{data, 2, 0, 0, &all};
    EXPECT_EQ(scan_allowed_rows_squared_l2_for_dispatcher(query, cursor, {&cancelled, &closing}, sink).error().message(),
              "store close cancelled query (partial=false)");
  }
  // A NaN row ends the scan with its row number.
  data[2 * 130 + 1] = NAN;
  QueryDeadline live = make_undeadlined_context(create_cancel_state());
  ExactScanSink sink = h.sink(5, 200);
  AllowedRowCursor cursor{data, 2, 0, 0, &all};
  EXPECT_EQ(scan_allowed_rows_squared_l2_for_dispatcher(query, cursor, {&live, nullptr}, sink).error().message(),
            "rescore exact score is non-finite at row 130");
}

// The clock is read before the 1st, 65th, 129th, ... scored row, whether the
// rows' scores are kept (k as large as the set), dropped a batch at a time
// behind a full top-1, or partly kept behind a full top-20, and however the
// set's gaps cut the batches.
TEST(DistanceScan, TheClockIsReadOncePerSixtyFourScoredRows) {
  const uint64_t d = 3, n = 400;
  std::vector<float> data(n * d);
  for (size_t i = 0; i < data.size(); ++i) data[i] = float((i * 7) % 23);
  const std::vector<float> query = {1, 2, 3};
  struct Case {
    uint32_t first, end, skip;  // rows first..end-1 except multiples of skip (0: none)
  };
  for (const Case c : {Case{0, 1, 0}, Case{0, 63, 0}, Case{0, 64, 0}, Case{0, 65, 0}, Case{5, 400, 0},
                       Case{0, 400, 3}, Case{17, 399, 7}, Case{0, 400, 2}}) {
    ::Roaring set;
    for (uint32_t r = c.first; r < c.end; ++r)
      if (c.skip == 0 || r % c.skip != 0) set.add(r);
    const uint64_t rows = set.cardinality();
    for (uint64_t k : {uint64_t{1}, uint64_t{20}, rows}) {
      auto clock = std::make_shared<CountingClock>();
      QueryDeadline deadline = create_deadline_token(3600, 0, clock).value();
      clock->readings = 0;
      Harness h;
      ExactScanSink sink = h.sink(k, rows);
      AllowedRowCursor cursor{data, d, 0, 0, &set};
      ASSERT_EQ(scan_allowed_rows_squared_l2_for_dispatcher(query, cursor, {&deadline, nullptr}, sink).value(), rows);
      EXPECT_EQ(clock->readings, (rows + 63) / 64) << c.first << ".." << c.end << " skip " << c.skip << " k " << k;
    }
  }
}

TEST(DistanceScan, CollectorRefusalEndsTheScan) {
  auto accountant = MemoryAccountant::create(64, 64);
  auto reservation = MemoryReservation::create(accountant, MemoryComponent::Temporary).value();
  auto collector = new_exact_scan_collector(1, 100, reservation).value();
  ExactScanSink sink{std::move(collector), std::move(reservation), std::nullopt, std::nullopt};
  std::vector<float> data(100, 1.0f);  // every row ties: the tie list must grow
  ::Roaring all;
  all.addRange(0, 100);
  AllowedRowCursor cursor{data, 1, 0, 0, &all};
  QueryDeadline live = make_undeadlined_context(create_cancel_state());
  auto r = scan_allowed_rows_squared_l2_for_dispatcher(std::vector<float>{0}, cursor, {&live, nullptr}, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QueryError::Kind::Store);
}

}  // namespace
}  // namespace qe
