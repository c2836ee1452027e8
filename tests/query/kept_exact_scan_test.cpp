// Passes answered from a kept scan give what ranking every kept score and
// cutting after the n-th (ties kept) gives, over score shapes that make the
// floor hard to find: many ties, rows repeating a pattern, sorted rows, and
// selections that are every row or a scattered few.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "query/kept_exact_scan.h"
#include "scan/topk.h"

namespace qe {
namespace {

enum class Shape { Random, FewValues, Repeating, Ascending, Descending };

std::vector<float> scores_of(Shape shape, uint64_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> scores(count);
  for (uint64_t i = 0; i < count; ++i) {
    switch (shape) {
      case Shape::Random: scores[i] = -std::abs(gauss(rng)) * 50.0f; break;
      case Shape::FewValues: scores[i] = -static_cast<float>(rng() % 9); break;
      // The rows cycle through 64 clusters, one close to the query.
      case Shape::Repeating: scores[i] = -(i % 64 == 17 ? 1.0f : 40.0f) - std::abs(gauss(rng)); break;
      case Shape::Ascending: scores[i] = -static_cast<float>(count - i); break;
      case Shape::Descending: scores[i] = -static_cast<float>(i / 3); break;
    }
  }
  return scores;
}

// Every kept score ranked as a scan ranks its hits, cut after the n-th with
// the rows tying it.
std::vector<ScoredRow> ranked_cut(const std::vector<float>& scores, const std::vector<uint32_t>& rows, uint64_t n) {
  std::vector<ScoredRow> all;
  for (size_t i = 0; i < scores.size(); ++i) all.push_back(ScoredRow{rows[i], scores[i]});
  sort_ranked(all);
  size_t end = std::min<size_t>(n, all.size());
  while (end > 0 && end < all.size() && scores_tie(all[end].score, all[end - 1].score)) ++end;
  all.resize(end);
  return all;
}

TEST(KeptExactScan, PassesGetTheBestRowsWithTheirTies) {
  QueryDeadline live = make_undeadlined_context(create_cancel_state());
  const DistanceInterruption interruption{&live, nullptr};
  const uint64_t count = 40000;
  for (Shape shape : {Shape::Random, Shape::FewValues, Shape::Repeating, Shape::Ascending, Shape::Descending}) {
    for (bool sparse : {false, true}) {
      SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << (sparse ? " sparse" : " dense"));
      ::Roaring selection;
      std::vector<uint32_t> rows;
      for (uint32_t i = 0; rows.size() < count; ++i) {
        const uint32_t row = sparse ? i * 3 + i % 2 : i;
        selection.add(row);
        rows.push_back(row);
      }
      auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
      auto reservation = new_memory_reservation(accountant, MemoryComponent::Temporary);
      ASSERT_TRUE(reservation.ok());
      KeptExactScan kept;
      kept.selected = count;
      kept.scores = scores_of(shape, count, 7 + static_cast<uint64_t>(shape));
      // Growing passes as the rounds make them, then a fresh list per size.
      for (uint64_t n : {1ull, 51ull, 101ull, 401ull, 801ull, 2500ull, 20001ull, 40000ull}) {
        SCOPED_TRACE(n);
        auto answered = answer_from_kept_exact_scan(kept, selection, n, interruption, *reservation, 0);
        ASSERT_TRUE(answered.ok()) << answered.error().message();
        const std::vector<ScoredRow> expected = ranked_cut(kept.scores, rows, n);
        ASSERT_EQ(answered->hits.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
          ASSERT_EQ(answered->hits[i].row, expected[i].row) << i;
          ASSERT_EQ(std::memcmp(&answered->hits[i].score, &expected[i].score, sizeof(float)), 0) << i;
        }
        EXPECT_EQ(reservation->bytes(), kept.best.capacity() * sizeof(ScoredRow));
        KeptExactScan fresh{kept.segment, kept.selected, kept.scores, {}, 0, {}};
        auto alone = answer_from_kept_exact_scan(fresh, selection, n, interruption, *reservation, 0);
        ASSERT_TRUE(alone.ok());
        ASSERT_EQ(alone->hits.size(), expected.size());
        EXPECT_TRUE(std::equal(alone->hits.begin(), alone->hits.end(), expected.begin(),
                               [](const ScoredRow& a, const ScoredRow& b) { return a.row == b.row; }));
        (void)reservation->resize(kept.best.capacity() * sizeof(ScoredRow));
      }
    }
  }
}

}  // namespace
}  // namespace qe
