#include "sys/recycling_allocator.h"

#include <gtest/gtest.h>

#include "sys/plain_shared.h"

#include <array>
#include <cstring>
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

TEST(RecycledBlocks, AFreedBlockServesItsClassOnlyAndLargeBlocksAreNotKept) {
  // Sizes in one class share blocks; the block is as large as its class.
  void* first = allocate_recycled_block(100);
  EXPECT_EQ(recycled_block_size(100), 128u);
  std::memset(first, 1, recycled_block_size(100));
  deallocate_recycled_block(first, 100);
  void* other_class = allocate_recycled_block(200);
  EXPECT_NE(other_class, first);
  void* same_class = allocate_recycled_block(65);
  EXPECT_EQ(same_class, first);
  deallocate_recycled_block(same_class, 65);
  deallocate_recycled_block(other_class, 200);
  // Past the classes a block is exactly what was asked for.
  EXPECT_EQ(recycled_block_size(kMaxRecycledBlockBytes + 1), kMaxRecycledBlockBytes + 1);
  void* large = allocate_recycled_block(kMaxRecycledBlockBytes + 1);
  deallocate_recycled_block(large, kMaxRecycledBlockBytes + 1);
}

TEST(RecycledBlocks, BlocksCrossThreadsAndOverflowWhatAThreadKeeps) {
  // More bytes than a thread keeps, in every class, freed on another thread
  // whose shelves go with it; then made again here. The sanitizers check
  // that every block is freed exactly once and written only within its size.
  std::vector<std::pair<void*, size_t>> blocks;
  auto make = [&] {
    for (size_t i = 0; blocks.size() * 600 < 3 * kKeptBlockBytes; ++i) {
      const size_t bytes = 1 + (i * 37) % kMaxRecycledBlockBytes;
      void* block = allocate_recycled_block(bytes);
      std::memset(block, static_cast<int>(i), bytes);
      blocks.push_back({block, bytes});
    }
  };
  auto free_all = [&] {
    for (const auto& [block, bytes] : blocks) deallocate_recycled_block(block, bytes);
    blocks.clear();
  };
  make();
  std::thread(free_all).join();
  for (int round = 0; round < 3; ++round) {
    make();
    free_all();
  }
}

TEST(RecycledBlocks, PlainSharedArraysKeepTheirElementsAndCounts) {
  auto a = PlainShared<uint32_t[]>::make_for_overwrite(5);
  for (uint32_t i = 0; i < 5; ++i) a[i] = i * 3;
  PlainShared<uint32_t[]> b = a;
  EXPECT_EQ(a.use_count(), 2);
  a.reset();
  EXPECT_EQ(b.use_count(), 1);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(b[i], i * 3);
  b.reset();
  auto c = PlainShared<uint32_t[]>::make_for_overwrite(0);
  EXPECT_EQ(c.use_count(), 1);
}

}  // namespace
}  // namespace qe
