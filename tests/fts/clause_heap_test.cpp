// The structured executor's clause positions, both forms: ascending reads,
// pops, pushes and the distinct-document count against a plain sorted
// model; and, for the heap, clauses that keep moving on far ahead of all the
// others.
#include "fts/clause_heap.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <set>

namespace qe {
namespace {

size_t distinct_documents(const std::set<ClausePosition>& model) {
  size_t n = 0;
  for (auto it = model.begin(); it != model.end(); ++it)
    if (it == model.begin() || std::prev(it)->first != it->first) ++n;
  return n;
}

template <class Positions>
class ClausePositionsTest : public testing::Test {};
using PositionForms = testing::Types<ClauseHeap, SortedClausePositions>;
TYPED_TEST_SUITE(ClausePositionsTest, PositionForms);

TYPED_TEST(ClausePositionsTest, AgreesWithASortedModel) {
  std::mt19937 rng(4242);
  for (const uint32_t documents : {3u, 40u, 5000u}) {  // many entries per document, and few
    SCOPED_TRACE(documents);
    TypeParam heap;
    std::set<ClausePosition> model;
    uint64_t next_clause = 0;
    for (int step = 0; step < 8000; ++step) {
      const uint32_t op = rng() % 8;
      if (op < 3 || model.empty()) {
        const ClausePosition e{static_cast<uint32_t>(rng() % documents), next_clause++};
        heap.push(e);
        model.insert(e);
      } else if (op < 5) {
        // A batch moved on from the smallest document, as a scoring does.
        std::vector<ClausePosition> moved;
        const uint32_t d = model.begin()->first;
        while (!model.empty() && model.begin()->first == d) {
          ASSERT_EQ(heap.top(), *model.begin());
          moved.push_back({d + 1 + static_cast<uint32_t>(rng() % documents), model.begin()->second});
          model.erase(model.begin());
          heap.pop();
        }
        for (const ClausePosition& e : moved) model.insert(e);
        heap.push_all(moved);
        EXPECT_TRUE(moved.empty());
      } else if (op < 6) {
        ASSERT_EQ(heap.top(), *model.begin());
        model.erase(model.begin());
        heap.pop();
      } else {
        // Reads reach as far as a pivot search might.
        const size_t depth = rng() % (model.size() < 300 ? model.size() : 300);
        auto it = model.begin();
        for (size_t i = 0; i <= depth; ++i, ++it) ASSERT_EQ(heap.ascending(i), *it) << "step " << step;
      }
      ASSERT_EQ(heap.size(), model.size());
      ASSERT_EQ(heap.empty(), model.empty());
      ASSERT_EQ(heap.distinct_documents(), distinct_documents(model)) << "step " << step;
    }
  }
}

// Every clause in turn moves from the smallest document to one past all the
// others, as many rare terms do. A single sorted list shifted each moved
// clause past all 200,000 others: minutes for this loop.
TEST(ClauseHeap, ClausesThatMoveFarAheadDoNotShiftPastTheOthers) {
  constexpr uint32_t clauses = 200000;
  ClauseHeap heap;
  std::vector<ClausePosition> batch;
  for (uint32_t c = 0; c < clauses; ++c) batch.push_back({c, c});
  heap.push_all(batch);
  for (uint32_t d = 0; d < 2 * clauses; ++d) {
    ASSERT_EQ(heap.distinct_documents(), clauses);
    ASSERT_EQ(heap.ascending(1).first, d + 1);  // a pivot search's first look past the smallest
    const ClausePosition smallest = heap.top();
    ASSERT_EQ(smallest, ClausePosition(d, d % clauses));
    heap.pop();
    heap.push({d + clauses, smallest.second});
  }
  EXPECT_EQ(heap.size(), clauses);
}

}  // namespace
}  // namespace qe
