// The memory-accounted collector of exact scans over many rows.
//
// When at least half of the candidates would be kept anyway (2 * min(k, n) >=
// n) it simply collects every row (CollectAll) and selects at the end;
// otherwise it keeps a bounded top-k with ties: what TopKWithTies keeps, in a
// four-ary heap (half the levels of a binary one for the many replacements
// of a deep collector; the layout is never seen, only the kept rows). Its memory (16 bytes per
// entry of capacity) is charged to the caller's MemoryReservation, which the
// caller passes to every call that may grow it. Allocation failures are
// StoreError AllocationFailed naming "exact scan collector"; a refused
// reservation is returned unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/topk.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// An entry of the bounded collector's heap: the score's order key and the
// row's low 32 bits inverted in one number, so that one comparison orders
// nearly every pair (the full row decides only between rows 2^32 apart).
struct ExactScanHeapEntry {
  uint64_t order = 0;
  uint64_t row = 0;
  int32_t key() const { return static_cast<int32_t>(static_cast<uint32_t>(order >> 32) ^ 0x80000000u); }
};

class ExactScanCollector {
 public:
  enum class Mode : uint8_t { CollectAll, Bounded };

  Mode mode() const { return mode_; }
  uint64_t k() const { return k_; }
  // CollectAll: the capacity n of the row vector; Bounded: the heap capacity.
  uint64_t capacity() const { return capacity_; }
  uint64_t tie_capacity() const { return ties_.capacity(); }
  uint64_t size() const {
    return mode_ == Mode::CollectAll ? entries_.size() : heap_.size() + ties_.size();
  }

  // Whether a push of this score would be dropped at once (a bounded
  // collector whose heap is full and whose worst kept score is higher): the
  // common case of a long scan, answered without a call.
  bool drops(float score) const {
    if (mode_ != Mode::Bounded) return false;
    if (heap_k_ == 0) return true;
    return heap_.size() == heap_k_ && score_order_key(score) < floor_key();
  }

  // Whether the collector is a full bounded heap: a push scoring below
  // floor_key() (the worst kept score's order key) is then dropped at once.
  bool has_floor() const { return mode_ == Mode::Bounded && heap_k_ != 0 && heap_.size() == heap_k_; }
  int32_t floor_key() const { return heap_.front().key(); }

 private:
  friend Result<ExactScanCollector, StoreError> new_exact_scan_collector(uint64_t, uint64_t,
                                                                        MemoryReservation&);
  friend Result<void, StoreError> reserve_exact_scan_collector(ExactScanCollector&,
                                                               MemoryReservation&);
  friend Result<void, StoreError> push_exact_scan_collector_slow(ExactScanCollector&, uint64_t,
                                                                 float, MemoryReservation&);
  friend Result<std::vector<ScoredRow>, StoreError> finish_exact_scan_collector(
      ExactScanCollector&&, MemoryReservation&);

  Mode mode_ = Mode::CollectAll;
  uint64_t k_ = 0;
  uint64_t capacity_ = 0;
  std::vector<ScoredRow> entries_;  // CollectAll
  // Bounded: at most heap_k_ entries in a four-ary heap whose root is the
  // worst kept entry (lowest score; among equal lowest scores the highest
  // row), and the rows outside it tied with the root.
  uint64_t heap_k_ = 0;
  std::vector<ExactScanHeapEntry> heap_;
  std::vector<ScoredRow> ties_;
};

// k best rows out of n candidates; charges the collector to `reservation`.
[[nodiscard]] Result<ExactScanCollector, StoreError> new_exact_scan_collector(
    uint64_t k, uint64_t n, MemoryReservation& reservation);

// Grows a Bounded collector's full tie list to 2 * max(1, capacity) entries.
[[nodiscard]] Result<void, StoreError> reserve_exact_scan_collector(
    ExactScanCollector& collector, MemoryReservation& reservation);

// Offers one scored row. On failure the collector must be dropped.
[[nodiscard]] Result<void, StoreError> push_exact_scan_collector_slow(
    ExactScanCollector& collector, uint64_t row, float score, MemoryReservation& reservation);
[[nodiscard]] inline Result<void, StoreError> push_exact_scan_collector(
    ExactScanCollector& collector, uint64_t row, float score, MemoryReservation& reservation) {
  if (collector.drops(score)) return Ok{};
  return push_exact_scan_collector_slow(collector, row, score, reservation);
}

// Every row scoring at least the k-th best score, in result order. The
// reservation is left holding the bytes of the returned vector's capacity.
[[nodiscard]] Result<std::vector<ScoredRow>, StoreError> finish_exact_scan_collector(
    ExactScanCollector&& collector, MemoryReservation& reservation);

}  // namespace qe
