// PersistentVector: a sequence whose copies share storage.
//
// Elements live in leaves of kLeaf, leaves in nodes of kMid, those in nodes
// of kUpper; a copy shares every node and leaf and copies only the top table
// (one pointer per kLeaf x kMid x kUpper elements). Changing an element, or appending, first copies
// the node and leaf on its path when another copy still shares them. So a
// writer that copies a large installed structure and changes a few elements
// pays for those elements' leaves, not for the whole sequence, and the
// installed structure never changes.
//
// Every leaf and node but the last is full, so element i is found by
// division.
// Sharing is decided by reference counts: a node held only by this copy is
// changed in place, which is safe because no one else can reach it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "sys/prefetch.h"

namespace qe {

template <class T, size_t kLeaf, size_t kMid, size_t kUpper>
class PersistentVector {
 public:
  static constexpr size_t kMidSpan = kLeaf * kMid;
  static constexpr size_t kUpperSpan = kMidSpan * kUpper;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const T& operator[](size_t i) const {
    const Upper& upper = *top_[i / kUpperSpan];
    const Mid& mid = *upper[(i / kMidSpan) % kUpper];
    return (*mid[(i / kLeaf) % kMid])[i % kLeaf];
  }
  const T& back() const { return (*this)[size_ - 1]; }

  // The element, made private to this copy first.
  T& mutable_at(size_t i) {
    Upper& upper = own(top_[i / kUpperSpan]);
    Mid& mid = own(upper[(i / kMidSpan) % kUpper]);
    Leaf& leaf = own(mid[(i / kLeaf) % kMid]);
    return leaf[i % kLeaf];
  }

  void push_back(T value) {
    if (size_ % kUpperSpan == 0) top_.push_back(std::make_shared<Upper>());
    Upper& upper = own(top_.back());
    if (size_ % kMidSpan == 0) upper.push_back(std::make_shared<Mid>());
    Mid& mid = own(upper.back());
    if (size_ % kLeaf == 0) mid.push_back(std::make_shared<Leaf>());
    own(mid.back()).push_back(std::move(value));
    ++size_;
  }

  void pop_back() {
    Upper& upper = own(top_.back());
    Mid& mid = own(upper.back());
    own(mid.back()).pop_back();
    --size_;
    if (size_ % kLeaf == 0) mid.pop_back();
    if (size_ % kMidSpan == 0) upper.pop_back();
    if (size_ % kUpperSpan == 0) top_.pop_back();
  }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size_);
    for_each([&](const T& v) { out.push_back(v); });
    return out;
  }

  void assign(std::vector<T> values) {
    top_.clear();
    size_ = 0;
    for (T& v : values) push_back(std::move(v));
  }

  // Calls f(element) for every element in order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& upper : top_) {
      for (const auto& mid : *upper) {
        for (const auto& leaf : *mid) {
          for (const T& v : *leaf) f(v);
        }
      }
    }
  }

  // Asks the cache for what changing elements `indices` will touch: the
  // nodes on their paths and the reference counts of every child those
  // nodes hold (copying a node increments them all). It goes one level at
  // a time across all the indices, so their misses overlap instead of
  // queueing one behind another. `touch(element)` is called for every
  // element of the leaves reached. Indices past the end are skipped.
  template <class Touch>
  void prefetch_paths(std::span<const size_t> indices, Touch&& touch) const {
    constexpr size_t kBatch = 16;
    for (size_t from = 0; from < indices.size(); from += kBatch) {
      const size_t n = std::min(kBatch, indices.size() - from);
      size_t at[kBatch];
      const void* node[kBatch];
      size_t live = 0;
      for (size_t k = 0; k < n; ++k) {
        const size_t i = indices[from + k];
        if (i >= size_) continue;
        at[live] = i;
        node[live] = top_[i / kUpperSpan].get();
        prefetch_write(node[live]);
        ++live;
      }
      for (size_t k = 0; k < live; ++k) {
        const Upper& upper = *static_cast<const Upper*>(node[k]);
        prefetch_read_range(upper.data(), upper.size() * sizeof(upper[0]));
      }
      for (size_t k = 0; k < live; ++k) {
        const Upper& upper = *static_cast<const Upper*>(node[k]);
        for (const auto& child : upper) prefetch_shared_count(child);
        node[k] = upper[(at[k] / kMidSpan) % kUpper].get();
      }
      for (size_t k = 0; k < live; ++k) {
        const Mid& mid = *static_cast<const Mid*>(node[k]);
        prefetch_read_range(mid.data(), mid.size() * sizeof(mid[0]));
      }
      for (size_t k = 0; k < live; ++k) {
        const Mid& mid = *static_cast<const Mid*>(node[k]);
        for (const auto& child : mid) prefetch_shared_count(child);
        node[k] = mid[(at[k] / kLeaf) % kMid].get();
      }
      for (size_t k = 0; k < live; ++k) {
        const Leaf& leaf = *static_cast<const Leaf*>(node[k]);
        prefetch_read_range(leaf.data(), leaf.size() * sizeof(T));
      }
      for (size_t k = 0; k < live; ++k) {
        for (const T& v : *static_cast<const Leaf*>(node[k])) touch(v);
      }
    }
  }

  // True when both copies share the leaf holding element i.
  bool shares_leaf_with(const PersistentVector& other, size_t i) const {
    return i < size_ && i < other.size_ && leaf_of(i) == other.leaf_of(i);
  }

 private:
  using Leaf = std::vector<T>;
  using Mid = std::vector<std::shared_ptr<Leaf>>;
  using Upper = std::vector<std::shared_ptr<Mid>>;

  const Leaf* leaf_of(size_t i) const {
    return (*(*top_[i / kUpperSpan])[(i / kMidSpan) % kUpper])[(i / kLeaf) % kMid].get();
  }

  template <class P>
  static P& own(std::shared_ptr<P>& p) {
    if (p.use_count() > 1) p = std::make_shared<P>(*p);
    return *p;
  }

  std::vector<std::shared_ptr<Upper>> top_;
  size_t size_ = 0;
};

}  // namespace qe
