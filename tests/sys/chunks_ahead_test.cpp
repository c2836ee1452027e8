#include "sys/chunks_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace qe {
namespace {

// Every item is done exactly once and is complete when wait_for returns,
// with no helper, with more helpers than chunks, when the consumer skips
// items, and when it stops early (the runner joins its helpers).
TEST(ChunksAhead, DoesEveryItemOnceAndItIsDoneWhenAskedFor) {
  struct Case {
    uint64_t items, chunk, helpers, ask_every, ask_until;
  };
  for (const Case& c : {Case{0, 4, 2, 1, 0}, Case{1, 4, 2, 1, 1}, Case{10, 3, 0, 1, 10}, Case{100, 7, 3, 1, 100},
                        Case{100, 7, 8, 5, 100}, Case{1000, 16, 3, 1, 40}}) {
    SCOPED_TRACE(testing::Message() << c.items << " items in chunks of " << c.chunk << ", " << c.helpers
                                    << " helpers");
    std::vector<std::atomic<int>> runs(c.items);
    std::vector<uint64_t> values(c.items, 0);
    {
      ChunksAhead runner(c.items, c.chunk, c.helpers, [&](uint64_t first, uint64_t last) {
        for (uint64_t i = first; i < last; ++i) {
          runs[i].fetch_add(1);
          values[i] = i * i + 1;
        }
      });
      for (uint64_t i = 0; i < c.ask_until; i += c.ask_every) {
        runner.wait_for(i);
        ASSERT_EQ(values[i], i * i + 1) << "item " << i;
      }
    }
    for (uint64_t i = 0; i < c.items; ++i) {
      EXPECT_LE(runs[i].load(), 1) << "item " << i;
      if (i < c.ask_until && i % c.ask_every == 0) {
        EXPECT_EQ(runs[i].load(), 1) << "item " << i;
      }
    }
  }
}

}  // namespace
}  // namespace qe
