// The structured executor's clause positions: (document, clause index)
// entries taken out smallest first and read in ascending order from the
// smallest, with the number of distinct documents among them. Two forms with
// the same operations: a fully sorted list for the few dozen clauses of a
// usual query, and a sorted front with a heap behind it for many clauses.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace qe {

using ClausePosition = std::pair<uint32_t, uint64_t>;  // (document, clause index)

// How many entries each document has, in an open-addressing table (linear
// probing, deletion by shifting the run back) that allocates only when it
// grows: the clause heap counts the distinct documents of its unsorted part
// on every move.
class DocumentCounts {
 public:
  size_t size() const { return used_; }
  bool contains(uint32_t doc) const;
  void add(uint32_t doc);
  void remove(uint32_t doc);

 private:
  size_t home(uint32_t doc) const { return (uint64_t{doc} * 0x9E3779B97F4A7C15u >> 32) & mask_; }
  void grow();
  std::vector<uint32_t> docs_, counts_;  // counts_ 0: a free slot
  size_t mask_ = 0, used_ = 0;
};

// Each entry is one key (document high, clause index low). The pivot search
// and the block checks read the entries in ascending order from the
// smallest, so the smallest ones are kept sorted in `front_` (from `head_`
// on) and the rest in a binary min-heap whose keys are all above them;
// reads move keys from the heap to the sorted part as far as they reach.
// A clause that moves on far ahead, as with many rare terms, then costs a
// heap push, not a shift past every clause before it. Clause indexes must
// fit in 32 bits.
class ClauseHeap {
 public:
  bool empty() const { return size() == 0; }
  size_t size() const { return (front_.size() - head_) + rest_.size(); }
  [[gnu::always_inline]] ClausePosition top() const { return ascending(0); }
  void pop() {
    if (head_ == front_.size()) fill(0);
    if (front_.size() - head_ >= 2) changes_ -= doc(front_[head_]) != doc(front_[head_ + 1]);
    if (++head_ == front_.size()) {
      front_.clear();
      head_ = 0;
      changes_ = 0;
    } else if (head_ >= static_cast<size_t>(kShortShift) && 2 * head_ >= front_.size()) {
      // Pushes land past the live entries, so the taken ones are dropped
      // now and then: the list stays as long as the clauses, not as the
      // documents scored.
      front_.erase(front_.begin(), front_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void reserve(size_t n) { rest_.reserve(n); }
  [[gnu::always_inline]] void push(ClausePosition e) {
    const uint64_t k = key(e);
    if (rest_.empty() || k < rest_.front()) {
      if (head_ == front_.size() || k > front_.back()) {
        append_front(k);  // the common case of a clause moving past all others
        return;
      }
      // Few sorted keys above k: it is moved up from the back past them.
      const size_t live = front_.size() - head_;
      if (live <= static_cast<size_t>(kShortShift) || front_[front_.size() - 1 - kShortShift] < k) {
        insert_near_back(k);
        return;
      }
    }
    place(k);
  }
  // Puts back the entries of `batch` (emptied).
  void push_all(std::vector<ClausePosition>& batch) {
    for (const ClausePosition& e : batch) push(e);
    batch.clear();
  }
  // The i-th smallest entry (i < size()).
  [[gnu::always_inline]] ClausePosition ascending(size_t i) const {
    if (front_.size() - head_ <= i) [[unlikely]] fill(i);
    return entry(front_[head_ + i]);
  }
  // The number of distinct documents.
  size_t distinct_documents() const;

 private:
  static uint32_t doc(uint64_t key) { return static_cast<uint32_t>(key >> 32); }
  static ClausePosition entry(uint64_t key) { return {doc(key), key & 0xffff'ffffu}; }
  static uint64_t key(ClausePosition e) { return uint64_t{e.first} << 32 | e.second; }
  // Sorted keys a push may shift; more go to the heap instead, to come
  // back only as far as reads reach. Up to this many entries are all kept
  // sorted.
  static constexpr std::ptrdiff_t kShortShift = 128;
  void place(uint64_t k);
  void to_heap(uint64_t k);
  void spill(std::vector<uint64_t>::iterator at);
  // Adds a key above every key of the sorted part to its end.
  void append_front(uint64_t k) const {
    if (head_ < front_.size()) changes_ += doc(front_.back()) != doc(k);
    front_.push_back(k);
  }
  void fill(size_t i) const;
  // Inserts k below the sorted part's last key, shifting the keys above it.
  void insert_near_back(uint64_t k) {
    front_.push_back(k);
    uint64_t* v = front_.data();
    size_t at = front_.size() - 1;
    for (; at > head_ && v[at - 1] > k; --at) v[at] = v[at - 1];
    v[at] = k;
    const uint32_t next = doc(v[at + 1]);  // k was below the last key
    if (at > head_) {
      const uint32_t previous = doc(v[at - 1]);
      changes_ = changes_ - (previous != next) + (previous != doc(k));
    }
    changes_ += doc(k) != next;
  }
  // Reads only move keys from the heap to the sorted part.
  mutable std::vector<uint64_t> front_;  // ascending from head_
  mutable size_t head_ = 0;
  mutable size_t changes_ = 0;  // neighbouring sorted entries with different documents
  mutable std::vector<uint64_t> rest_;  // a min-heap, every key above front_'s
  mutable DocumentCounts rest_documents_;  // entries per document in rest_
};

// The same positions for a query of a few dozen clauses, kept fully sorted:
// the pivot search reads them in ascending order, and an insertion costs
// about what a heap push does. Stored descending, so the smallest is at the
// back, each entry as one key (document high, clause index low). With many
// clauses a clause that moves on far ahead shifts past all the others: those
// queries take ClauseHeap.
class SortedClausePositions {
 public:
  bool empty() const { return keys_.empty(); }
  size_t size() const { return keys_.size(); }
  ClausePosition top() const { return entry(keys_.back()); }
  void pop() {
    const size_t n = keys_.size();
    if (n >= 2) changes_ -= doc(keys_[n - 2]) != doc(keys_[n - 1]);
    keys_.pop_back();
  }
  void reserve(size_t n) { keys_.reserve(n); }
  void push(ClausePosition e) {
    const uint64_t k = key(e);
    const size_t n = keys_.size();
    // Moved up from the back (the smallest end) past every smaller key,
    // insertion-sort fashion: a clause that moved on usually lands near the
    // smallest entries, so this moves fewer keys than a search and an
    // insert would touch (keys are distinct).
    keys_.push_back(k);
    uint64_t* slot = keys_.data();
    size_t at = n;
    while (at > 0 && slot[at - 1] < k) {
      slot[at] = slot[at - 1];
      --at;
    }
    slot[at] = k;
    const uint64_t* v = keys_.data();
    const bool after = at != n, before = at != 0;
    if (before && after) changes_ -= doc(v[at - 1]) != doc(v[at + 1]);
    if (before) changes_ += doc(v[at - 1]) != e.first;
    if (after) changes_ += e.first != doc(v[at + 1]);
  }
  // Puts back the entries of `batch` (emptied): sorted once and merged
  // into the tail of keys below the largest of them, so that many clauses
  // moving on together cost one pass instead of one shift each.
  void push_all(std::vector<ClausePosition>& batch) {
    if (batch.empty()) return;
    if (batch.size() == 1) {
      push(batch.front());
      batch.clear();
      return;
    }
    const size_t n = keys_.size(), m = batch.size();
    merged_.clear();
    for (const ClausePosition& e : batch) merged_.push_back(key(e));
    batch.clear();
    std::sort(merged_.begin(), merged_.end(), std::greater<uint64_t>());
    const uint64_t largest = merged_.front();
    const size_t start = static_cast<size_t>(
        std::partition_point(keys_.begin(), keys_.end(), [&](uint64_t k) { return k > largest; }) - keys_.begin());
    const size_t from = start > 0 ? start - 1 : 0;
    changes_ -= changes_in(from, n);
    keys_.resize(n + m);
    size_t old_end = n, out = n + m;
    for (size_t b = m; b > 0;) {
      if (old_end > start && keys_[old_end - 1] < merged_[b - 1]) {
        keys_[--out] = keys_[--old_end];
      } else {
        keys_[--out] = merged_[--b];
      }
    }
    changes_ += changes_in(from, n + m);
  }
  // The i-th smallest entry.
  ClausePosition ascending(size_t i) const { return entry(keys_[keys_.size() - 1 - i]); }
  // The number of distinct documents.
  size_t distinct_documents() const { return keys_.empty() ? 0 : changes_ + 1; }

 private:
  static uint32_t doc(uint64_t key) { return static_cast<uint32_t>(key >> 32); }
  static ClausePosition entry(uint64_t key) { return {doc(key), key & 0xffff'ffffu}; }
  static uint64_t key(ClausePosition e) { return uint64_t{e.first} << 32 | e.second; }
  // Neighbouring keys in [from, to) with different documents.
  size_t changes_in(size_t from, size_t to) const {
    size_t c = 0;
    for (size_t j = from; j + 1 < to; ++j) c += doc(keys_[j]) != doc(keys_[j + 1]);
    return c;
  }
  std::vector<uint64_t> keys_;
  std::vector<uint64_t> merged_;  // push_all's sorted batch, reused
  size_t changes_ = 0;  // neighbouring entries with different documents
};

// Up to this many clauses a search keeps its positions in a
// SortedClausePositions, past it in a ClauseHeap.
inline constexpr size_t kMostSortedClauses = 128;

}  // namespace qe
