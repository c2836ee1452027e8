#include "sys/chunks_ahead.h"

#include <sched.h>

#include <algorithm>

namespace qe {

uint64_t usable_processors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max<uint64_t>(1, std::thread::hardware_concurrency());
}

ChunksAhead::ChunksAhead(uint64_t items, uint64_t chunk, uint64_t helpers, Work work)
    : items_(items),
      chunk_(std::max<uint64_t>(chunk, 1)),
      chunks_((items + chunk_ - 1) / chunk_),
      work_(std::move(work)),
      done_(std::make_unique<std::atomic<uint8_t>[]>(chunks_)) {
  for (uint64_t c = 0; c < chunks_; ++c) done_[c].store(0, std::memory_order_relaxed);
  // The consumer takes a chunk too, so more helpers than chunks less one
  // would find nothing to do.
  const uint64_t wanted = std::min(helpers, chunks_ > 0 ? chunks_ - 1 : 0);
  helpers_.reserve(wanted);
  for (uint64_t h = 0; h < wanted; ++h) {
    try {
      helpers_.emplace_back([this] { help(); });
    } catch (...) {
      break;  // no thread to spare: the consumer does the rest
    }
  }
}

ChunksAhead::~ChunksAhead() {
  stop_.store(true, std::memory_order_relaxed);
  for (std::thread& helper : helpers_) helper.join();
}

void ChunksAhead::run_chunk(uint64_t c) {
  const uint64_t first = c * chunk_;
  work_(first, std::min(items_, first + chunk_));
  done_[c].store(1, std::memory_order_release);
  done_[c].notify_all();
}

void ChunksAhead::help() {
  while (!stop_.load(std::memory_order_relaxed)) {
    const uint64_t c = next_.fetch_add(1, std::memory_order_relaxed);
    if (c >= chunks_) return;
    run_chunk(c);
  }
}

void ChunksAhead::wait_for(uint64_t item) {
  const uint64_t c = item / chunk_;
  if (c >= chunks_) return;
  while (done_[c].load(std::memory_order_acquire) == 0) {
    uint64_t taken = next_.load(std::memory_order_relaxed);
    if (taken > c) {
      // A helper is on it.
      done_[c].wait(0, std::memory_order_acquire);
      continue;
    }
    if (next_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed)) run_chunk(taken);
  }
}

}  // namespace qe
