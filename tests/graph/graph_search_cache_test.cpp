/*
 * Tests what a graph search prepares before it walks a graph: entry seeds, bounds on node norms,
 * and pooled scratch buffers. The first tests use small regions encoded in memory, while the
 * fixture writes a segment with a graph and builds its cache in SetUp. The pool tests then check
 * scratches out of that cache and compare its checked-out count and free list with the bytes
 * charged to an accountant. A scratch goes back when its checkout is returned or leaves scope, and
 * it stays charged while it waits for reuse.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "graph_search_support.h"

namespace qe {
namespace {

using graph_search_testing::unlimited_accountant;
using graph_testing::ScratchDirectory;

// A region of n nodes in d = 8 with the given flags and a ring of edges,
// encoded and validated in memory.
struct MemoryRegion {
  // Kept beside the region so that the bytes it was validated from live as long as it does.
  EncodedGraphRegion encoded;
  GraphNodeRegion region;
};

// The number of flags sets n. f1 replaces the second factor of the last node alone, so one odd
// node can be put among otherwise equal ones.
MemoryRegion memory_region(const std::vector<uint8_t>& flags, float f1 = 0.5f, uint8_t r = 2) {
  const uint32_t n = static_cast<uint32_t>(flags.size());
  auto geometry = compute_graph_node_geometry(8, 128, r).value();
  // 128 padded dimensions at 4 bits each take 64 bytes; the 8 real ones fill the first 4.
  Bytes code(64, 0);
  std::fill(code.begin(), code.begin() + 4, uint8_t{0x88});  // d = 8: the rest is padding
  std::vector<Bytes> codes(n, code);
  std::vector<std::vector<uint32_t>> lists(n);
  std::vector<GraphNodeRecord> records(n);
  for (uint32_t i = 0; i < n; ++i) {
    // A single node gets no edge, since (0 + 1) % 1 would point it at itself.
    if (n > 1 && r > 0) lists[i] = {(i + 1) % n};
    // This is a view into codes, which therefore has to stay in place until the region is encoded.
    records[i].code = ByteView(codes[i]);
    records[i].factors[0] = 2.0f;
    records[i].factors[1] = i == n - 1 ? f1 : 0.5f;
    records[i].factors[2] = 1.0f;
    records[i].neighbours = lists[i];
    records[i].flags = flags[i];
  }
  MemoryRegion out;
  out.encoded = encode_graph_node_region(records, geometry).value();
  // Validation reads the bytes already stored in out, not a local buffer that would end with this
  // function.
  out.region = validate_graph_node_blocks(out.encoded.bytes).value();
  return out;
}

TEST(GraphEntrySeeds, FlaggedNodesPaddedToFourOrRefused) {
  const uint8_t S = kNodeFlagEntrySeed;
  auto two = memory_region({S, S});
  // Two nodes need two seeds; the remaining slots repeat row 0 so that the result has four
  // entries.
  EXPECT_EQ(select_graph_entry_seeds(two.region).value(), (EntrySeeds{0, 1, 0, 0}));

  struct Case {
    std::vector<uint8_t> flags;
    const char* message;
  };
  // The expected count is the smaller of 4 and the node count: 2 nodes need 2 seeds, while 10 or 6
  // nodes need 4. Too many flags are refused just like too few, and an empty graph has its own
  // message.
  const Case cases[] = {
      {{S, 0}, "graph search geometry is invalid: graph contains 1 persisted entry seeds, expected 2"},
      {{S, 0, S, 0, S, 0, S, 0, S, 0}, "graph search geometry is invalid: graph contains 5 persisted entry seeds, expected 4"},
      {{0, 0, 0, 0, 0, 0}, "graph search geometry is invalid: graph contains 0 persisted entry seeds, expected 4"},
      {{}, "graph search geometry is invalid: graph contains no persisted entry seed"},
  };
  for (const Case& c : cases) {
    auto region = memory_region(c.flags);
    auto seeds = select_graph_entry_seeds(region.region);
    ASSERT_FALSE(seeds.ok());
    EXPECT_EQ(seeds.error().message(), c.message);
  }
}

TEST(GraphNodeNormBounds, EnclosesEveryNodeOrGivesUp) {
  const uint8_t S = kNodeFlagEntrySeed;
  auto plain = memory_region({S, S, 0});
  auto bounds = compute_graph_node_norm_bounds(plain.region, nullptr).value();
  // Every node has norm 2 * 0.5 = 1, widened by one f32 step of 0.5.
  EXPECT_LT(bounds.lower, 1.0);
  EXPECT_GT(bounds.upper, 1.0);
  // Between 0.5 and 1 an f32 step is 2^-24, and the first factor 2 doubles it, so the upper bound
  // is 1 + 2^-23.
  EXPECT_NEAR(bounds.upper - 1.0, 2.0 * std::ldexp(1.0, -24), 1e-15);

  // One negative factor on the last node is enough to give up on a useful range: the result is 0
  // to infinity, not an error.
  auto negative = memory_region({S, S, 0}, -0.25f);
  EXPECT_EQ(compute_graph_node_norm_bounds(negative.region, nullptr).value(),
            (RowNormBounds{0.0, std::numeric_limits<double>::infinity()}));

  auto cancelled = make_undeadlined_context(create_cancel_state());
  // Cancelled before the call, so the computation has to notice the stop request by itself even on
  // three nodes.
  cancelled.cancel_state->cancel();
  const GraphSearchInterruption stop{&cancelled, nullptr};
  EXPECT_EQ(compute_graph_node_norm_bounds(plain.region, &stop).error().message(),
            "graph search was cancelled (partial=false)");
}

TEST(GraphScratch, ReservationIsExactlyItsBuffers) {
  // This total and the 294 bytes in the budget test both agree with first + 16 * second + 56 *
  // third argument: 1000 + 1024 + 7840 = 9864, and 6 + 64 + 224 = 294.
  EXPECT_EQ(graph_scratch_bytes_for(1000, 64, 140).value(), 9864u);
  auto scratch = new_graph_scratch(1000, 64, 140).value();
  EXPECT_EQ(graph_scratch_byte_size(scratch).value(), 9864u);
  EXPECT_EQ(scratch.visit_stamps.size(), 1000u);
  EXPECT_TRUE(scratch.pool.empty());
  // A width this large must give an error; a wrapped product would reserve far too little.
  EXPECT_EQ(graph_scratch_bytes_for(1, 0, UINT64_MAX).error().message(),
            "graph search geometry is invalid: scratch byte count overflow");
}

class GraphScratchPool : public ::testing::Test {
 protected:
  // Six rows in a ring, with rows 0, 2, 4 and 5 flagged as seeds. The cache is built here, so each
  // test starts with a loaded region and seeds but no scratch.
  void SetUp() override {
    segment_ = refinement_testing::segment_with_graph(dir_, 1, graph_testing::clustered_vectors(6, 8, 2, 1), 8,
                                                      {{1}, {2}, {3}, {4}, {5}, {0}},
                                                      {kNodeFlagEntrySeed, 0, kNodeFlagEntrySeed, 0,
                                                       kNodeFlagEntrySeed, kNodeFlagEntrySeed},
                                                      4);
    ASSERT_NE(segment_, nullptr);
    cache_ = graph_search_cache_of(*segment_);
    auto cached = get_or_build_graph_search_cache(*cache_, *segment_, nullptr);
    ASSERT_TRUE(cached.ok()) << cached.error().message();
    EXPECT_TRUE(cached->region_loaded_now);
    EXPECT_TRUE(cached->seeds_loaded_now);
    region_ = cached->region;
  }

  // Reads the bytes charged to this fixture's accountant, so a scratch acquired with another
  // accountant does not show up here.
  uint64_t cache_bytes() const {
    return accountant_->read_counters()->component_bytes[static_cast<size_t>(MemoryComponent::Cache)];
  }

  // Declared first and so destroyed last: the directory is removed after the segment and cache
  // members have been released.
  ScratchDirectory dir_;
  std::shared_ptr<SealedSegment> segment_;
  std::shared_ptr<GraphSearchCache> cache_;
  GraphNodeRegion region_;
  std::shared_ptr<MemoryAccountant> accountant_ = unlimited_accountant();
};

TEST_F(GraphScratchPool, CacheIsBuiltOnce) {
  auto again = get_or_build_graph_search_cache(*cache_, *segment_, nullptr).value();
  EXPECT_FALSE(again.region_loaded_now);
  EXPECT_FALSE(again.seeds_loaded_now);
  EXPECT_EQ(*cache_->entry_seeds, (EntrySeeds{0, 2, 4, 5}));
  // Compares the addresses of the returned references: the segment hands out one stored pointer,
  // not a new one per call.
  EXPECT_EQ(&graph_search_cache_of(*segment_), &graph_search_cache_of(*segment_));
}

TEST_F(GraphScratchPool, CheckoutWaitsForAReturnedScratch) {
  ScopedGraphScratchCapacity capacity(2);
  auto a = acquire_graph_scratch(cache_, region_, 4, accountant_, nullptr);
  auto b = acquire_graph_scratch(cache_, region_, 4, accountant_, nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(cache_->checked_out, 2u);
  EXPECT_EQ(cache_bytes(), 2 * graph_scratch_bytes_for(6, 4, 4).value());

  // Atomic because this thread reads it while the other may be writing it.
  std::atomic<bool> got{false};
  std::thread third([&] {
    auto c = acquire_graph_scratch(cache_, region_, 4, accountant_, nullptr);
    got.store(c.ok());
  });
  // Both scratches are out, so a third request that failed to wait would normally have finished
  // within this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // EXPECT rather than ASSERT: returning here would destroy a joinable thread, which ends the
  // process.
  EXPECT_FALSE(got.load());  // still waiting
  return_graph_scratch(a.value());
  third.join();
  EXPECT_TRUE(got.load());
  // The third reused the returned scratch: no third one was made.
  EXPECT_EQ(cache_bytes(), 2 * graph_scratch_bytes_for(6, 4, 4).value());
  // An explicit return empties the checkout, so the handle can no longer reach a scratch that
  // another search may hold.
  EXPECT_FALSE(checked_out_scratch(a.value()).ok());
  EXPECT_EQ(checked_out_scratch(a.value()).error().message(),
            "graph search geometry is invalid: checked-out scratch is absent");
}

TEST_F(GraphScratchPool, DeadlinePassingWhileWaitingEndsTheWait) {
  ScopedGraphScratchCapacity capacity(2);
  auto a = acquire_graph_scratch(cache_, region_, 4, accountant_, nullptr);
  auto b = acquire_graph_scratch(cache_, region_, 4, accountant_, nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  auto deadline = create_system_clock_deadline_token(0, 5'000'000).value();
  const GraphSearchInterruption interruption{&deadline, nullptr};
  // Nobody returns a or b during this call, so the deadline is what has to end the wait.
  auto waited = acquire_graph_scratch(cache_, region_, 4, accountant_, &interruption);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message(), "graph search deadline expired (partial=false)");
  // The failed waiter must not be counted as holding a scratch.
  EXPECT_EQ(cache_->checked_out, 2u);
}

TEST_F(GraphScratchPool, WiderRequestReplacesTheFreeScratchNarrowerReusesIt) {
  // Room for eight, so the narrow scratch below is dropped for its width and not because the pool
  // is full.
  ScopedGraphScratchCapacity capacity(8);
  { auto narrow = acquire_graph_scratch(cache_, region_, 100, accountant_, nullptr).value(); }
  EXPECT_EQ(cache_->free_scratches.size(), 1u);
  EXPECT_EQ(cache_bytes(), graph_scratch_bytes_for(6, 4, 100).value());
  {
    auto wide = acquire_graph_scratch(cache_, region_, 200, accountant_, nullptr).value();
    EXPECT_TRUE(cache_->free_scratches.empty());  // the width-100 scratch was dropped
    EXPECT_EQ(wide.reservation()->bytes(), graph_scratch_bytes_for(6, 4, 200).value());
    EXPECT_EQ(wide.reservation()->component(), MemoryComponent::Cache);
  }
  EXPECT_EQ(cache_bytes(), graph_scratch_bytes_for(6, 4, 200).value());
  auto narrow = acquire_graph_scratch(cache_, region_, 50, accountant_, nullptr).value();
  // The request for 50 receives the pool of 200, and the charge stays that of the wider scratch.
  EXPECT_EQ(checked_out_scratch(narrow).value()->pool.capacity(), 200u);
  EXPECT_EQ(cache_bytes(), graph_scratch_bytes_for(6, 4, 200).value());
}

TEST_F(GraphScratchPool, ZeroCapacityAndBudgetRefusals) {
  {
    // With no capacity nothing could ever be returned, so the request is refused at once instead
    // of waiting. The scope ends before the budget check, which needs a usable pool.
    ScopedGraphScratchCapacity zero(0);
    EXPECT_EQ(acquire_graph_scratch(cache_, region_, 4, accountant_, nullptr).error().message(),
              "graph search geometry is invalid: graph scratch pool capacity is zero");
  }
  auto tight = MemoryAccountant::create(100, kUnlimitedBudget);
  auto refused = acquire_graph_scratch(cache_, region_, 4, tight, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_store());
  EXPECT_EQ(refused.error().message(), "store cache allocation needs 294 bytes, budget is 100 bytes");
  // A refused reservation must give its place back, or repeated refusals would use up the pool.
  EXPECT_EQ(cache_->checked_out, 0u);
}

}  // namespace
}  // namespace qe
