/*
 * Checks the building blocks of graph construction on small inputs whose results can be worked out
 * by hand: candidate ordering, Bit4 scoring, exact distances, neighbour pruning, reciprocal edges
 * and the build checkpoint format. Expected values come from literals, from a plain restatement of
 * the rule (greedy_prune), or from a second route to the same number. The checkpoint tests share
 * sample_checkpoint, a valid byte image that is damaged one way at a time and, where needed,
 * resealed so that the reader gets past its checksum. Random inputs use constant seeds, and
 * floating-point results are compared for exact equality, not within a tolerance.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "graph/build_adjacency.h"
#include "graph/candidate_pruning.h"
#include "graph/graph_build_checkpoint.h"
#include "graph/graph_build_resources.h"
#include "graph_test_support.h"

namespace qe {
namespace {

TEST(ScoredCandidates, OrdersHeapSortAndBoundedResult) {
  // The ids are chosen so that id order alone would give the opposite answer. If the two zeros
  // counted as equal, id 1 would come before id 5, so this passes only when -0.0 sorts below 0.0.
  EXPECT_TRUE(candidate_ascending_less({-0.0, 5}, {0.0, 1}));
  std::vector<ScoredCandidate> list = {{3.0, 9}, {1.0, 4}, {3.0, 2}, {NAN, 1}, {-1.0, 7}, {1.0, 3}};
  heap_sort_candidates(list, CandidateOrder::Ascending);
  const std::vector<ScoredCandidate> ascending = {{-1.0, 7}, {1.0, 3}, {1.0, 4}, {3.0, 2}, {3.0, 9}};
  // Only the five ordinary entries are compared with ==. A NaN score is unequal to itself, so the
  // sixth entry is checked with isnan instead.
  for (size_t i = 0; i < ascending.size(); ++i) EXPECT_EQ(list[i], ascending[i]) << i;
  EXPECT_TRUE(std::isnan(list[5].score));  // positive NaN sorts last
  // Descending order reverses the id tie-break as well: of the two entries with score 3.0, id 9
  // now comes before id 2. NaN moves to index 0, which is why the checks start at index 1.
  heap_sort_candidates(list, CandidateOrder::Descending);
  EXPECT_EQ(list[1], (ScoredCandidate{3.0, 9}));
  EXPECT_EQ(list[5], (ScoredCandidate{-1.0, 7}));

  std::vector<ScoredCandidate> result;
  result.reserve(4);
  // With a bound of 3, the first three pushes leave scores 1, 2, 5. The fourth push, 4, goes in
  // before 5, and 5 drops off the end, leaving 1, 2, 4.
  for (ScoredCandidate c : {ScoredCandidate{5, 1}, {1, 2}, {4, 3}, {2, 4}}) ASSERT_TRUE(push_bounded_result(result, c, 3).ok());
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].score, 1);
  EXPECT_EQ(result[1].score, 2);
  EXPECT_EQ(result[2].score, 4);
  // The list holds (1, id 2), (2, id 4), (4, id 3). The new (2, id 1) goes ahead of id 4 because
  // its id is lower, and the entry with score 4 falls out.
  ASSERT_TRUE(push_bounded_result(result, {2, 1}, 3).ok());
  EXPECT_EQ(result[1], (ScoredCandidate{2, 1}));  // equal scores: lower id first

  std::vector<ScoredCandidate> fixed;
  fixed.reserve(1);
  ASSERT_TRUE(push_fixed(fixed, ScoredCandidate{1, 1}, "frontier").ok());
  // reserve(1) may allocate more than one element, and push_fixed would then still have room. The
  // failure is therefore expected only when the capacity is exactly 1.
  if (fixed.capacity() == 1) {
    EXPECT_EQ(push_fixed(fixed, ScoredCandidate{1, 1}, "frontier").error().message(),
              "graph build geometry: frontier fixed capacity exhausted");
  }
  std::vector<uint32_t> grow;
  EXPECT_EQ(*grow_graph_vector(grow, 0, "visited"), 0u);
}

TEST(BuildOrder, EntriesMoveToTheFront) {
  std::vector<uint32_t> order = {5, 3, 9, 1};
  const uint32_t entries[] = {9, 5};
  // The entries come first in their own order, 9 then 5, not in the order they had in the list.
  // The remaining ids keep their relative order, so 3 still precedes 1.
  move_entries_to_front(order, entries);
  EXPECT_EQ(order, (std::vector<uint32_t>{9, 5, 3, 1}));
}

TEST(Bit4Score, FactorsCodesAndPadding) {
  // Three dimensions: 2 code bytes per row.
  const std::vector<Bit4FactorWords> factors = {{0.0f, 7.0f, 7.0f}, {2.0f, 1.5f, 0.5f}, {1.0f, 1.0f, 1.0f}};
  // Each row packs three 4-bit codes into two bytes, high nibble first, so the low nibble of a
  // row's second byte is padding and must be zero. Rows 0 and 1 respect this with 0xF0 and 0x10.
  // Row 2 ends in 0x01, which is the fault tested below.
  const std::vector<uint8_t> codes = {0xFF, 0xF0, 0x8F, 0x10, 0x00, 0x01};
  Bit4BuildView view{3, 3, factors, codes, 2, &scalar_kernel_table()};
  QuantizedQuery q;
  q.codes = {10, -20, 30};
  lay_out_query_blocks(std::vector<int8_t>{10, -20, 30}, q.codes);
  q.scale = 0.25;
  const PreparedBit4Query prepared = prepare_bit4_query(q);
  // f0 = 0: max(x, 0) whatever the code.
  EXPECT_EQ(bit4_score_of_node(view, prepared, 0, 3.5)->score, 3.5);
  // Row 1 by hand: nibbles 8, 15, 1 -> 2n - 15 = 1, 15, -13.
  const int32_t e = 10 * 1 + -20 * 15 + 30 * -13;
  // e is 10 - 300 - 390 = -680, and 2.0 * 0.5 * 0.25 = 0.25 scales it to -170, so t = -340. The
  // expected score is 100 + 9 + 340 = 449. The narrowing to float before doubling is part of the
  // expected arithmetic, because the comparison is exact.
  const double t = 2.0 * static_cast<double>(static_cast<float>(e * (2.0 * 0.5 * 0.25)));
  EXPECT_EQ(bit4_score_of_node(view, prepared, 1, 100.0)->score, std::fmax(100.0 + 3.0 * 3.0 - t, 0.0));
  EXPECT_EQ(bit4_score_of_node(view, prepared, 2, 1.0).error().message(),
            "graph build Bit4 score: packed quantization code has non-zero padding: byte=0x01, mask=0x0f");
  EXPECT_EQ(bit4_score_of_node(view, prepared, 3, 1.0).error().message(),
            "graph build node id 3 is outside dense row count 3");
  Bit4BuildView short_view = view;
  // Five bytes cover rows 0 and 1 (bytes 0 to 3) but only half of row 2, which needs bytes 4 and
  // 5. The row is refused although its first byte is present, while row 1 stays readable.
  short_view.codes = ByteView(codes.data(), 5);
  EXPECT_EQ(bit4_code_row_of(short_view, 2).error().message(),
            "graph build geometry: Bit4 row 2 is outside validated codes");
  EXPECT_TRUE(bit4_code_row_of(short_view, 1).ok());
}

// Rows on a line: row i at (x_i, 0).
ExactRows line_rows(const std::vector<float>& xs, std::vector<float>& storage) {
  storage.clear();
  // The second coordinate is zero, so the squared distance between two rows is just (x_i - x_j)^2,
  // for example 9 between x = 1 and x = -2. The tests that use this helper rely on that to state
  // distances by hand.
  for (float x : xs) {
    storage.push_back(x);
    storage.push_back(0.0f);
  }
  return ExactRows{storage, 2, static_cast<uint32_t>(xs.size())};
}

// A pool longer than a build's (alpha re-prune's R + R^2 ids, with repeats
// and v itself) prunes as its first occurrences in order do.
TEST(RobustPrune, LongPoolWithRepeatsPrunesAsItsFirstOccurrences) {
  const auto vectors = graph_testing::clustered_vectors(200, 6, 4, 21);
  const ExactRows rows{vectors, 6, 200};
  std::mt19937 rng(5);
  std::vector<uint32_t> pool, first;
  // A thousand draws from 200 ids must repeat some. The generator has a constant seed, so the pool
  // is the same on each run.
  for (int i = 0; i < 1000; ++i) {
    const uint32_t id = static_cast<uint32_t>(rng() % 200);
    pool.push_back(id);
    // Leaving out 7, the node being pruned, means the comparison also covers the rule that a node
    // is never its own neighbour. Excluding it caps this list at 199 ids.
    if (id != 7 && std::find(first.begin(), first.end(), id) == first.end()) first.push_back(id);
  }
  ASSERT_LE(first.size(), 256u);  // the short list takes the linear search
  for (float alpha : {1.0f, 1.2f}) {
    auto long_pool = robust_prune_neighbors(rows, 7, pool, alpha, 12);
    auto short_list = robust_prune_neighbors(rows, 7, first, alpha, 12);
    ASSERT_TRUE(long_pool.ok() && short_list.ok());
    EXPECT_EQ(*long_pool, *short_list);
  }
}

// The greedy rule as stated: take the closest entry left, drop every entry
// it covers (alpha^2 g > e fails), repeat until `target` are taken.
std::vector<uint32_t> greedy_prune(const ExactRows& rows, uint32_t v, std::vector<uint32_t> ids, float alpha,
                                   uint32_t target) {
  std::vector<std::pair<double, uint32_t>> left;
  for (uint32_t id : ids) left.push_back({*exact_squared_distance_between_rows(rows.values, rows.dims, v, id), id});
  // Pairs compare by distance and then by id, so entries at equal distance are taken lowest id
  // first. The pruning under test must break ties the same way for the lists to match.
  std::sort(left.begin(), left.end());
  // The distances are squared, so alpha has to be squared too. Widening to double before
  // multiplying avoids rounding the product to float.
  const double alpha2 = double{alpha} * double{alpha};
  std::vector<uint32_t> taken;
  while (taken.size() < target && !left.empty()) {
    const uint32_t p = left.front().second;
    taken.push_back(p);
    std::vector<std::pair<double, uint32_t>> kept;
    // The comparison is strict: an entry whose scaled distance to p equals its distance to v is
    // dropped. Distances to v are kept from the first pass, and only the distance to the newly
    // taken p is computed here.
    for (const auto& [e, id] : left)
      if (id != p && alpha2 * *exact_squared_distance_between_rows(rows.values, rows.dims, p, id) > e)
        kept.push_back({e, id});
    left = std::move(kept);
  }
  return taken;
}

// Pruning measures entries a block at a time and stops at the last one
// taken; it takes what the greedy rule takes, for pools shorter and longer
// than a block and targets reached or not.
TEST(RobustPrune, TakesWhatTheGreedyRuleTakes) {
  const auto vectors = graph_testing::clustered_vectors(400, 8, 6, 33);
  const ExactRows rows{vectors, 8, 400};
  std::mt19937 rng(9);
  // The sizes 15, 16 and 17 sit on either side of 16, so a mistake at a block edge would show. 399
  // is the whole set of rows other than v.
  for (uint32_t size : {1u, 3u, 15u, 16u, 17u, 40u, 150u, 399u}) {
    std::vector<uint32_t> ids(399);
    for (uint32_t i = 0; i < 399; ++i) ids[i] = i + 1;  // all rows but v = 0
    // Shuffling before cutting to size gives a random subset of distinct ids in no useful order,
    // so the pruning has to sort for itself. The subset may differ between standard libraries,
    // which does no harm because the expected list is computed from the same ids. Target 400
    // exceeds the largest pool, so there the pruning must run until nothing is left.
    std::shuffle(ids.begin(), ids.end(), rng);
    ids.resize(size);
    for (float alpha : {1.0f, 1.2f, 2.0f})
      for (uint32_t target : {0u, 1u, 5u, 32u, 400u})
        EXPECT_EQ(*robust_prune_neighbors(rows, 0, ids, alpha, target), greedy_prune(rows, 0, ids, alpha, target))
            << size << " " << alpha << " " << target;
  }
}

TEST(RobustPrune, AlphaRuleDuplicatesAndTies) {
  std::vector<float> storage;
  // v = 0 at 0; c1 = 1 at 1 (e = 1); c2 = 2 at 2 (e = 4, g(c1, c2) = 1)...
  // use c2 at -2 with g = 9 to keep it, and row 3 at 2 with g(1, 3) = 1.
  const ExactRows rows = line_rows({0.0f, 1.0f, -2.0f, 2.0f, -1.0f}, storage);
  // Holds the pruned node itself and a second copy of row 1; neither may appear in the result.
  const uint32_t dup[] = {0, 1, 1};
  EXPECT_EQ(*robust_prune_neighbors(rows, 0, dup, 1.0f, 4), (std::vector<uint32_t>{1}));
  // e(1) = 1, e(3) = 4, g(1, 3) = 1: 1 * 1 > 4 false, row 3 removed.
  const uint32_t pair[] = {3, 1};
  EXPECT_EQ(*robust_prune_neighbors(rows, 0, pair, 1.0f, 4), (std::vector<uint32_t>{1}));
  // alpha 2.5: 6.25 * 1 > 4 keeps it.
  EXPECT_EQ(*robust_prune_neighbors(rows, 0, pair, 2.5f, 4), (std::vector<uint32_t>{1, 3}));
  // Rows 1 and 4 tie at distance 1: the lower id first.
  const uint32_t tie[] = {4, 1};
  // Rows 1 and 4 lie at x = 1 and x = -1, both at squared distance 1 from row 0. They are 4 apart,
  // and 4 > 1, so neither covers the other and only the tie-break decides which is first.
  EXPECT_EQ(robust_prune_neighbors(rows, 0, tie, 1.0f, 4)->front(), 1u);
  EXPECT_TRUE(robust_prune_neighbors(rows, 0, tie, 1.0f, 0)->empty());
  const uint32_t outside[] = {5};
  EXPECT_EQ(robust_prune_neighbors(rows, 0, outside, 1.0f, 4).error().message(),
            "graph build node id 5 is outside dense row count 5");
  const ExactRows flat{storage, 0, 5};
  EXPECT_EQ(robust_prune_neighbors(flat, 0, pair, 1.0f, 4).error().message(),
            "graph build geometry: alpha prune requires non-zero dimensions");
  // The batched distances equal the one-at-a-time ones bit for bit.
  const uint32_t ids[] = {1, 2, 3, 4, 0};
  // The output needs one element per id before the call. The list includes row 2 itself, which is
  // also the row measured from, so a zero distance is covered as well.
  std::vector<double> out(5);
  exact_squared_distances_to_rows(rows, 2, ids, out);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(out[i], *exact_squared_distance_between_rows(storage, 2, 2, ids[i]));
}

TEST(ExactDistances, BatchedFormsEqualTheIndexOrderSum) {
  // Dimension counts with and without a tail of 4, id lists of every length
  // up to two groups of 16 and a remainder; rows with large and tiny values.
  for (uint32_t d : {1u, 3u, 4u, 7u, 33u, 130u}) {
    const uint32_t n = 40;
    std::vector<float> values(size_t{n} * d);
    uint64_t state = d;
    for (float& v : values) {
      // The state wraps modulo 2^64. Multiplier and increment are both odd, so the low bit flips
      // at each step and the two scales below alternate from one value to the next.
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The top 24 bits, shifted to the range -2^23 to 2^23 - 1, convert to float exactly before
      // scaling. Magnitudes reach about 8.4e3 with one factor and 3.1e8 with the other, so adding
      // the terms in a different order would tend to round differently and break the exact
      // comparison.
      v = static_cast<float>(static_cast<int64_t>(state >> 40) - (1 << 23)) * ((state & 1) ? 1e-3f : 37.5f);
    }
    const ExactRows rows{values, d, n};
    std::vector<uint32_t> ids;
    for (uint32_t k = 0; k < 37; ++k) {
      // 7 and 40 share no factor, so the 37 ids are distinct and scattered over the rows. At k = 6
      // the id is 45 % 40 = 5, the row measured from. The list grows by one each round, up to 37 =
      // 2 * 16 + 5.
      ids.push_back((k * 7 + 3) % n);
      std::vector<double> batched(ids.size()), scalar(ids.size());
      exact_squared_distances_to_rows(rows, 5, ids, batched);
      exact_squared_distances_scalar(rows, 5, ids, scalar);
      for (size_t i = 0; i < ids.size(); ++i) {
        const double single = *exact_squared_distance_between_rows(values, d, 5, ids[i]);
        ASSERT_EQ(batched[i], single) << d << " " << k << " " << i;
        ASSERT_EQ(scalar[i], single) << d << " " << k << " " << i;
      }
    }
  }
}

TEST(ReciprocalEdges, AppendBelowTheCapAndRepruneWhenFull) {
  std::vector<float> storage;
  const ExactRows rows = line_rows({0.0f, 1.0f, 2.0f, 3.0f, 10.0f}, storage);
  auto adjacency = allocate_build_adjacency(5, 2);
  ASSERT_TRUE(adjacency.ok());
  EXPECT_TRUE(view_adjacency_row(*adjacency, 3)->empty());
  const uint32_t three[] = {1, 2, 3};
  // The cap is the 2 slots per row given at allocation, so a list of three is refused.
  EXPECT_EQ(check_node_degree(*adjacency, 0, three).error().message(), "graph build geometry: node 0 degree 3 exceeds hard cap 2");
  const uint32_t full[] = {2, 3};
  // Despite its name, this call also stores the list: row 1 holds 2 and 3 afterwards, which is
  // what makes it full for the re-prune below.
  ASSERT_TRUE(check_node_degree(*adjacency, 1, full).ok());
  const uint32_t one[] = {4};
  // Row 0 already points to 4 before the reciprocal edges are added, so the edge back from 4 must
  // not be listed a second time.
  ASSERT_TRUE(check_node_degree(*adjacency, 0, one).ok());
  PruneScratch scratch;
  // Row 0 (degree 1 < R) receives 4's edge at its end; row 1 is full and is
  // re-pruned from {2, 3, 4} to target 2 with alpha 1: 2 (e = 1) removes 3 and 4.
  const uint32_t chosen[] = {0, 1};
  ASSERT_TRUE(add_reciprocal_edges(rows, *adjacency, 4, chosen, 2, 2, 1.0f, scratch).ok());
  auto row0 = view_adjacency_row(*adjacency, 0);
  EXPECT_EQ(std::vector<uint32_t>(row0->begin(), row0->end()), (std::vector<uint32_t>{4}));  // already listed
  auto row1 = view_adjacency_row(*adjacency, 1);
  EXPECT_EQ(std::vector<uint32_t>(row1->begin(), row1->end()), (std::vector<uint32_t>{2}));
  // Row 1 shrank from two neighbours to one, so its second slot has to be cleared to the sentinel.
  // A stale id left there would make a checkpoint of these slots unreadable, since the reader
  // insists on the sentinel in inactive slots.
  EXPECT_EQ(adjacency->slots[2 * 1 + 1], 0xFFFFFFFFu);
  const uint32_t to_two[] = {2};
  // Row 2 is still empty, so the edge is simply appended and no pruning takes place.
  ASSERT_TRUE(add_reciprocal_edges(rows, *adjacency, 3, to_two, 2, 2, 1.0f, scratch).ok());
  auto row2 = view_adjacency_row(*adjacency, 2);
  EXPECT_EQ(std::vector<uint32_t>(row2->begin(), row2->end()), (std::vector<uint32_t>{3}));
}

// A valid checkpoint: n = 3, R = 2, node 0 -> [1], node 2 -> [0, 1].
std::vector<uint8_t> sample_checkpoint() {
  BuildCheckpointHeader h;
  h.phase = BuildPhase::Insertion;
  h.target_degree = 1;
  h.max_degree = 2;
  h.construction_width = 4;
  h.checkpoint_batch = 64;
  h.node_count = 3;
  h.dims = 8;
  // Equal to node_count, the largest position the reader accepts; the case that writes 4 here is
  // refused.
  h.next_position = 3;
  h.seed = 42;
  h.build_alpha = 1.0f;
  h.refine_alpha = 1.0f;
  h.identity[0] = 0xAA;
  const std::vector<uint8_t> degrees = {1, 0, 2};
  // Slots are stored flat, two per node: node 0 owns indexes 0 and 1, node 1 owns 2 and 3, node 2
  // owns 4 and 5. Slots past a node's degree hold 0xFFFFFFFF.
  const std::vector<uint32_t> slots = {1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 1};
  Bytes out;
  // ASSERT_TRUE cannot be used here, because it returns without a value and this function returns
  // the bytes.
  EXPECT_TRUE(encode_build_checkpoint(h, degrees, slots, out).ok());
  return out;
}

// Recomputes the trailing checksum over all bytes before the last eight. Call it after the last
// edit, so that the reader goes on to the field checks instead of stopping at the checksum. The
// buffer must hold at least 8 bytes.
void reseal(std::vector<uint8_t>& b) {
  const uint64_t sum = XXH3_64bits(b.data(), b.size() - 8);
  std::memcpy(b.data() + b.size() - 8, &sum, 8);
}

TEST(BuildCheckpoint, LayoutAndRoundTrip) {
  const std::vector<uint8_t> b = sample_checkpoint();
  // An 80-byte header, 9 bytes per node (one degree byte and two 4-byte slots) and an 8-byte
  // checksum: 80 + 27 + 8 = 115.
  ASSERT_EQ(b.size(), 80u + 9u * 3u + 8u);
  EXPECT_EQ(std::memcmp(b.data(), "QEVAMCP1", 8), 0);
  EXPECT_EQ(b[10], 1);
  EXPECT_EQ(b[11], 1);
  uint64_t payload = 0;
  std::memcpy(&payload, b.data() + 72, 8);
  EXPECT_EQ(payload, 27u);
  EXPECT_EQ(b[80 + 2], 2);  // degree of node 2
  uint32_t slot = 0;
  // All degrees come before all slots, so slots start at 83. Node 2 is 2 * 2 * 4 = 16 bytes
  // further on and its second slot 4 more, giving offset 103. The offset is not a multiple of 4,
  // hence the copy through memcpy.
  std::memcpy(&slot, b.data() + 80 + 3 + 4 * 2 * 2 + 4, 4);
  EXPECT_EQ(slot, 1u);  // node 2, slot 1
  uint64_t sum = 0;
  std::memcpy(&sum, b.data() + b.size() - 8, 8);
  EXPECT_EQ(sum, XXH3_64bits(b.data(), b.size() - 8));
  auto read = read_build_checkpoint(b);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->header.seed, 42u);
  EXPECT_EQ(read->degrees, (std::vector<uint8_t>{1, 0, 2}));
  EXPECT_EQ(read->slots[4], 0u);
}

// Every header field at its own offset, with values that differ byte by
// byte, so a swapped or misplaced field shows.
TEST(BuildCheckpoint, EncoderWritesHandBuiltBytes) {
  BuildCheckpointHeader h;
  h.phase = BuildPhase::Refinement;
  h.two_pass = true;
  h.target_degree = 1;
  h.max_degree = 2;
  h.construction_width = 0x0105;
  h.checkpoint_batch = 0x01020304;
  h.node_count = 3;
  h.dims = 0x0A0B;
  h.next_position = 2;
  h.seed = 0x1122334455667788ull;
  h.build_alpha = 1.0f;
  h.refine_alpha = 1.25f;
  for (uint8_t i = 0; i < 16; ++i) h.identity[i] = static_cast<uint8_t>(0x10 + i);
  const std::vector<uint8_t> degrees = {1, 0, 2};
  const std::vector<uint32_t> slots = {2, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0};

  std::vector<uint8_t> want = {'Q', 'E', 'V', 'A', 'M', 'C', 'P', '1',
                               0x01, 0x00,              // version
                               0x02, 0x02, 0x01, 0x02,  // phase code, passes, target degree, R
                               0x00, 0x00,              // reserved
                               0x05, 0x01,              // construction width
                               0x00, 0x00,              // reserved
                               0x04, 0x03, 0x02, 0x01,  // checkpoint batch
                               0x03, 0x00, 0x00, 0x00,  // node count
                               0x0B, 0x0A, 0x00, 0x00,  // dimensions
                               0x02, 0x00, 0x00, 0x00,  // next position
                               0x00, 0x00, 0x00, 0x00,  // reserved
                               0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // seed
                               0x00, 0x00, 0x80, 0x3F,  // build alpha 1.0
                               0x00, 0x00, 0xA0, 0x3F}; // refine alpha 1.25
  for (uint8_t i = 0; i < 16; ++i) want.push_back(static_cast<uint8_t>(0x10 + i));
  const uint8_t payload_length[] = {27, 0, 0, 0, 0, 0, 0, 0};  // (4R + 1) n
  want.insert(want.end(), std::begin(payload_length), std::end(payload_length));
  ASSERT_EQ(want.size(), 80u);
  want.insert(want.end(), {1, 0, 2});
  const uint8_t slot_bytes[] = {2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0};
  want.insert(want.end(), std::begin(slot_bytes), std::end(slot_bytes));
  const uint64_t sum = XXH3_64bits(want.data(), want.size());
  // The checksum is appended low byte first by shifting, so the expected bytes do not depend on
  // the byte order of the host.
  for (int i = 0; i < 8; ++i) want.push_back(static_cast<uint8_t>(sum >> (8 * i)));

  Bytes out;
  ASSERT_TRUE(encode_build_checkpoint(h, degrees, slots, out).ok());
  EXPECT_EQ(out, want);
  // Reads the hand-built bytes and not the encoder's output, so a mistake shared by encoder and
  // reader cannot cancel itself out.
  auto read = read_build_checkpoint(want);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->header.phase, BuildPhase::Refinement);
  EXPECT_TRUE(read->header.two_pass);
  EXPECT_EQ(read->header.construction_width, 0x0105);
  EXPECT_EQ(read->header.checkpoint_batch, 0x01020304u);
  EXPECT_EQ(read->header.dims, 0x0A0Bu);
  EXPECT_EQ(read->header.next_position, 2u);
  EXPECT_EQ(read->header.seed, 0x1122334455667788ull);
  EXPECT_EQ(read->header.refine_alpha, 1.25f);
  EXPECT_EQ(read->header.identity, h.identity);
  EXPECT_EQ(read->slots, slots);
}

// One damaged checkpoint and the error it must give. reseal is set when the edit has to get past
// the checksum to reach a later check. A null message stands for the checksum error, whose text
// contains computed hashes and is matched by prefix only.
struct CheckpointCase {
  const char* name;
  void (*apply)(std::vector<uint8_t>&);
  bool reseal;
  const char* message;
};

TEST(BuildCheckpoint, ReaderChecksInOrder) {
  // Length and magic are reported even though the checksum no longer matches, so those checks come
  // before it; the cases from version onward are resealed. Offsets follow the sample: degrees at
  // 80 to 82, node 0's slots from 83, node 2's from 99. In the width case the target becomes 2 and
  // the width 1, since a width below the target is refused.
  const CheckpointCase cases[] = {
      {"87 bytes", [](std::vector<uint8_t>& b) { b.resize(87); }, false, "truncated: need at least 88 bytes, got 87"},
      {"magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, false, "magic does not match QEVAMCP1"},
      {"flipped payload", [](std::vector<uint8_t>& b) { b[80 + 5] ^= 1; }, false, nullptr},
      {"version", [](std::vector<uint8_t>& b) { b[8] = 2; }, true, "version 2, expected 1"},
      {"phase 0", [](std::vector<uint8_t>& b) { b[10] = 0; }, true, "unknown phase 0"},
      {"phase 4", [](std::vector<uint8_t>& b) { b[10] = 4; }, true, "unknown phase 4"},
      {"passes", [](std::vector<uint8_t>& b) { b[11] = 3; }, true, "unknown pass count 3"},
      {"reserved", [](std::vector<uint8_t>& b) { b[18] = 1; }, true, "reserved header bytes are nonzero"},
      {"target 0", [](std::vector<uint8_t>& b) { b[12] = 0; }, true, "stored degree and construction width are invalid"},
      {"target > R", [](std::vector<uint8_t>& b) { b[12] = 3; }, true, "stored degree and construction width are invalid"},
      {"width", [](std::vector<uint8_t>& b) { b[12] = 2; b[16] = 1; }, true,
       "stored degree and construction width are invalid"},
      {"next > n", [](std::vector<uint8_t>& b) { b[32] = 4; }, true, "stored batch, shape, or next position is invalid"},
      {"alphas", [](std::vector<uint8_t>& b) { const float a = 1.2f; std::memcpy(b.data() + 48, &a, 4); }, true,
       "stored alpha values are invalid"},
      {"nan alpha", [](std::vector<uint8_t>& b) { const float a = NAN; std::memcpy(b.data() + 52, &a, 4); }, true,
       "stored alpha values are invalid"},
      {"payload", [](std::vector<uint8_t>& b) { b[72] = 26; }, true, "payload bytes 26, expected 27"},
      {"length", [](std::vector<uint8_t>& b) { b.insert(b.end() - 8, 0); }, true, "file length 116, expected 115"},
      {"degree", [](std::vector<uint8_t>& b) { b[80] = 3; }, true, "node 0 degree 3 exceeds 2"},
      {"self", [](std::vector<uint8_t>& b) { b[83] = 0; }, true, "node 0 has invalid active neighbor 0"},
      {"repeat", [](std::vector<uint8_t>& b) { b[83 + 16 + 4] = 0; }, true, "node 2 has invalid active neighbor 0"},
      {"outside", [](std::vector<uint8_t>& b) { b[83] = 3; }, true, "node 0 has invalid active neighbor 3"},
      {"sentinel", [](std::vector<uint8_t>& b) { std::memset(b.data() + 83 + 4, 0, 4); }, true,
       "node 0 inactive slot 1 is not the sentinel"},
  };
  for (const CheckpointCase& c : cases) {
    // Each case starts from a fresh sample, so no case sees the damage done by an earlier one.
    std::vector<uint8_t> b = sample_checkpoint();
    c.apply(b);
    if (c.reseal) reseal(b);
    auto read = read_build_checkpoint(b);
    ASSERT_FALSE(read.ok()) << c.name;
    const std::string message = read.error().message();
    if (c.message != nullptr) {
      EXPECT_EQ(message, std::string("graph build checkpoint is corrupt: ") + c.message) << c.name;
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(message.rfind("graph build checkpoint is corrupt: xxh3-64 expected 0x", 0), 0u) << message;
    }
  }
  // Next position equal to n and equal alphas are valid (the sample has both).
  EXPECT_TRUE(read_build_checkpoint(sample_checkpoint()).ok());
}

TEST(BuildCheckpoint, RemovingMissingFilesSucceeds) {
  // Neither the file nor its directory exists, yet removal reports success, so callers can clean
  // up without first checking that a checkpoint was written.
  EXPECT_TRUE(remove_build_checkpoint_files(os_file_system(), "/nonexistent-qe-dir/.tier-x.graph.checkpoint").ok());
  EXPECT_EQ(checkpoint_temporary_path("/a/b"), "/a/b.tmp");
}

}  // namespace
}  // namespace qe
