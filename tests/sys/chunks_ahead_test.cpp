#include "sys/chunks_ahead.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "sys/helper_threads.h"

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

// Blocks every helper thread until the latch opens; once they all run these
// jobs, every job posted before them has finished. The jobs share the latch:
// a helper may still be leaving its wait when the test has moved on.
using SharedLatch = std::shared_ptr<std::latch>;
SharedLatch closed_latch() { return std::make_shared<std::latch>(1); }

void occupy_every_helper(const SharedLatch& open) {
  auto running = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(HelperThreads::kMaxThreads));
  for (uint64_t i = 0; i < HelperThreads::kMaxThreads; ++i)
    ASSERT_TRUE(HelperThreads::shared().post([running, open] {
      running->count_down();
      open->wait();
    }));
  running->wait();
}

// Helpers that reach a runner only after it is gone (they were all busy
// while it ran) take nothing, also where the consumer stopped halfway: the
// work never runs again, and what it pointed at may already be freed.
TEST(ChunksAhead, HelpersThatComeLateDoNothing) {
  const SharedLatch release = closed_latch();
  occupy_every_helper(release);
  constexpr uint64_t kItems = 64;
  auto runs = std::make_unique<std::vector<std::atomic<int>>>(kItems);
  {
    ChunksAhead runner(kItems, 4, 3, [&runs](uint64_t first, uint64_t last) {
      for (uint64_t i = first; i < last; ++i) (*runs)[i].fetch_add(1);
    });
    for (uint64_t i = 0; i < kItems / 2; ++i) runner.wait_for(i);
  }
  std::vector<int> seen;
  for (const auto& r : *runs) seen.push_back(r.load());
  runs.reset();  // the late helpers would now write to freed memory
  release->count_down();
  const SharedLatch done = closed_latch();
  occupy_every_helper(done);  // every late visit has finished before these start
  done->count_down();
  std::vector<int> expected(kItems, 0);
  std::fill(expected.begin(), expected.begin() + kItems / 2, 1);
  EXPECT_EQ(seen, expected);
}

// A child made by fork() gets helpers of its own: its runners are helped
// (the parent's threads, and their queue, do not exist there).
TEST(ChunksAhead, AForkedChildIsHelped) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer refuses to start threads in the child of a multi-threaded fork";
#endif
  // The parent's helpers exist, and wait inside a job while it forks: a
  // thread caught by fork() in the sanitizers' runtime (starting, or freeing
  // a finished job) can leave it locked in the child.
  const SharedLatch release = closed_latch();
  occupy_every_helper(release);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const std::thread::id consumer = std::this_thread::get_id();
    std::atomic<bool> helped{false};
    {
      ChunksAhead runner(64, 4, 3, [&](uint64_t, uint64_t) {
        if (std::this_thread::get_id() != consumer) helped.store(true);
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!helped.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (uint64_t i = 0; i < 64; ++i) runner.wait_for(i);
    }
    ::_exit(helped.load() ? 0 : 3);
  }
  release->count_down();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's runner got no help";
}

}  // namespace
}  // namespace qe
