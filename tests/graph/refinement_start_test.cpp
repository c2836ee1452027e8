/*
 * Checks how a renumbering pass starts and what it produces, on graphs small enough to trace by
 * hand. A helper writes a segment with given neighbour lists and seed flags; the pass then yields
 * an order, its inverse and re-encoded node blocks, which the first test compares with each other
 * and with the source. The other tests take single steps: the initial seed queue, the inversion of
 * a permutation, and the list encoding whose errors report a corrupt checkpoint.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "graph/refinement_checkpoint.h"
#include "graph/refinement_driver.h"
#include "refinement_support.h"

namespace qe {
namespace {

using graph_testing::clustered_vectors;
using refinement_testing::refinement_request;
using refinement_testing::ScratchDirectory;
using refinement_testing::segment_with_graph;

// Seed 3 has no neighbours; 0 -> {4, 1}, 1 -> {0, 2}, 2 -> {1}, 4 -> {0}; 5 alone.
const std::vector<std::vector<uint32_t>> kLists = {{4, 1}, {0, 2}, {1}, {}, {0}, {}};
// A flag of 1 marks an entry seed, so row 3 is the root of the first tree. It has no neighbours,
// which sends the pass on to the lowest unplaced id straight after it.
const std::vector<uint8_t> kFlags = {0, 0, 0, 1, 0, 0};

TEST(RenumberPass, BreadthFirstTreesFromSeedThenLowestUnplacedId) {
  ScratchDirectory dir;
  const auto vectors = clustered_vectors(6, 5, 2, 3);
  auto segment = segment_with_graph(dir, 1, vectors, 5, kLists, kFlags, 4);
  ASSERT_NE(segment, nullptr);
  auto request = refinement_request(dir, *segment, RefinementPass::Renumber, 4, 2, 100);
  auto result = run_graph_refinement_pass(graph_testing::test_environment(), *segment, request);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // Neighbours of 0 are queued by degree descending: 1 (degree 2) before 4.
  const std::vector<uint32_t> expected = {3, 0, 1, 4, 2, 5};
  ASSERT_TRUE(result->order.has_value());
  EXPECT_EQ(*result->order, expected);
  // order[j] is the old id at new position j, and the inverse goes the other way. Old row 2 stands
  // at position 4 of the order, so inverse[2] is 4.
  EXPECT_EQ(*result->inverse, (std::vector<uint32_t>{1, 2, 4, 0, 3, 5}));
  EXPECT_EQ(result->rows_processed, 6u);

  auto region = validate_graph_node_blocks(result->region.bytes);
  ASSERT_TRUE(region.ok()) << region.error().message();
  EXPECT_EQ(region->refinement_bits, 1u);
  auto source = read_refinement_region(*segment);
  ASSERT_TRUE(source.ok());
  for (uint32_t j = 0; j < 6; ++j) {
    const uint32_t old = expected[j];
    auto block = *view_node_block(*region, j);
    auto old_block = *view_node_block(*source, old);
    EXPECT_TRUE(std::equal(block.code.begin(), block.code.end(), old_block.code.begin()));
    EXPECT_EQ(block.factors[0], old_block.factors[0]);
    EXPECT_EQ(block.flags, kFlags[old]);
    ASSERT_EQ(block.degree, kLists[old].size());
    // Slots keep their sequence while the ids in them are mapped to new ones: old row 0 lists {4,
    // 1}, so new row 1 must list {3, 2}.
    for (uint32_t s = 0; s < block.degree; ++s) EXPECT_EQ(block.slot(s), (*result->inverse)[kLists[old][s]]);
  }
  EXPECT_FALSE(std::filesystem::exists(request.checkpoint_path));
}

TEST(RenumberPass, SeedsByDegreeThenId) {
  ScratchDirectory dir;
  // Seeds 1 and 2 (degree 1 each) and 4 (degree 2): 4 first, then 1, 2.
  const std::vector<std::vector<uint32_t>> lists = {{}, {0}, {0}, {}, {0, 3}};
  auto segment = segment_with_graph(dir, 2, clustered_vectors(5, 3, 2, 4), 3, lists, {0, 1, 1, 0, 1}, 4);
  ASSERT_NE(segment, nullptr);
  auto state = begin_refinement_state(*segment, RefinementPass::Renumber, 2, 4, nullptr);
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(std::vector<uint32_t>(state->queue.begin(), state->queue.end()), (std::vector<uint32_t>{4, 1, 2}));

  auto none = segment_with_graph(dir, 3, clustered_vectors(2, 3, 1, 4), 3, {{1}, {0}}, {0, 0}, 4);
  ASSERT_NE(none, nullptr);
  auto refused = begin_refinement_state(*none, RefinementPass::Renumber, 2, 4, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "refinement geometry: renumbering requires at least one persisted entry seed");
  // The fourth argument is the profile's max degree. It has to match the 4 the graph was encoded
  // with, so 8 is refused.
  auto repair = begin_refinement_state(*none, RefinementPass::ConnectivityRepair, 2, 8, nullptr);
  ASSERT_FALSE(repair.ok());
  EXPECT_EQ(repair.error().message(), "refinement geometry: graph max degree 4, profile max degree 8");
}

TEST(RenumberPass, PermutationErrors) {
  struct Case {
    std::vector<uint32_t> order;
    const char* message;
  };
  const Case cases[] = {
      {{0, 1}, "renumber permutation length differs from row count"},
      {{0, 1, 1}, "renumber permutation repeats row 1"},
      {{0, 3, 1}, "node 3 is outside row count 3"},
  };
  for (const Case& c : cases) {
    auto inverse = invert_renumber_permutation(c.order, 3);
    ASSERT_FALSE(inverse.ok());
    EXPECT_EQ(inverse.error().message(), std::string("refinement geometry: ") + c.message);
  }
  auto good = invert_renumber_permutation(std::vector<uint32_t>{2, 0, 1}, 3);
  ASSERT_TRUE(good.ok());
  // This order differs from its inverse, so handing the input back unchanged would fail: order[0]
  // is 2, hence inverse[2] is 0.
  EXPECT_EQ(*good, (std::vector<uint32_t>{1, 2, 0}));
}

TEST(RefinementListCodec, ChecksAndMessages) {
  Bytes bytes;
  ASSERT_TRUE(write_refinement_list(bytes, std::vector<uint32_t>{2, 0}).ok());
  // Little-endian 32-bit words: the count 2, then the values 2 and 0. That makes 12 bytes, which
  // is where the read below must leave the cursor.
  EXPECT_EQ(bytes, (Bytes{2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  uint64_t cursor = 0;
  auto values = read_refinement_values(bytes, cursor, 4, "permutation");
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(*values, (std::vector<uint32_t>{2, 0}));
  EXPECT_EQ(cursor, 12u);
  struct Case {
    Bytes bytes;
    uint64_t maximum;
    uint32_t nodes;
    const char* message;
  };
  // The third and fifth cases share their bytes and differ in the maximum. With a maximum of 1 the
  // count error is reported, although node 1 is repeated as well, so the limit takes precedence
  // over the check of the values.
  const Case cases[] = {
      {{2, 0, 0}, 4, 3, "queue first is truncated"},
      {{2, 0, 0, 0, 1, 0, 0, 0}, 4, 3, "queue first is truncated"},
      {{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, 1, 3, "queue first count 2 exceeds 1"},
      {{1, 0, 0, 0, 3, 0, 0, 0}, 4, 3, "queue first node 3 is out of range"},
      {{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, 4, 3, "queue first repeats node 1"},
  };
  for (const Case& c : cases) {
    uint64_t at = 0;
    auto read = read_refinement_list(c.bytes, at, c.maximum, c.nodes, "queue first");
    ASSERT_FALSE(read.ok()) << c.message;
    EXPECT_EQ(read.error().message(),
              std::string("refinement graph: graph build checkpoint is corrupt: ") + c.message);
  }
}

}  // namespace
}  // namespace qe
