#include "scan/exact_scan_collector.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace qe {
namespace {

constexpr const char* kCollectorName = "exact scan collector";
constexpr uint64_t kEntryBytes = sizeof(ScoredRow);
// Entry counts from here on cannot be expressed in bytes.
constexpr uint64_t kMaxEntries = uint64_t{1} << 60;
static_assert(kEntryBytes == 16);

StoreError allocation_failed(uint64_t bytes) {
  return StoreError::allocation_failed(kCollectorName, bytes);
}

// Reserves exactly `capacity` entries; false when the allocator refuses.
bool reserve_exactly(std::vector<ScoredRow>& v, uint64_t capacity) {
  try {
    v.reserve(static_cast<size_t>(capacity));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace

Result<ExactScanCollector, StoreError> new_exact_scan_collector(uint64_t k, uint64_t n,
                                                                MemoryReservation& reservation) {
  const uint64_t m = std::min(k, n);
  ExactScanCollector c;
  c.k_ = k;
  if (m >= n - m) {  // 2m >= n without overflow
    if (n >= kMaxEntries) return Err(allocation_failed(std::numeric_limits<uint64_t>::max()));
    QE_TRY_VOID(reservation.resize(kEntryBytes * n));
    if (!reserve_exactly(c.entries_, n)) return Err(allocation_failed(kEntryBytes * n));
    c.mode_ = ExactScanCollector::Mode::CollectAll;
    c.capacity_ = n;
    return c;
  }
  if (m >= kMaxEntries) return Err(allocation_failed(std::numeric_limits<uint64_t>::max()));
  QE_TRY_VOID(reservation.resize(kEntryBytes * m));
  if (!reserve_exactly(c.topk_.heap, m)) return Err(allocation_failed(kEntryBytes * m));
  c.topk_.k = m;
  c.mode_ = ExactScanCollector::Mode::Bounded;
  c.capacity_ = m;
  return c;
}

Result<void, StoreError> reserve_exact_scan_collector(ExactScanCollector& c,
                                                      MemoryReservation& reservation) {
  std::vector<ScoredRow>& ties = c.topk_.ties;
  const uint64_t new_capacity = 2 * std::max<uint64_t>(1, ties.capacity());
  if (c.capacity_ + new_capacity >= kMaxEntries)
    return Err(allocation_failed(std::numeric_limits<uint64_t>::max()));
  QE_TRY_VOID(reservation.resize(kEntryBytes * (c.capacity_ + new_capacity)));
  if (!reserve_exactly(ties, new_capacity)) return Err(allocation_failed(kEntryBytes * new_capacity));
  return Ok{};
}

Result<void, StoreError> push_exact_scan_collector_slow(ExactScanCollector& c, uint64_t row,
                                                        float score, MemoryReservation& reservation) {
  if (c.mode_ == ExactScanCollector::Mode::CollectAll) {
    if (c.entries_.size() >= c.capacity_)
      return Err(allocation_failed(kEntryBytes * (c.capacity_ + 1)));
    c.entries_.push_back({row, score});
    return Ok{};
  }
  return push_topk_with_ties_checked(c.topk_, row, score, [&](TopKWithTies&) {
    return reserve_exact_scan_collector(c, reservation);
  });
}

Result<std::vector<ScoredRow>, StoreError> finish_exact_scan_collector(
    ExactScanCollector&& c, MemoryReservation& reservation) {
  if (c.mode_ == ExactScanCollector::Mode::CollectAll) {
    std::vector<ScoredRow> entries = std::move(c.entries_);
    const uint64_t m = std::min(c.k_, c.capacity_);
    if (m == 0) {
      entries.clear();
      return entries;
    }
    if (m < entries.size()) {
      // Find the m-th best score (by score alone), then keep every entry
      // scoring at least that, ties included.
      auto better = [](const ScoredRow& a, const ScoredRow& b) {
        return score_order_key(a.score) > score_order_key(b.score);
      };
      std::nth_element(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(m - 1),
                       entries.end(), better);
      const int32_t kth = score_order_key(entries[m - 1].score);
      entries.erase(std::remove_if(entries.begin(), entries.end(),
                                   [kth](const ScoredRow& e) { return score_order_key(e.score) < kth; }),
                    entries.end());
    }
    sort_ranked(entries);
    return entries;
  }

  std::vector<ScoredRow> merged = std::move(c.topk_.ties);
  std::vector<ScoredRow> heap = std::move(c.topk_.heap);
  const uint64_t total = merged.size() + heap.size();
  if (merged.capacity() < total) {
    QE_TRY_VOID(reservation.resize(kEntryBytes * (total + c.capacity_)));
    if (!reserve_exactly(merged, total)) return Err(allocation_failed(kEntryBytes * total));
  }
  merged.insert(merged.end(), heap.begin(), heap.end());
  heap = {};
  QE_TRY_VOID(reservation.resize(kEntryBytes * merged.capacity()));
  sort_ranked(merged);
  return merged;
}

}  // namespace qe
