// PersistentVector: a sequence whose copies share storage.
//
// Elements live in leaves of kLeaf, leaves in nodes of kMid, those in nodes
// of kUpper; a copy shares every node and leaf and copies only the top table
// (one pointer per kLeaf x kMid x kUpper elements). Changing an element, or
// appending, first copies the node and leaf on its path when another copy
// still shares them. So a writer that copies a large installed structure and
// changes a few elements pays for those elements' leaves, not for the whole
// sequence, and the installed structure never changes.
//
// Leaves and nodes are fixed arrays, one allocation each, and every leaf and
// node but the last is full, so element i is found by division; the slots
// past the end of the last leaf hold T{}. They come from a recycling
// allocator: a write's path copies, and the paths they replace, are nodes of
// a few fixed sizes made and freed at the same rate.
//
// Sharing is decided by reference counts: a node held only by this copy is
// changed in place, which is safe because no one else can reach it. The
// counts are plain integers (see PlainShared): copies of one vector, and
// changes and destruction of them, must not run at once on two threads;
// reading needs nothing.
//
// A copy going away frees the nodes only it holds; it asks the cache for the
// reference counts of a node's children before dropping any of them, so the
// misses of a level overlap instead of queueing behind the frees one by one.
//
// Elements that can be lent (PlainShared pointers, or records of them) sit
// in leaves that lend them to their copies (see LendingLeaf): copying such a
// leaf leaves the elements' counts alone.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "sys/plain_shared.h"
#include "sys/prefetch.h"

namespace qe {

// An element a leaf may lend: lend() is the element holding no count of its
// own, claim() takes a count for such an element, forget() drops it without
// giving one back (see PlainShared).
template <class T>
concept Lendable = requires(const T& held, T& element) {
  { held.lend() } -> std::same_as<T>;
  element.claim();
  element.forget();
};

// A leaf of N lendable elements. Its copy borrows every element from it
// (the copy's base) instead of counting each once more, which would touch
// every element's count, scattered over the heap. A leaf lends to one copy
// at a time (its heir); while it does, it is shared and never changed, and
// a second copy counts its elements as usual. When a leaf goes, the counts
// its heir borrowed pass to the heir, and what the leaf itself borrowed the
// heir borrows from the leaf's own base from then on: a leaf lives exactly
// as long as its holders, whatever order copies go in. Writing an element
// of a leaf only one holder reaches claims it first.
//
// The links between leaves change only where counts change, so the same
// rule covers them: never on two threads at once; reading needs nothing.
template <class T, size_t N>
class LendingLeaf {
  static_assert(N <= 32);

 public:
  LendingLeaf() = default;
  LendingLeaf(const LendingLeaf& from) {
    if (from.heir_ != nullptr) {
      items_ = from.items_;
      return;
    }
    for (size_t k = 0; k < N; ++k) items_[k] = from.items_[k].lend();
    borrowed_ = kAll;
    base_ = &from;
    from.heir_ = this;
  }
  LendingLeaf& operator=(const LendingLeaf&) = delete;
  ~LendingLeaf() {
    if (heir_ != nullptr) {
      // What the heir borrowed and this leaf counted: the count passes on.
      const uint32_t passed = heir_->borrowed_ & ~borrowed_;
      for (size_t k = 0; k < N; ++k)
        if (passed >> k & 1) items_[k].forget();
      heir_->borrowed_ &= ~passed;
      heir_->base_ = base_;
      if (base_ != nullptr) base_->heir_ = heir_;
      heir_->drop_empty_base();
    } else if (base_ != nullptr) {
      base_->heir_ = nullptr;
    }
    for (size_t k = 0; k < N; ++k)
      if (borrowed_ >> k & 1) items_[k].forget();
  }

  // True while a copy borrows from this leaf.
  bool lends() const { return heir_ != nullptr; }

  const T& operator[](size_t k) const { return items_[k]; }
  // Only for a leaf one holder reaches that lends nothing.
  T& operator[](size_t k) {
    if (borrowed_ >> k & 1) {
      items_[k].claim();
      borrowed_ &= ~(uint32_t{1} << k);
      drop_empty_base();
    }
    return items_[k];
  }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + N; }

  // Calls f(element) for every element whose count going with this leaf
  // drops: neither borrowed by it nor passed to its heir.
  template <class F>
  void for_each_released(F&& f) const {
    const uint32_t kept = borrowed_ | (heir_ != nullptr ? heir_->borrowed_ : 0);
    for (size_t k = 0; k < N; ++k)
      if (!(kept >> k & 1)) f(items_[k]);
  }

 private:
  static constexpr uint32_t kAll = N == 32 ? ~uint32_t{0} : (uint32_t{1} << N) - 1;

  // A leaf that borrows nothing lets its base lend again.
  void drop_empty_base() {
    if (borrowed_ != 0 || base_ == nullptr) return;
    base_->heir_ = nullptr;
    base_ = nullptr;
  }

  std::array<T, N> items_{};
  const LendingLeaf* base_ = nullptr;  // lends the borrowed elements
  mutable LendingLeaf* heir_ = nullptr;  // borrows from this leaf
  uint32_t borrowed_ = 0;  // bit k: items_[k] holds no count
};

template <class T, size_t kLeaf, size_t kMid, size_t kUpper>
class PersistentVector {
 public:
  static constexpr size_t kMidSpan = kLeaf * kMid;
  static constexpr size_t kUpperSpan = kMidSpan * kUpper;

  PersistentVector() = default;
  PersistentVector(const PersistentVector&) = default;
  PersistentVector(PersistentVector&&) = default;
  PersistentVector& operator=(const PersistentVector&) = default;
  PersistentVector& operator=(PersistentVector&&) = default;
  ~PersistentVector() { release(); }
  // Exchanges contents; no count changes.
  friend void swap(PersistentVector& a, PersistentVector& b) noexcept {
    a.top_.swap(b.top_);
    std::swap(a.size_, b.size_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const T& operator[](size_t i) const {
    const Upper& upper = *top_[i / kUpperSpan];
    const Mid& mid = *upper[(i / kMidSpan) % kUpper];
    // Through a const leaf: the mutable element access of a lending leaf
    // claims a borrowed element, a write that readers on other threads
    // must never make.
    const Leaf& leaf = *mid[(i / kLeaf) % kMid];
    return leaf[i % kLeaf];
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
    const size_t i = size_;
    if (i % kUpperSpan == 0) top_.push_back(PlainShared<Upper>::make());
    Upper& upper = own(top_.back());
    PlainShared<Mid>& mid = upper[(i / kMidSpan) % kUpper];
    if (i % kMidSpan == 0) mid = PlainShared<Mid>::make();
    PlainShared<Leaf>& leaf = own(mid)[(i / kLeaf) % kMid];
    if (i % kLeaf == 0) leaf = PlainShared<Leaf>::make();
    own(leaf)[i % kLeaf] = std::move(value);
    ++size_;
  }

  void pop_back() {
    const size_t i = size_ - 1;
    Upper& upper = own(top_.back());
    PlainShared<Mid>& mid = upper[(i / kMidSpan) % kUpper];
    PlainShared<Leaf>& leaf = own(mid)[(i / kLeaf) % kMid];
    own(leaf)[i % kLeaf] = T{};
    --size_;
    if (i % kLeaf == 0) leaf.reset();
    if (i % kMidSpan == 0) mid.reset();
    if (i % kUpperSpan == 0) top_.pop_back();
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
    for (size_t i = 0; i < size_; i += kLeaf) {
      const Leaf& leaf = *leaf_of(i);
      const size_t n = std::min(kLeaf, size_ - i);
      for (size_t k = 0; k < n; ++k) f(leaf[k]);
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
        prefetch_read_range(node[live], sizeof(Upper));
        ++live;
      }
      for (size_t k = 0; k < live; ++k) {
        const Upper& upper = *static_cast<const Upper*>(node[k]);
        for (const auto& child : upper) prefetch_shared_count(child);
        node[k] = upper[(at[k] / kMidSpan) % kUpper].get();
        prefetch_read_range(node[k], sizeof(Mid));
      }
      for (size_t k = 0; k < live; ++k) {
        const Mid& mid = *static_cast<const Mid*>(node[k]);
        for (const auto& child : mid) prefetch_shared_count(child);
        node[k] = mid[(at[k] / kLeaf) % kMid].get();
        prefetch_read_range(node[k], sizeof(Leaf));
      }
      for (size_t k = 0; k < live; ++k) {
        const Leaf& leaf = *static_cast<const Leaf*>(node[k]);
        const size_t first = at[k] - at[k] % kLeaf;
        const size_t n = std::min(kLeaf, size_ - first);
        for (size_t e = 0; e < n; ++e) touch(leaf[e]);
      }
    }
  }

  // Drops every element (this copy becomes empty), freeing the nodes only
  // this copy holds a level at a time: the children's counts are asked for
  // first, then dropped. Before a leaf only this copy holds goes, each of
  // `hints` runs over its elements in turn (those whose counts the leaf
  // gives back: all but lent ones), each pass free to read what the pass
  // before asked the cache for (what the elements free).
  template <class... Hints>
  void release(const Hints&... hints) {
    for (const auto& upper : top_) prefetch_shared_count(upper);
    for (PlainShared<Upper>& upper : top_) {
      if (upper.use_count() == 1) {
        for (const auto& mid : *upper) prefetch_shared_count(mid);
        for (PlainShared<Mid>& mid : *upper) {
          if (mid.use_count() == 1) {
            for (const auto& leaf : *mid) prefetch_shared_count(leaf);
            for (PlainShared<Leaf>& leaf : *mid) {
              if (leaf.use_count() == 1) (for_each_released(*leaf, hints), ...);
              leaf.reset();
            }
          }
          mid.reset();
        }
      }
      upper.reset();
    }
    top_.clear();
    size_ = 0;
  }

  // True when both copies share the leaf holding element i.
  bool shares_leaf_with(const PersistentVector& other, size_t i) const {
    return i < size_ && i < other.size_ && leaf_of(i) == other.leaf_of(i);
  }

 private:
  using Leaf = std::conditional_t<Lendable<T>, LendingLeaf<T, kLeaf>, std::array<T, kLeaf>>;
  using Mid = std::array<PlainShared<Leaf>, kMid>;
  using Upper = std::array<PlainShared<Mid>, kUpper>;

  const Leaf* leaf_of(size_t i) const {
    return (*(*top_[i / kUpperSpan])[(i / kMidSpan) % kUpper])[(i / kLeaf) % kMid].get();
  }

  // Calls f(element) for the elements whose counts go with the leaf.
  template <class F>
  static void for_each_released(const Leaf& leaf, const F& f) {
    if constexpr (Lendable<T>) {
      leaf.for_each_released(f);
    } else {
      std::for_each(leaf.begin(), leaf.end(), f);
    }
  }

  template <class P>
  static bool lends(const P& node) {
    if constexpr (requires { node.lends(); }) {
      return node.lends();
    } else {
      return false;
    }
  }

  template <class P>
  static P& own(PlainShared<P>& p) {
    if (p.use_count() > 1 || lends(*p)) p = PlainShared<P>::make(*p);
    return *p;
  }

  std::vector<PlainShared<Upper>> top_;
  size_t size_ = 0;
};

}  // namespace qe
