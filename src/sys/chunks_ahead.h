// Work on items 0 … n - 1 done ahead, in chunks, on helper threads, while
// one consumer takes the items in order. The consumer asks for item i with
// wait_for(i): when the item's chunk is done it returns at once, when a
// helper is on it the consumer waits for that chunk alone, and when no one
// has taken it yet the consumer does the chunk (and any before it) itself,
// so it never waits for work nobody started and needs no helper at all.
// Chunks are taken in order, so the helpers stay just ahead of the
// consumer.
//
// `work(first, last)` must not throw and must write only what belongs to
// its items. Destroying the runner stops the helpers from taking more
// chunks and joins them: whatever the consumer reads after wait_for is
// complete, and nothing runs once the runner is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace qe {

// Processors this thread may run on (its affinity mask), at least 1: more
// helpers than that would only take turns with the thread they help.
[[nodiscard]] uint64_t usable_processors();

class ChunksAhead {
 public:
  using Work = std::function<void(uint64_t first, uint64_t last)>;

  // Starts up to `helpers` threads (fewer when the system refuses one, or
  // when there are fewer chunks).
  ChunksAhead(uint64_t items, uint64_t chunk, uint64_t helpers, Work work);
  ~ChunksAhead();
  ChunksAhead(const ChunksAhead&) = delete;
  ChunksAhead& operator=(const ChunksAhead&) = delete;

  void wait_for(uint64_t item);

 private:
  void run_chunk(uint64_t c);
  void help();

  const uint64_t items_;
  const uint64_t chunk_;
  const uint64_t chunks_;
  Work work_;
  std::atomic<uint64_t> next_{0};  // the first chunk no one has taken
  std::atomic<bool> stop_{false};
  std::unique_ptr<std::atomic<uint8_t>[]> done_;  // per chunk
  std::vector<std::thread> helpers_;
};

}  // namespace qe
