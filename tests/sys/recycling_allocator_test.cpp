#include "sys/recycling_allocator.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace qe {
namespace {

using Block = std::array<int, 5>;

TEST(RecyclingAllocator, AFreedBlockIsHandedOutAgainValueInitialised) {
  auto first = make_recycled_shared<Block>();
  first->fill(7);
  const void* where = first.get();
  first.reset();
  auto second = make_recycled_shared<Block>();
  EXPECT_EQ(second.get(), where);
  EXPECT_EQ(*second, Block{});
  auto copy = make_recycled_shared<std::string>(std::string(40, 'x'));
  EXPECT_EQ(*copy, std::string(40, 'x'));
}

TEST(RecyclingAllocator, BlocksCrossThreadsAndOverflowTheShelf) {
  // More blocks than a shelf keeps, freed on another thread, whose shelf
  // goes with it; then made again here. The sanitizers check that every
  // block is freed exactly once.
  constexpr int kBlocks = 5000;
  std::vector<std::shared_ptr<Block>> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(make_recycled_shared<Block>());
  std::thread([&] { blocks.clear(); }).join();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kBlocks; ++i) blocks.push_back(make_recycled_shared<Block>(Block{i, i, i, i, i}));
    for (int i = 0; i < kBlocks; ++i) ASSERT_EQ((*blocks[i])[4], i);
    blocks.clear();
  }
}

}  // namespace
}  // namespace qe
