#include "sys/chunks_ahead.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "sys/helper_threads.h"

namespace qe {

uint64_t usable_processors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max<uint64_t>(1, std::thread::hardware_concurrency());
}

struct ChunksAhead::Shared {
  Shared(uint64_t items, uint64_t chunk, Work work)
      : items(items),
        chunk(std::max<uint64_t>(chunk, 1)),
        chunks((items + this->chunk - 1) / this->chunk),
        work(std::move(work)),
        done(std::make_unique<std::atomic<uint8_t>[]>(chunks)) {
    for (uint64_t c = 0; c < chunks; ++c) done[c].store(0, std::memory_order_relaxed);
  }

  void run_chunk(uint64_t c) {
    const uint64_t first = c * chunk;
    work(first, std::min(items, first + chunk));
    done[c].store(1, std::memory_order_release);
    done[c].notify_all();
  }

  // A helper's visit: it counts itself in before it looks at `stop`, so the
  // runner's destructor either sees it and waits, or it sees the stop.
  void help() {
    helping.fetch_add(1, std::memory_order_seq_cst);
    while (!stop.load(std::memory_order_seq_cst)) {
      const uint64_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) break;
      run_chunk(c);
    }
    if (helping.fetch_sub(1, std::memory_order_seq_cst) == 1) helping.notify_all();
  }

  const uint64_t items;
  const uint64_t chunk;
  const uint64_t chunks;
  Work work;
  std::atomic<uint64_t> next{0};  // the first chunk no one has taken
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> helping{0};  // helpers inside help()
  std::unique_ptr<std::atomic<uint8_t>[]> done;  // per chunk
};

ChunksAhead::ChunksAhead(uint64_t items, uint64_t chunk, uint64_t helpers, Work work)
    : shared_(std::make_shared<Shared>(items, chunk, std::move(work))) {
  // The consumer takes a chunk too, so more helpers than chunks less one
  // would find nothing to do.
  const uint64_t chunks = shared_->chunks;
  const uint64_t wanted = std::min({helpers, chunks > 0 ? chunks - 1 : 0, HelperThreads::kMaxThreads});
  for (uint64_t h = 0; h < wanted; ++h) {
    std::shared_ptr<Shared> shared = shared_;
    if (!HelperThreads::shared().post([shared] { shared->help(); })) break;  // the consumer does the rest
  }
}

ChunksAhead::~ChunksAhead() {
  shared_->stop.store(true, std::memory_order_seq_cst);
  for (uint64_t n = shared_->helping.load(std::memory_order_seq_cst); n != 0;
       n = shared_->helping.load(std::memory_order_seq_cst))
    shared_->helping.wait(n, std::memory_order_seq_cst);
}

void ChunksAhead::wait_for(uint64_t item) {
  Shared& s = *shared_;
  const uint64_t c = item / s.chunk;
  if (c >= s.chunks) return;
  while (s.done[c].load(std::memory_order_acquire) == 0) {
    uint64_t taken = s.next.load(std::memory_order_relaxed);
    if (taken > c) {
      // A helper is on it.
      s.done[c].wait(0, std::memory_order_acquire);
      continue;
    }
    if (s.next.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed)) s.run_chunk(taken);
  }
}

}  // namespace qe
