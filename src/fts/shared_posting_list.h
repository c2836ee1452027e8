// SharedPostingList: one posting list of the lexical map, its storage
// shared with the map's copies.
//
// Postings live in flat leaves of up to kLeaf postings: one block of u32
// words holding the count, the rows, the tfs, the end offsets of their
// positions and then every position, so making a leaf private is one
// contiguous copy and no per-posting allocation. Full leaves hang in a
// fixed three-level tree (every leaf but the last full, so posting i is found
// by division); the last, partly filled leaf is held by the list itself. A
// copy of the list shares the tree and that last leaf; appending rebuilds
// only the last leaf, and once every kLeaf postings hands it to the tree,
// copying the two nodes on its path when another copy still shares them.
//
// Nodes held only by this copy are changed in place, which is safe because
// no one else can reach them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fts/posting_list.h"

namespace qe {

class SharedPostingList {
 public:
  static constexpr size_t kLeaf = 32;
  static constexpr size_t kMid = 32;
  static constexpr size_t kUpper = 32;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  uint32_t row(size_t i) const;
  uint32_t tf(size_t i) const;
  std::span<const uint32_t> positions(size_t i) const;
  LexicalPosting posting(size_t i) const;

  void push_back(const LexicalPosting& posting);
  void append(std::span<const LexicalPosting> postings);
  void pop_back();
  // Keeps the first n postings (n <= size()).
  void truncate(size_t n);
  // Puts `posting` at index `at` (<= size()) or takes the posting at `at`
  // out; both move only the postings after `at`, so a change near the end
  // of a long list stays cheap.
  void insert(size_t at, const LexicalPosting& posting);
  void erase(size_t at);

  PostingList to_vector() const;

  // Cache hints for a coming copy and append, in two steps each of which
  // reads only what the one before asked for: the reference counts a copy
  // increments, then the words of the last leaf an append rebuilds.
  void prefetch_counts() const;
  void prefetch_tail() const;

  // Calls f(row, tf, positions) for every posting in order.
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < size_; i += kLeaf) {
      const uint32_t* leaf = leaf_of(i);
      const size_t n = leaf[0];
      for (size_t k = 0; k < n; ++k) f(leaf_row(leaf, k), leaf_tf(leaf, k), leaf_positions(leaf, k));
    }
  }

 private:
  using Leaf = std::shared_ptr<uint32_t[]>;
  struct Mid {
    std::array<Leaf, kMid> leaves;
  };
  struct Upper {
    std::array<std::shared_ptr<Mid>, kUpper> mids;
  };
  static constexpr size_t kMidSpan = kLeaf * kMid;
  static constexpr size_t kUpperSpan = kMidSpan * kUpper;

  static uint32_t leaf_row(const uint32_t* leaf, size_t k) { return leaf[1 + k]; }
  static uint32_t leaf_tf(const uint32_t* leaf, size_t k) { return leaf[1 + leaf[0] + k]; }
  static std::span<const uint32_t> leaf_positions(const uint32_t* leaf, size_t k);
  static Leaf leaf_with(const uint32_t* leaf, std::span<const LexicalPosting> more);
  static Leaf leaf_prefix(const uint32_t* leaf, size_t m);

  size_t tree_size() const { return size_ - (tail_ ? tail_[0] : 0); }
  const uint32_t* leaf_of(size_t i) const;
  void push_leaf(Leaf leaf);
  Leaf pop_leaf();

  std::vector<std::shared_ptr<Upper>> top_;
  Leaf tail_;  // the last leaf while it is not full; null when empty
  size_t size_ = 0;
};

}  // namespace qe
