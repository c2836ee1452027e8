#include "scan/exact_scan_collector.h"

#include <algorithm>
#include <bit>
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
template <class Entry>
bool reserve_exactly(std::vector<Entry>& v, uint64_t capacity) {
  try {
    v.reserve(static_cast<size_t>(capacity));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

using HeapEntry = ExactScanHeapEntry;

HeapEntry heap_entry(uint64_t row, float score) {
  const auto key = static_cast<uint32_t>(score_order_key(score)) ^ 0x80000000u;
  return HeapEntry{(uint64_t{key} << 32) | static_cast<uint32_t>(~row), row};
}

// The score whose order key is `key`: the key flips only bits below the
// sign, which it keeps, so the same flip undoes it.
ScoredRow scored_row(const HeapEntry& e) {
  const int32_t key = e.key();
  return ScoredRow{e.row, std::bit_cast<float>(key ^ static_cast<int32_t>(static_cast<uint32_t>(key >> 31) >> 1))};
}

// The heap order: a is worse than b (nearer the root). Without
// short-circuit branches: which child is worse is a coin toss the branch
// predictor cannot learn.
inline bool worse(const HeapEntry& a, const HeapEntry& b) {
  return (a.order < b.order) | ((a.order == b.order) & (a.row > b.row));
}

constexpr size_t kArity = 4;

void sift_up(HeapEntry* h, size_t i) {
  const HeapEntry moving = h[i];
  while (i > 0) {
    const size_t parent = (i - 1) / kArity;
    if (!worse(moving, h[parent])) break;
    h[i] = h[parent];
    i = parent;
  }
  h[i] = moving;
}

// After the root was replaced: the hole is walked down to a leaf along the
// worst children, then the new root climbs back up to its place, which is
// near the leaves for most entries of a long scan.
void sift_down_root(HeapEntry* h, size_t n) {
  const HeapEntry moving = h[0];
  size_t i = 0;
  for (size_t first = 1; first < n; first = kArity * i + 1) {
    size_t child = first;
    if (first + kArity <= n) {
      const size_t a = first + static_cast<size_t>(worse(h[first + 1], h[first]));
      const size_t b = first + 2 + static_cast<size_t>(worse(h[first + 3], h[first + 2]));
      child = worse(h[b], h[a]) ? b : a;
    } else {
      for (size_t j = first + 1; j < n; ++j)
        if (worse(h[j], h[child])) child = j;
    }
    h[i] = h[child];
    i = child;
  }
  h[i] = moving;
  sift_up(h, i);
}

// The collector's heap in the form push_with_ties takes.
struct FourAryHeap {
  std::vector<HeapEntry>& h;
  size_t size() const { return h.size(); }
  int32_t root_key() const { return h.front().key(); }
  // Every entry is no worse than its parent, so an entry scoring as the
  // root has a parent scoring the same, and one of them is a child of the
  // root.
  bool root_score_repeated() const {
    const int32_t key = root_key();
    const size_t end = std::min(h.size(), kArity + 1);
    bool repeated = false;
    for (size_t i = 1; i < end; ++i) repeated |= h[i].key() == key;
    return repeated;
  }
  void insert(uint64_t row, float score) {
    h.push_back(heap_entry(row, score));
    sift_up(h.data(), h.size() - 1);
  }
  ScoredRow replace_root(uint64_t row, float score) {
    const HeapEntry removed = h.front();
    h.front() = heap_entry(row, score);
    sift_down_root(h.data(), h.size());
    return scored_row(removed);
  }
};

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
  if (!reserve_exactly(c.heap_, m)) return Err(allocation_failed(kEntryBytes * m));
  c.heap_k_ = m;
  c.mode_ = ExactScanCollector::Mode::Bounded;
  c.capacity_ = m;
  return c;
}

Result<void, StoreError> reserve_exact_scan_collector(ExactScanCollector& c,
                                                      MemoryReservation& reservation) {
  std::vector<ScoredRow>& ties = c.ties_;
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
  // Ties grow through the reservation before any append to a full list.
  FourAryHeap heap{c.heap_};
  return push_with_ties(heap, c.ties_, c.heap_k_, row, score,
                        [&] { return reserve_exact_scan_collector(c, reservation); });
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

  std::vector<ScoredRow> merged = std::move(c.ties_);
  std::vector<HeapEntry> heap = std::move(c.heap_);
  const uint64_t total = merged.size() + heap.size();
  if (merged.capacity() < total) {
    QE_TRY_VOID(reservation.resize(kEntryBytes * (total + c.capacity_)));
    if (!reserve_exactly(merged, total)) return Err(allocation_failed(kEntryBytes * total));
  }
  for (const HeapEntry& e : heap) merged.push_back(scored_row(e));
  heap = {};
  QE_TRY_VOID(reservation.resize(kEntryBytes * merged.capacity()));
  sort_ranked(merged);
  return merged;
}

}  // namespace qe
