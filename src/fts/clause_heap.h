// The structured executor's clause positions: (document, clause index)
// entries taken out smallest first and read in ascending order from the
// smallest, with the number of distinct documents among them.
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
  ClausePosition top() const { return ascending(0); }
  void pop() {
    if (head_ == front_.size()) fill(0);
    if (front_.size() - head_ >= 2) changes_ -= doc(front_[head_]) != doc(front_[head_ + 1]);
    if (++head_ == front_.size()) {
      front_.clear();
      head_ = 0;
      changes_ = 0;
    }
  }
  void reserve(size_t n) { rest_.reserve(n); }
  void push(ClausePosition e) {
    const uint64_t k = key(e);
    if (rest_.empty() && (head_ == front_.size() || k > front_.back()))
      append_front(k);  // the common case of a clause moving past all others
    else
      place(k);
  }
  // Puts back the entries of `batch` (emptied).
  void push_all(std::vector<ClausePosition>& batch) {
    for (const ClausePosition& e : batch) push(e);
    batch.clear();
  }
  // The i-th smallest entry (i < size()).
  ClausePosition ascending(size_t i) const {
    if (front_.size() - head_ <= i) fill(i);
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
  // Reads only move keys from the heap to the sorted part.
  mutable std::vector<uint64_t> front_;  // ascending from head_
  mutable size_t head_ = 0;
  mutable size_t changes_ = 0;  // neighbouring sorted entries with different documents
  mutable std::vector<uint64_t> rest_;  // a min-heap, every key above front_'s
  mutable DocumentCounts rest_documents_;  // entries per document in rest_
};

}  // namespace qe
