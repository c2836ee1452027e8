#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "scan/exact_scan_collector.h"
#include "scan/topk.h"

namespace qe {
namespace {

using Rows = std::vector<uint64_t>;

Rows rows_of(const std::vector<ScoredRow>& v) {
  Rows r;
  for (const auto& e : v) r.push_back(e.row);
  return r;
}

std::shared_ptr<MemoryAccountant> unlimited() {
  return MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
}

MemoryReservation temporary(const std::shared_ptr<MemoryAccountant>& a) {
  auto r = MemoryReservation::create(a, MemoryComponent::Temporary);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// The three collectors on one input: TopKWithTies, and the accounted
// collector in whichever form (k, n) selects.
std::vector<Rows> collect_everywhere(uint64_t k, const std::vector<ScoredRow>& input) {
  TopKWithTies t(k, input.size());
  for (const auto& e : input) push_topk_with_ties(t, e.row, e.score);
  std::vector<Rows> results{rows_of(finish_topk_with_ties(t))};
  // n = input size picks one form; a larger n (never filled) the bounded one.
  for (uint64_t n : {uint64_t{input.size()}, uint64_t{input.size() * 4 + 2 * k + 1}}) {
    auto accountant = unlimited();
    auto reservation = temporary(accountant);
    auto c = new_exact_scan_collector(k, n, reservation);
    EXPECT_TRUE(c.ok());
    for (const auto& e : input) EXPECT_TRUE(push_exact_scan_collector(*c, e.row, e.score, reservation).ok());
    auto done = finish_exact_scan_collector(std::move(c).value(), reservation);
    EXPECT_TRUE(done.ok());
    results.push_back(rows_of(*done));
  }
  return results;
}

void expect_everywhere(uint64_t k, const std::vector<ScoredRow>& input, const Rows& expected) {
  for (const Rows& r : collect_everywhere(k, input)) EXPECT_EQ(r, expected) << "k=" << k;
}

TEST(TopK, TieCases) {
  expect_everywhere(2, {{1, 5.0f}, {2, 5.0f}, {3, 5.0f}}, {1, 2, 3});
  // Row 2, evicted from the heap by row 3, is kept as a tie of row 1.
  expect_everywhere(2, {{1, 1.0f}, {2, 1.0f}, {3, 2.0f}}, {3, 1, 2});
  // Once the 2nd best score is 2.0 the ties at 1.0 go.
  expect_everywhere(2, {{1, 1.0f}, {2, 1.0f}, {3, 2.0f}, {4, 3.0f}}, {4, 3});
  expect_everywhere(0, {{1, 1.0f}, {2, 2.0f}}, {});
  expect_everywhere(3, {}, {});
  // Fewer rows than k: all of them.
  expect_everywhere(5, {{7, 1.0f}, {3, 2.0f}}, {3, 7});
}

TEST(TopK, SignedZerosAndNanUseTheTotalOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // -0.0 ranks below +0.0 and does not tie with it.
  expect_everywhere(1, {{1, -0.0f}, {2, 0.0f}}, {2});
  expect_everywhere(1, {{2, 0.0f}, {1, -0.0f}}, {2});
  expect_everywhere(2, {{1, -0.0f}, {2, 0.0f}, {3, -0.0f}}, {2, 1, 3});
  // +NaN above +inf, -NaN below -inf.
  const std::vector<ScoredRow> all{{1, -nan}, {2, -inf}, {3, -0.0f}, {4, 0.0f},
                                   {5, 1.0f}, {6, inf},  {7, nan},   {8, -1.0f}};
  expect_everywhere(8, all, {7, 6, 5, 4, 3, 8, 2, 1});
  expect_everywhere(2, all, {7, 6});
  EXPECT_FALSE(scores_tie(nan, -nan));
  EXPECT_TRUE(scores_tie(nan, nan));
}

TEST(TopK, TruncateKeepsTiesOfTheKthEntry) {
  const std::vector<ScoredRow> list{{1, 9}, {2, 7}, {3, 7}, {4, 7}, {5, 5}};
  struct Case {
    uint64_t k;
    size_t len;
  } cases[] = {{0, 0}, {1, 1}, {2, 4}, {4, 4}, {5, 5}, {9, 5}};
  for (const auto& c : cases) {
    auto v = list;
    truncate_ranked_keeping_ties(v, c.k);
    EXPECT_EQ(v.size(), c.len) << c.k;
  }
}

// Against a sort of everything: keep every row scoring at least the k-th.
TEST(TopK, RandomAgainstSortReference) {
  std::mt19937_64 rng(17);
  const float pool[] = {-0.0f, 0.0f, 1.0f, -1.0f, 2.5f, std::numeric_limits<float>::quiet_NaN(),
                        -std::numeric_limits<float>::infinity()};
  for (int trial = 0; trial < 300; ++trial) {
    const size_t n = rng() % 60;
    const uint64_t k = rng() % 25;
    std::vector<ScoredRow> input(n);
    std::vector<uint64_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = i * 3 + 1;
    std::shuffle(ids.begin(), ids.end(), rng);
    for (size_t i = 0; i < n; ++i) {
      const float score = trial % 2 ? pool[rng() % 7] : float(int(rng() % 1000) - 500) / 8.0f;
      input[i] = {ids[i], score};
    }
    auto reference = input;
    sort_ranked(reference);
    truncate_ranked_keeping_ties(reference, k);
    expect_everywhere(k, input, rows_of(reference));
  }
}

// Lists long enough for the radix sort come out as a comparison sort orders
// them: around the length where it starts, scores that differ only in low
// bytes or only in high bytes, many rows per score (in shuffled row order),
// one score for all, and the IEEE specials.
TEST(TopK, SortRankedAgreesWithAComparisonSort) {
  std::mt19937_64 rng(23);
  const float specials[] = {-0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1.0f, -1.0f};
  const std::vector<std::function<float(uint64_t)>> scores = {
      [&](uint64_t) { return float(int64_t(rng() % 2000001) - 1000000) / 64.0f; },
      [&](uint64_t) { return 1000.0f + float(rng() % 64) / 65536.0f; },
      [&](uint64_t) { return float(int(rng() % 7) - 3) * 1.0e6f; },
      [&](uint64_t) { return -2.5f; },
      [&](uint64_t) { return specials[rng() % 8]; },
      [&](uint64_t r) { return -float(r % 300); },
  };
  for (size_t n : {255u, 256u, 257u, 816u, 5000u}) {
    for (size_t f = 0; f < scores.size(); ++f) {
      std::vector<uint64_t> ids(n);
      for (size_t i = 0; i < n; ++i) ids[i] = i * 7 + 3;
      std::shuffle(ids.begin(), ids.end(), rng);
      std::vector<ScoredRow> rows(n);
      for (size_t i = 0; i < n; ++i) rows[i] = {ids[i], scores[f](ids[i])};
      auto expected = rows;
      std::sort(expected.begin(), expected.end(), ranks_before);
      sort_ranked(rows);
      // Rows name entries (NaN scores never compare equal).
      ASSERT_EQ(rows_of(rows), rows_of(expected)) << "n=" << n << " scores " << f;
    }
  }
}

// The plain top-down sift: the entry moves down while its worse child is
// worse than it.
void top_down_sift(std::vector<ScoredRow>& heap, size_t i) {
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= heap.size()) return;
    if (child + 1 < heap.size() && topk_detail::worse(heap[child + 1], heap[child])) ++child;
    if (!topk_detail::worse(heap[child], heap[i])) return;
    std::swap(heap[i], heap[child]);
    i = child;
  }
}

// The heap's layout, not only what it yields, is that of the top-down sift
// after every push: heap sizes around the one- and two-child boundaries,
// repeated scores, and pushes that tie with or replace the root.
TEST(TopK, SiftLeavesTheTopDownLayout) {
  std::mt19937_64 rng(5);
  for (uint64_t k : {1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17, 31, 64}) {
    for (int trial = 0; trial < 20; ++trial) {
      TopKWithTies t(k, 0);
      std::vector<ScoredRow> reference;
      for (uint64_t row = 0; row < 400; ++row) {
        const float score = trial % 2 ? float(rng() % 16) : float(rng() % 100000) / 7.0f;
        push_topk_with_ties(t, row, score);
        const ScoredRow entry{row, score};
        if (reference.size() < k) {
          reference.push_back(entry);
          std::push_heap(reference.begin(), reference.end(),
                         [](const ScoredRow& a, const ScoredRow& b) { return topk_detail::worse(b, a); });
          // push_heap's layout can differ from sift_up's: compare contents.
          std::vector<ScoredRow> a = t.heap, b = reference;
          sort_ranked(a);
          sort_ranked(b);
          ASSERT_EQ(a, b);
          reference = t.heap;
          continue;
        }
        // Only a better score replaces the root; an equal one is a tie.
        if (score_order_key(score) <= score_order_key(reference.front().score)) continue;
        reference.front() = entry;
        top_down_sift(reference, 0);
        ASSERT_EQ(t.heap, reference) << "k=" << k << " row=" << row;
      }
    }
  }
}

TEST(ExactScanCollector, FormAndCharge) {
  auto accountant = unlimited();
  auto reservation = temporary(accountant);
  auto all = new_exact_scan_collector(5, 10, reservation);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->mode(), ExactScanCollector::Mode::CollectAll);
  EXPECT_EQ(reservation.bytes(), 160u);
  auto bounded = new_exact_scan_collector(4, 10, reservation);
  ASSERT_TRUE(bounded.ok());
  EXPECT_EQ(bounded->mode(), ExactScanCollector::Mode::Bounded);
  EXPECT_EQ(bounded->capacity(), 4u);
  EXPECT_EQ(reservation.bytes(), 64u);

  // Tie growth: 2, 4, 8 ... entries, each charged with the heap.
  for (uint64_t row = 0; row < 4; ++row)
    ASSERT_TRUE(push_exact_scan_collector(*bounded, row, 1.0f, reservation).ok());
  ASSERT_TRUE(push_exact_scan_collector(*bounded, 10, 1.0f, reservation).ok());
  EXPECT_EQ(bounded->tie_capacity(), 2u);
  EXPECT_EQ(reservation.bytes(), 16u * 6);
  for (uint64_t row = 11; row < 14; ++row)
    ASSERT_TRUE(push_exact_scan_collector(*bounded, row, 1.0f, reservation).ok());
  EXPECT_EQ(bounded->tie_capacity(), 4u);
  EXPECT_EQ(reservation.bytes(), 16u * 8);
  ASSERT_TRUE(push_exact_scan_collector(*bounded, 14, 1.0f, reservation).ok());
  EXPECT_EQ(bounded->tie_capacity(), 8u);
  EXPECT_EQ(reservation.bytes(), 16u * 12);
  auto done = finish_exact_scan_collector(std::move(bounded).value(), reservation);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(rows_of(*done), (Rows{0, 1, 2, 3, 10, 11, 12, 13, 14}));
  EXPECT_EQ(reservation.bytes(), 16u * done->capacity());
}

// The bounded collector keeps what TopKWithTies keeps and pays for its tie
// list at the same pushes: after every push its size, tie capacity and
// charge equal those of TopKWithTies growing its ties the same way; rows far
// apart tell rows with equal low 32 bits apart.
TEST(ExactScanCollector, BoundedMatchesTopKWithTiesPushByPush) {
  std::mt19937_64 rng(11);
  const std::vector<std::function<float()>> scores = {
      [&] { return float(rng() % 100000) / 7.0f; },
      [&] { return float(rng() % 16); },
      [&] { return float(int(rng() % 5) - 2) * 0.0f; },  // -0.0 and +0.0 apart
      [&] { return -float(rng() % 3); },
  };
  for (uint64_t k : {1, 2, 3, 4, 5, 6, 17, 64, 200}) {
    for (size_t f = 0; f < scores.size(); ++f) {
      auto accountant = unlimited();
      auto reservation = temporary(accountant);
      auto c = new_exact_scan_collector(k, 1000000, reservation);
      ASSERT_TRUE(c.ok());
      TopKWithTies t(k, 0);
      uint64_t reference_bytes = 16 * k;
      for (uint64_t i = 0; i < 600; ++i) {
        const uint64_t row = (i % 3 == 0 ? uint64_t{1} << 32 : 0) + (rng() % 400);
        const float score = scores[f]();
        bool duplicate = false;
        for (const auto* list : {&t.heap, &t.ties})
          for (const ScoredRow& e : *list) duplicate |= e.row == row;
        if (duplicate) continue;  // rows are distinct within one scan
        (void)push_topk_with_ties_checked(t, row, score, [&](TopKWithTies& x) {
          x.ties.reserve(2 * std::max<size_t>(1, x.ties.capacity()));
          reference_bytes = 16 * (k + x.ties.capacity());
          return Result<void, StoreError>(Ok{});
        });
        ASSERT_TRUE(push_exact_scan_collector(*c, row, score, reservation).ok());
        ASSERT_EQ(c->size(), t.heap.size() + t.ties.size()) << "k=" << k << " scores " << f << " push " << i;
        ASSERT_EQ(c->tie_capacity(), t.ties.capacity()) << "k=" << k << " scores " << f << " push " << i;
        ASSERT_EQ(reservation.bytes(), reference_bytes) << "k=" << k << " scores " << f << " push " << i;
      }
      auto done = finish_exact_scan_collector(std::move(c).value(), reservation);
      ASSERT_TRUE(done.ok());
      const std::vector<ScoredRow> expected = finish_topk_with_ties(t);
      ASSERT_EQ(*done, expected) << "k=" << k << " scores " << f;
    }
  }
}

TEST(ExactScanCollector, Failures) {
  auto accountant = unlimited();
  auto reservation = temporary(accountant);
  auto huge = new_exact_scan_collector(uint64_t{1} << 62, uint64_t{1} << 61, reservation);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(),
            "store exact scan collector allocator rejected 18446744073709551615 bytes");
  EXPECT_EQ(reservation.bytes(), 0u);

  auto all = new_exact_scan_collector(3, 3, reservation);
  ASSERT_TRUE(all.ok());
  for (uint64_t row = 0; row < 3; ++row)
    ASSERT_TRUE(push_exact_scan_collector(*all, row, 1.0f, reservation).ok());
  auto over = push_exact_scan_collector(*all, 3, 1.0f, reservation);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "store exact scan collector allocator rejected 64 bytes");

  // A budget refusal comes back unchanged; the collector stays as it was.
  auto tight = MemoryAccountant::create(kUnlimitedBudget, 100);
  auto small = temporary(tight);
  auto refused = new_exact_scan_collector(2, 100, small);
  ASSERT_TRUE(refused.ok());  // 32 bytes
  for (uint64_t row = 0; row < 4; ++row)  // heap 2 + ties 2: 64 bytes
    ASSERT_TRUE(push_exact_scan_collector(*refused, row, 1.0f, small).ok());
  auto r = push_exact_scan_collector(*refused, 9, 1.0f, small);  // ties 4: 96 bytes
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(push_exact_scan_collector(*refused, 10, 1.0f, small).ok());
  auto fail = push_exact_scan_collector(*refused, 11, 1.0f, small);  // ties 8: 160 bytes
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().message(), "store temporary allocation needs 160 bytes, budget is 100 bytes");
  EXPECT_EQ(small.bytes(), 96u);
  EXPECT_EQ(refused->size(), 6u);
}

}  // namespace
}  // namespace qe
