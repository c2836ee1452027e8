#include "fts/shared_posting_list.h"

#include <algorithm>
#include <cstring>

#include "sys/prefetch.h"

namespace qe {

namespace {

// A leaf's words: [count n][n rows][n tfs][n u64 position ends, two words
// each][every position].
constexpr size_t kHeaderWords = 1;

size_t ends_at(size_t n) { return kHeaderWords + 2 * n; }
size_t positions_at(size_t n) { return kHeaderWords + 4 * n; }

uint64_t load_end(const uint32_t* leaf, size_t k) {
  uint64_t end;
  std::memcpy(&end, leaf + ends_at(leaf[0]) + 2 * k, sizeof end);
  return end;
}

void store_end(uint32_t* leaf, size_t n, size_t k, uint64_t end) {
  std::memcpy(leaf + ends_at(n) + 2 * k, &end, sizeof end);
}

uint64_t total_positions(const uint32_t* leaf) { return leaf[0] == 0 ? 0 : load_end(leaf, leaf[0] - 1); }

template <class P>
P& own(std::shared_ptr<P>& node) {
  if (node.use_count() > 1) node = std::make_shared<P>(*node);
  return *node;
}

}  // namespace

std::span<const uint32_t> SharedPostingList::leaf_positions(const uint32_t* leaf, size_t k) {
  const uint64_t begin = k == 0 ? 0 : load_end(leaf, k - 1);
  const uint64_t end = load_end(leaf, k);
  return {leaf + positions_at(leaf[0]) + begin, static_cast<size_t>(end - begin)};
}

// The leaf's postings followed by `more`, in a new block.
SharedPostingList::Leaf SharedPostingList::leaf_with(const uint32_t* leaf, std::span<const LexicalPosting> more) {
  const size_t n = leaf ? leaf[0] : 0;
  const uint64_t held = leaf ? total_positions(leaf) : 0;
  const size_t m = n + more.size();
  uint64_t added = 0;
  for (const LexicalPosting& p : more) added += p.positions.size();
  Leaf out = std::make_shared_for_overwrite<uint32_t[]>(positions_at(m) + held + added);
  uint32_t* w = out.get();
  w[0] = static_cast<uint32_t>(m);
  if (n) {
    std::memcpy(w + kHeaderWords, leaf + kHeaderWords, n * sizeof(uint32_t));
    std::memcpy(w + kHeaderWords + m, leaf + kHeaderWords + n, n * sizeof(uint32_t));
    std::memcpy(w + ends_at(m), leaf + ends_at(n), 2 * n * sizeof(uint32_t));
    std::memcpy(w + positions_at(m), leaf + positions_at(n), held * sizeof(uint32_t));
  }
  uint64_t end = held;
  for (size_t k = n; k < m; ++k) {
    const LexicalPosting& p = more[k - n];
    w[kHeaderWords + k] = p.row;
    w[kHeaderWords + m + k] = p.tf;
    if (!p.positions.empty())
      std::memcpy(w + positions_at(m) + end, p.positions.data(), p.positions.size() * sizeof(uint32_t));
    end += p.positions.size();
    store_end(w, m, k, end);
  }
  return out;
}

// The leaf's first `m` postings in a new block; null for none.
SharedPostingList::Leaf SharedPostingList::leaf_prefix(const uint32_t* leaf, size_t m) {
  const size_t n = leaf[0];
  if (m == 0) return nullptr;
  const uint64_t kept = load_end(leaf, m - 1);
  Leaf out = std::make_shared_for_overwrite<uint32_t[]>(positions_at(m) + kept);
  uint32_t* w = out.get();
  w[0] = static_cast<uint32_t>(m);
  std::memcpy(w + kHeaderWords, leaf + kHeaderWords, m * sizeof(uint32_t));
  std::memcpy(w + kHeaderWords + m, leaf + kHeaderWords + n, m * sizeof(uint32_t));
  std::memcpy(w + ends_at(m), leaf + ends_at(n), 2 * m * sizeof(uint32_t));
  std::memcpy(w + positions_at(m), leaf + positions_at(n), kept * sizeof(uint32_t));
  return out;
}

const uint32_t* SharedPostingList::leaf_of(size_t i) const {
  if (i >= tree_size()) return tail_.get();
  const Upper& upper = *top_[i / kUpperSpan];
  return upper.mids[(i / kMidSpan) % kUpper]->leaves[(i / kLeaf) % kMid].get();
}

uint32_t SharedPostingList::row(size_t i) const { return leaf_row(leaf_of(i), i % kLeaf); }
uint32_t SharedPostingList::tf(size_t i) const { return leaf_tf(leaf_of(i), i % kLeaf); }
std::span<const uint32_t> SharedPostingList::positions(size_t i) const {
  return leaf_positions(leaf_of(i), i % kLeaf);
}

LexicalPosting SharedPostingList::posting(size_t i) const {
  const uint32_t* leaf = leaf_of(i);
  const std::span<const uint32_t> p = leaf_positions(leaf, i % kLeaf);
  return LexicalPosting{std::vector<uint32_t>(p.begin(), p.end()), leaf_row(leaf, i % kLeaf), leaf_tf(leaf, i % kLeaf)};
}

// Hangs a full leaf after the tree's last one (the tail is not in the tree).
void SharedPostingList::push_leaf(Leaf leaf) {
  const size_t t = tree_size();
  if (t % kUpperSpan == 0) top_.push_back(std::make_shared<Upper>());
  Upper& upper = own(top_.back());
  std::shared_ptr<Mid>& mid = upper.mids[(t / kMidSpan) % kUpper];
  if (t % kMidSpan == 0) mid = std::make_shared<Mid>();
  own(mid).leaves[(t / kLeaf) % kMid] = std::move(leaf);
}

// Takes the tree's last leaf out (the tail must be empty).
SharedPostingList::Leaf SharedPostingList::pop_leaf() {
  const size_t t = size_ - kLeaf;  // first index of the last leaf
  Upper& upper = own(top_.back());
  std::shared_ptr<Mid>& mid = upper.mids[(t / kMidSpan) % kUpper];
  Leaf leaf = std::move(own(mid).leaves[(t / kLeaf) % kMid]);
  if (t % kMidSpan == 0) mid.reset();
  if (t % kUpperSpan == 0) top_.pop_back();
  return leaf;
}

void SharedPostingList::append(std::span<const LexicalPosting> postings) {
  while (!postings.empty()) {
    if (tail_ && tail_[0] == kLeaf) {
      Leaf full = std::move(tail_);
      size_ -= kLeaf;
      push_leaf(std::move(full));
      size_ += kLeaf;
    }
    const size_t take = std::min(postings.size(), kLeaf - (tail_ ? tail_[0] : 0));
    tail_ = leaf_with(tail_.get(), postings.first(take));
    size_ += take;
    postings = postings.subspan(take);
  }
}

void SharedPostingList::push_back(const LexicalPosting& posting) { append({&posting, 1}); }

void SharedPostingList::truncate(size_t n) {
  while (size_ > n) {
    const size_t held = tail_[0];
    if (size_ - held >= n) {
      size_ -= held;
      tail_.reset();
      if (size_ > 0) tail_ = pop_leaf();
    } else {
      tail_ = leaf_prefix(tail_.get(), held - (size_ - n));
      size_ = n;
    }
  }
}

void SharedPostingList::pop_back() { truncate(size_ - 1); }

void SharedPostingList::insert(size_t at, const LexicalPosting& posting) {
  std::vector<LexicalPosting> moved;
  moved.reserve(size_ - at + 1);
  moved.push_back(posting);
  for (size_t i = at; i < size_; ++i) moved.push_back(this->posting(i));
  truncate(at);
  append(moved);
}

void SharedPostingList::erase(size_t at) {
  std::vector<LexicalPosting> moved;
  moved.reserve(size_ - at - 1);
  for (size_t i = at + 1; i < size_; ++i) moved.push_back(this->posting(i));
  truncate(at);
  append(moved);
}

void SharedPostingList::prefetch_counts() const {
  prefetch_shared_count(tail_);
  for (const auto& upper : top_) prefetch_shared_count(upper);
}

void SharedPostingList::prefetch_tail() const {
  if (!tail_) return;
  // The count, rows, tfs and ends, and the first positions; the rest of
  // the positions are read in order, which the hardware prefetches itself.
  const uint32_t* leaf = tail_.get();
  prefetch_read_range(leaf, (positions_at(leaf[0]) + 16) * sizeof(uint32_t));
}

PostingList SharedPostingList::to_vector() const {
  PostingList out;
  out.reserve(size_);
  for_each([&](uint32_t row, uint32_t tf, std::span<const uint32_t> positions) {
    out.push_back(LexicalPosting{std::vector<uint32_t>(positions.begin(), positions.end()), row, tf});
  });
  return out;
}

}  // namespace qe
