// Scored rows, their ranking order and the bounded top-k with ties.
//
// Every vector score is higher-is-better. Scores are compared under the IEEE
// total order of f32 (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN);
// two scores tie only when equal under that order, so -0.0 and +0.0 do not.
// Ranked lists are ordered by score descending, then row ascending.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qe {

struct ScoredRow {
  uint64_t row = 0;
  float score = 0.0f;
  bool operator==(const ScoredRow&) const = default;
};

// A key whose signed integer order is the IEEE total order of the score:
// negative values get their 31 low bits flipped.
inline int32_t score_order_key(float score) {
  const int32_t bits = std::bit_cast<int32_t>(score);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

inline bool scores_tie(float a, float b) { return score_order_key(a) == score_order_key(b); }

// Result order: a ranks before b.
inline bool ranks_before(const ScoredRow& a, const ScoredRow& b) {
  const int32_t ka = score_order_key(a.score), kb = score_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.row < b.row;
}

// Sorts into result order: insertion sort up to 20 entries, a general sort
// above, a radix sort on the scores of long lists (rows are distinct within
// one collector, so any correct sort agrees).
void sort_ranked(ScoredRow* rows, size_t count);
inline void sort_ranked(std::vector<ScoredRow>& rows) { sort_ranked(rows.data(), rows.size()); }

// Cuts a list already in result order after its k-th entry, keeping every
// following entry that ties with the k-th.
void truncate_ranked_keeping_ties(std::vector<ScoredRow>& list, uint64_t k);

// The best k rows pushed, plus every row tied with the k-th best score.
//
// `heap` holds at most k entries as a binary heap whose root is the worst kept
// entry (lowest score; among equal lowest scores the highest row). `ties`
// holds rows outside the heap whose score equals the root's. Every row
// outside both scores below the root. A push costs O(log k) (plus amortised
// O(1) for the tie list), whatever the order in which rows arrive.
struct TopKWithTies {
  uint64_t k = 0;
  std::vector<ScoredRow> heap;
  std::vector<ScoredRow> ties;

  TopKWithTies() = default;
  // Reserves the heap for min(k, expected_rows) entries up front.
  TopKWithTies(uint64_t k, uint64_t expected_rows);
};

namespace topk_detail {
// The heap order: a is worse than b (nearer the root).
inline bool worse(const ScoredRow& a, const ScoredRow& b) {
  const int32_t ka = score_order_key(a.score), kb = score_order_key(b.score);
  if (ka != kb) return ka < kb;
  return a.row > b.row;
}
void sift_up(std::vector<ScoredRow>& heap, size_t i);
void sift_down(std::vector<ScoredRow>& heap, size_t i);
}  // namespace topk_detail

// The steps of a push into a bounded top-k with ties, over any heap form.
// `heap` keeps at most k entries with the worst at its root and offers
// size(), root_key() (the root's score order key), root_score_repeated()
// (another entry has the root's score), insert(row, score) and
// replace_root(row, score), which returns the removed root as a ScoredRow.
// `make_tie_room()` runs before any append to a full tie list
// (ties.size() == ties.capacity()) and returns a Result; its failure is
// returned unchanged and the push goes no further, leaving both untouched.
template <class Heap, class MakeTieRoom>
auto push_with_ties(Heap& heap, std::vector<ScoredRow>& ties, uint64_t k, uint64_t row, float score,
                    MakeTieRoom&& make_tie_room) -> decltype(make_tie_room()) {
  if (k == 0) return {};
  if (heap.size() < k) {
    heap.insert(row, score);
    return {};
  }
  const int32_t key = score_order_key(score);
  const int32_t root_key = heap.root_key();
  if (key < root_key) return {};
  if (key == root_key) {
    if (ties.size() == ties.capacity()) {
      auto room = make_tie_room();
      if (!room.ok()) return room;
    }
    ties.push_back(ScoredRow{row, score});
    return {};
  }
  // A better score replaces the root. The removed root stays as a tie when
  // the new root has its score, which happens exactly when another entry
  // has it; otherwise every tie (all at the old root's score) falls below
  // the new root and goes. Deciding first lets a failed growth leave the
  // collector untouched.
  const bool keep_removed = heap.root_score_repeated();
  if (keep_removed && ties.size() == ties.capacity()) {
    auto room = make_tie_room();
    if (!room.ok()) return room;
  }
  const ScoredRow removed = heap.replace_root(row, score);
  if (keep_removed) {
    ties.push_back(removed);
  } else {
    ties.clear();
  }
  return {};
}

// TopKWithTies's binary heap in the form push_with_ties takes.
struct TopKBinaryHeap {
  TopKWithTies& t;
  size_t size() const { return t.heap.size(); }
  int32_t root_key() const { return score_order_key(t.heap.front().score); }
  // An entry scoring as the root has a parent scoring the same, so one of
  // them is a child of the root.
  bool root_score_repeated() const {
    const int32_t key = root_key();
    return (t.heap.size() > 1 && score_order_key(t.heap[1].score) == key) ||
           (t.heap.size() > 2 && score_order_key(t.heap[2].score) == key);
  }
  void insert(uint64_t row, float score) {
    t.heap.push_back(ScoredRow{row, score});
    topk_detail::sift_up(t.heap, t.heap.size() - 1);
  }
  ScoredRow replace_root(uint64_t row, float score) {
    const ScoredRow removed = t.heap.front();
    t.heap.front() = ScoredRow{row, score};
    topk_detail::sift_down(t.heap, 0);
    return removed;
  }
};

// The push with a hook: `make_tie_room(topk)` runs before any append to a
// full tie list, as in push_with_ties. The plain push below lets the vector
// grow by doubling.
template <class MakeTieRoom>
auto push_topk_with_ties_checked(TopKWithTies& t, uint64_t row, float score,
                                 MakeTieRoom&& make_tie_room) -> decltype(make_tie_room(t)) {
  TopKBinaryHeap heap{t};
  return push_with_ties(heap, t.ties, t.k, row, score, [&] { return make_tie_room(t); });
}

void push_topk_with_ties(TopKWithTies& t, uint64_t row, float score);

// The heap entries and ties in result order (the collector is emptied).
std::vector<ScoredRow> finish_topk_with_ties(TopKWithTies& t);

}  // namespace qe
