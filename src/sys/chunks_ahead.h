// Work on items 0 … n - 1 done ahead, in chunks, on helper threads, while
// one consumer takes the items in order. The consumer asks for item i with
// wait_for(i): when the item's chunk is done it returns at once, when a
// helper is on it the consumer waits for that chunk alone, and when no one
// has taken it yet the consumer does the chunk (and any before it) itself,
// so it never waits for work nobody started and needs no helper at all.
// Chunks are taken in order, so the helpers stay just ahead of the
// consumer.
//
// The helpers are long-lived threads shared by every runner of the process
// (see HelperThreads): starting threads for each batch cost about what
// preparing a few dozen documents does. A helper that reaches a runner late
// finds nothing left to take and moves on.
//
// `work(first, last)` must not throw and must write only what belongs to
// its items. Destroying the runner stops the helpers from taking more
// chunks and waits for the chunks they are on: whatever the consumer reads
// after wait_for is complete, and no work runs once the runner is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace qe {

// Processors this thread may run on (its affinity mask), at least 1: more
// helpers than that would only take turns with the thread they help.
[[nodiscard]] uint64_t usable_processors();

class ChunksAhead {
 public:
  using Work = std::function<void(uint64_t first, uint64_t last)>;

  // Asks up to `helpers` helper threads for help (at most
  // HelperThreads::kMaxThreads, fewer when there are fewer chunks, none when
  // no thread can be had).
  ChunksAhead(uint64_t items, uint64_t chunk, uint64_t helpers, Work work);
  ~ChunksAhead();
  ChunksAhead(const ChunksAhead&) = delete;
  ChunksAhead& operator=(const ChunksAhead&) = delete;

  void wait_for(uint64_t item);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // also held by the helpers' jobs
};

}  // namespace qe
