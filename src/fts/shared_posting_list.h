// SharedPostingList: one posting list of the lexical map, its storage
// shared with the map's copies.
//
// Postings live in flat leaves of up to kLeaf postings: one block of u32
// words holding a small header (count, slots, position room), the rows, the
// tfs, the end offsets of their positions and then every position, so
// making a leaf private is one contiguous copy and no per-posting
// allocation. Leaves hang in a counted
// tree of three levels (a list of upper nodes, each of up to kUpper mid
// nodes of up to kMid leaves); every node keeps the running posting counts
// of its children, so posting i is found by a descent that compares counts.
// The last leaf is held by the list itself (the tail). Appending writes
// into the tail in place while this list alone holds it and it has room
// (room doubles when it runs out, so a run of appends copies a tail a few
// times per leaf), else rebuilds only the tail; once full, the tail goes to
// the tree's end. Putting a
// posting in, or taking one out, before the tail rebuilds only its leaf
// (split in two when it overflows, dropped or merged with a neighbour when
// it runs low) and the two nodes on its path, so the change costs what a
// leaf costs, not what the list holds. A copy of the list shares the tree
// and the tail; a change copies the nodes on its path while another copy
// still shares them.
//
// Nodes held only by this copy are changed in place, which is safe because
// no one else can reach them. The counts that decide it are plain integers
// (see PlainShared): copies of one list, and changes and destruction of
// them, must not run at once on two threads; reading needs nothing.
//
// A list also keeps its encoded stream once a region build has made it
// (readers of an installed map fill it, first one wins); every change drops
// it and a copy starts without it, so a stream kept is always the stream of
// the postings the list holds.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "fts/posting_list.h"
#include "sys/bytes.h"
#include "sys/plain_shared.h"

namespace qe {

// A list's stream in a lexical region and what the region's span of it
// records, as a region build made them.
struct EncodedPostingList {
  Bytes stream;
  uint32_t block_count = 0;
  uint32_t posting_count = 0;
  uint32_t doc_stream_length = 0;
  uint32_t max_tf = 0;
  uint16_t min_field_length = 0;
};

class SharedPostingList {
 public:
  static constexpr size_t kLeaf = 32;
  static constexpr size_t kMid = 32;
  static constexpr size_t kUpper = 32;

  SharedPostingList() = default;
  // A copy shares the postings, not the encoded stream.
  SharedPostingList(const SharedPostingList& other) : top_(other.top_), tail_(other.tail_), size_(other.size_) {}
  SharedPostingList& operator=(const SharedPostingList& other) {
    if (this != &other) {
      drop_encoded();
      top_ = other.top_;
      tail_ = other.tail_;
      size_ = other.size_;
    }
    return *this;
  }
  // The last holder alone reaches the list: a plain load serves, where a
  // change's exchange would be a locked instruction per list freed.
  ~SharedPostingList() { delete encoded_.load(std::memory_order_acquire); }

  // The encoded stream kept with the list, null when none is.
  const EncodedPostingList* encoded() const { return encoded_.load(std::memory_order_acquire); }
  // Keeps `made` unless another reader kept one first; returns the one kept.
  const EncodedPostingList* keep_encoded(std::unique_ptr<EncodedPostingList> made) const;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  uint32_t row(size_t i) const;
  uint32_t tf(size_t i) const;
  std::span<const uint32_t> positions(size_t i) const;
  LexicalPosting posting(size_t i) const;
  // The index of the first posting whose row is `row` or more, size() for
  // none (rows ascending, as the lexical map keeps them): one descent that
  // compares each node's last row, not a search that descends per probe.
  size_t lower_bound_row(uint32_t row) const;

  // A posting read in place: a leaf's, a LexicalPosting's or a writer's.
  struct PostingView {
    uint32_t row = 0;
    uint32_t tf = 0;
    std::span<const uint32_t> positions;
  };

  void push_back(const LexicalPosting& posting);
  void append(std::span<const LexicalPosting> postings);
  void append(std::span<const PostingView> postings);
  void pop_back();
  // Keeps the first n postings (n <= size()).
  void truncate(size_t n);
  // Puts `posting` at index `at` (<= size()) or takes the posting at `at`
  // out; both rebuild one leaf and its path.
  void insert(size_t at, const LexicalPosting& posting);
  void erase(size_t at);

  PostingList to_vector() const;

  // Cache hints for a coming copy and append, in two steps each of which
  // reads only what the one before asked for: the reference counts a copy
  // increments (and freeing the list decrements), then the words of the
  // last leaf an append rebuilds.
  void prefetch_counts() const;
  void prefetch_tail() const;

  // Calls f(row, tf, positions) for every posting in order.
  template <class F>
  void for_each(F&& f) const {
    auto leaf_postings = [&](const uint32_t* leaf) {
      for (size_t k = 0; k < leaf[0]; ++k) f(leaf_row(leaf, k), leaf_tf(leaf, k), leaf_positions(leaf, k));
    };
    for (const auto& upper : uppers())
      for (size_t m = 0; m < upper->count; ++m) {
        const Mid& mid = *upper->children[m];
        for (size_t l = 0; l < mid.count; ++l) leaf_postings(mid.children[l].get());
      }
    if (tail_) leaf_postings(tail_.get());
  }

 private:
  using Leaf = PlainShared<uint32_t[]>;
  // A node of up to N children with their running posting counts:
  // ends[c] is the postings of children 0..c.
  template <class Child, size_t N>
  struct Counted {
    static constexpr size_t kWidth = N;
    std::array<Child, N> children;
    std::array<uint32_t, N> ends{};
    uint32_t count = 0;
    uint32_t size() const { return count == 0 ? 0 : ends[count - 1]; }
  };
  using Mid = Counted<Leaf, kMid>;
  using Upper = Counted<PlainShared<Mid>, kUpper>;

  // Where posting i of the tree lies: upper u, its mid m, that mid's leaf l,
  // posting k of the leaf.
  struct Path {
    size_t u = 0, m = 0, l = 0, k = 0;
  };

  // A leaf's header: [0] postings held, [1] slots for them (rows and tfs
  // start at fixed offsets from it), [2] room for positions.
  static uint32_t leaf_row(const uint32_t* leaf, size_t k) { return leaf[3 + k]; }
  static uint32_t leaf_tf(const uint32_t* leaf, size_t k) { return leaf[3 + leaf[1] + k]; }
  static std::span<const uint32_t> leaf_positions(const uint32_t* leaf, size_t k);
  static Leaf new_leaf(size_t n, size_t w, uint64_t c);
  static Leaf leaf_prefix(const uint32_t* leaf, size_t m, size_t w, uint64_t c);
  // Appends postings that fit the tail's free slots (see append).
  template <class Posting>
  void grow_tail(std::span<const Posting> more);
  template <class Posting>
  void append_postings(std::span<const Posting> postings);
  // At most the postings of two leaves and one more, on the stack.
  struct PostingViews {
    std::array<PostingView, 2 * kLeaf + 1> items;
    size_t count = 0;
    std::span<const PostingView> span() const { return {items.data(), count}; }
    void push(const PostingView& v) { items[count++] = v; }
    void insert(size_t at, const PostingView& v);
    void erase(size_t at);
  };
  static void append_leaf_views(const uint32_t* leaf, PostingViews& out);
  static Leaf leaf_of_views(std::span<const PostingView> postings);

  size_t tree_size() const { return size_ - (tail_ ? tail_[0] : 0); }
  Path locate(size_t i) const;
  // The leaf holding posting i and the posting's index in it.
  std::pair<const uint32_t*, size_t> leaf_of(size_t i) const;
  void push_leaf(Leaf leaf);
  Leaf pop_leaf();
  // Replaces leaves [p.l, p.l + replaced) of the path's mid by `with`
  // (at most two), splitting or dropping the nodes above as they overflow
  // or empty.
  void splice_leaves(const Path& p, size_t replaced, std::span<Leaf> with);
  // Rebuilds the leaf at `p` from `postings` (in place of `replaced` leaves
  // from p.l): one leaf, two when they do not fit in one, none for none.
  void rebuild_leaves(const Path& p, size_t replaced, std::span<const PostingView> postings);
  // The tail's part of insert and erase: the tail is rebuilt.
  void change_tail(size_t at, const LexicalPosting* inserted, bool erase_at);

  void drop_encoded() { delete encoded_.exchange(nullptr, std::memory_order_acq_rel); }

  // The upper nodes, in a vector shared with the list's copies: copying a
  // list (which every write does for each list it changes) then counts one
  // holder more instead of allocating and copying a vector; a change to the
  // tree copies it first while it is shared. Null for no tree.
  using Uppers = std::vector<PlainShared<Upper>>;
  std::span<const PlainShared<Upper>> uppers() const {
    if (!top_) return {};
    return *top_;
  }
  // The vector, made or copied so that this list alone holds it.
  Uppers& own_uppers();
  PlainShared<Uppers> top_;
  Leaf tail_;  // the last leaf; null when the list is empty
  size_t size_ = 0;
  mutable std::atomic<EncodedPostingList*> encoded_{nullptr};
};

}  // namespace qe
