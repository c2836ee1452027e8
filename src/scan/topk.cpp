#include "scan/topk.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace qe {

namespace {
// Lists from this length on are radix sorted.
constexpr size_t kRadixSortMinimum = 256;
}  // namespace

namespace topk_detail {

void sift_up(std::vector<ScoredRow>& heap, size_t i) {
  const ScoredRow moving = heap[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!worse(moving, heap[parent])) break;
    heap[i] = heap[parent];
    i = parent;
  }
  heap[i] = moving;
}

// worse() without short-circuit branches: the choice between two children
// is a coin toss the branch predictor cannot learn.
inline bool worse_flat(const ScoredRow& a, const ScoredRow& b) {
  const int32_t ka = score_order_key(a.score), kb = score_order_key(b.score);
  return (ka < kb) | ((ka == kb) & (a.row > b.row));
}

// Bottom-up: the hole left by the entry at i is walked down to a leaf along
// the worse children (one comparison per level, no branch on its outcome),
// then the entry climbs back up to its place, which is near the leaves for
// most entries. Rows are distinct, so this ends in the same layout as the
// top-down sift.
void sift_down(std::vector<ScoredRow>& heap, size_t i) {
  const size_t n = heap.size();
  ScoredRow* h = heap.data();
  const ScoredRow moving = h[i];
  const size_t start = i;
  size_t right = 2 * i + 2;
  for (; right < n; right = 2 * i + 2) {
    const size_t child = right - 1 + static_cast<size_t>(worse_flat(h[right], h[right - 1]));
    h[i] = h[child];
    i = child;
  }
  if (right == n) {  // a last node with only a left child
    h[i] = h[n - 1];
    i = n - 1;
  }
  while (i > start) {
    const size_t parent = (i - 1) / 2;
    if (!worse(moving, h[parent])) break;
    h[i] = h[parent];
    i = parent;
  }
  h[i] = moving;
}

}  // namespace topk_detail

namespace {
struct NoFailure {
  bool ok() const { return true; }
};
}  // namespace

TopKWithTies::TopKWithTies(uint64_t k_, uint64_t expected_rows) : k(k_) {
  heap.reserve(static_cast<size_t>(std::min(k_, expected_rows)));
}

void push_topk_with_ties(TopKWithTies& t, uint64_t row, float score) {
  // std::vector grows the tie list by doubling.
  (void)push_topk_with_ties_checked(t, row, score, [](TopKWithTies&) { return NoFailure{}; });
}

void sort_ranked(ScoredRow* rows, size_t count) {
  if (count <= 1) return;
  if (count <= 20) {
    for (size_t i = 1; i < count; ++i) {
      const ScoredRow moving = rows[i];
      size_t j = i;
      for (; j > 0 && ranks_before(moving, rows[j - 1]); --j) rows[j] = rows[j - 1];
      rows[j] = moving;
    }
    return;
  }
  std::vector<ScoredRow> spare;
  if (count >= kRadixSortMinimum && count <= UINT32_MAX) {
    try {
      spare.resize(count);
    } catch (const std::bad_alloc&) {
      spare = {};
    }
  }
  if (spare.empty()) {
    // A lambda, not the function's address, so that the comparison is inlined.
    std::sort(rows, rows + count, [](const ScoredRow& a, const ScoredRow& b) { return ranks_before(a, b); });
    return;
  }
  // Longer lists (the kept rows of wide scans) go through a radix sort on
  // the score's order key, a byte at a time from the lowest, skipping the
  // bytes every key shares; rows of one score then keep their input order
  // and are put in row order after.
  const auto sort_key = [](const ScoredRow& r) {
    return ~(static_cast<uint32_t>(score_order_key(r.score)) ^ 0x80000000u);  // ascending = ranking order
  };
  std::array<std::array<uint32_t, 256>, 4> counts{};
  for (size_t i = 0; i < count; ++i) {
    const uint32_t key = sort_key(rows[i]);
    for (int b = 0; b < 4; ++b) ++counts[b][(key >> (8 * b)) & 0xff];
  }
  ScoredRow* from = rows;
  ScoredRow* to = spare.data();
  for (int b = 0; b < 4; ++b) {
    std::array<uint32_t, 256>& c = counts[b];
    if (std::find(c.begin(), c.end(), static_cast<uint32_t>(count)) != c.end()) continue;
    uint32_t start = 0;
    for (uint32_t& n : c) start += std::exchange(n, start);
    for (size_t i = 0; i < count; ++i) to[c[(sort_key(from[i]) >> (8 * b)) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  if (from != rows) std::copy(from, from + count, rows);
  // Each run of one score is put in row order by a general sort, so a list
  // of many equal scores costs n log n, not n squared.
  for (size_t start = 0; start < count;) {
    size_t end = start + 1;
    while (end < count && sort_key(rows[end]) == sort_key(rows[start])) ++end;
    if (end - start > 1)
      std::sort(rows + start, rows + end, [](const ScoredRow& a, const ScoredRow& b) { return ranks_before(a, b); });
    start = end;
  }
}

void truncate_ranked_keeping_ties(std::vector<ScoredRow>& list, uint64_t k) {
  if (k == 0) {
    list.clear();
    return;
  }
  if (k >= list.size()) return;
  const int32_t kth = score_order_key(list[k - 1].score);
  size_t len = k;
  while (len < list.size() && score_order_key(list[len].score) == kth) ++len;
  list.resize(len);
}

std::vector<ScoredRow> finish_topk_with_ties(TopKWithTies& t) {
  std::vector<ScoredRow> out = std::move(t.heap);
  out.insert(out.end(), t.ties.begin(), t.ties.end());
  t.heap = {};
  t.ties = {};
  sort_ranked(out);
  return out;
}

}  // namespace qe
