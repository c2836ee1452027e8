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

// Writes `postings` as postings first.. of a leaf block of m, their
// positions from position word `end` on.
template <class Posting>
void write_postings(uint32_t* w, size_t m, size_t first, uint64_t end, std::span<const Posting> postings) {
  for (size_t k = first; k < first + postings.size(); ++k) {
    const Posting& p = postings[k - first];
    w[kHeaderWords + k] = p.row;
    w[kHeaderWords + m + k] = p.tf;
    if (!p.positions.empty())
      std::memcpy(w + positions_at(m) + end, p.positions.data(), p.positions.size() * sizeof(uint32_t));
    end += p.positions.size();
    store_end(w, m, k, end);
  }
}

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
  write_postings(w, m, n, held, more);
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

namespace {

uint32_t child_size(const std::shared_ptr<uint32_t[]>& leaf) { return leaf[0]; }
template <class Node>
uint32_t child_size(const std::shared_ptr<Node>& node) {
  return node->size();
}

// The first child of `node` whose running count passes i.
template <class Node>
size_t child_at(const Node& node, size_t i) {
  return static_cast<size_t>(std::upper_bound(node.ends.begin(), node.ends.begin() + node.count, i) -
                             node.ends.begin());
}

template <class Node>
void refresh_ends(Node& node, size_t from) {
  uint32_t end = from == 0 ? 0 : node.ends[from - 1];
  for (size_t c = from; c < node.count; ++c) node.ends[c] = end += child_size(node.children[c]);
}

// Replaces children [at, at + replaced) of `node` by `with` (at most one
// more than replaced). Returns the upper half as a new node when the
// children no longer fit, else null.
template <class Node, class Child>
std::shared_ptr<Node> splice_children(Node& node, size_t at, size_t replaced, std::span<Child> with) {
  constexpr size_t N = Node::kWidth;
  std::array<Child, N + 1> all;
  size_t n = 0;
  for (size_t c = 0; c < at; ++c) all[n++] = std::move(node.children[c]);
  for (Child& c : with) all[n++] = std::move(c);
  for (size_t c = at + replaced; c < node.count; ++c) all[n++] = std::move(node.children[c]);
  for (size_t c = 0; c < node.count; ++c) node.children[c] = nullptr;
  std::shared_ptr<Node> extra;
  size_t keep = n;
  if (n > N) {
    keep = n / 2;
    extra = std::make_shared<Node>();
    for (size_t c = keep; c < n; ++c) extra->children[extra->count++] = std::move(all[c]);
    refresh_ends(*extra, 0);
  }
  node.count = static_cast<uint32_t>(keep);
  for (size_t c = 0; c < keep; ++c) node.children[c] = std::move(all[c]);
  refresh_ends(node, 0);
  return extra;
}

}  // namespace

SharedPostingList::Path SharedPostingList::locate(size_t i) const {
  Path p;
  while (i >= top_[p.u]->size()) i -= top_[p.u]->size(), ++p.u;
  const Upper& upper = *top_[p.u];
  p.m = child_at(upper, i);
  if (p.m > 0) i -= upper.ends[p.m - 1];
  const Mid& mid = *upper.children[p.m];
  p.l = child_at(mid, i);
  if (p.l > 0) i -= mid.ends[p.l - 1];
  p.k = i;
  return p;
}

std::pair<const uint32_t*, size_t> SharedPostingList::leaf_of(size_t i) const {
  const size_t tree = tree_size();
  if (i >= tree) return {tail_.get(), i - tree};
  const Path p = locate(i);
  return {top_[p.u]->children[p.m]->children[p.l].get(), p.k};
}

uint32_t SharedPostingList::row(size_t i) const {
  const auto [leaf, k] = leaf_of(i);
  return leaf_row(leaf, k);
}
uint32_t SharedPostingList::tf(size_t i) const {
  const auto [leaf, k] = leaf_of(i);
  return leaf_tf(leaf, k);
}
std::span<const uint32_t> SharedPostingList::positions(size_t i) const {
  const auto [leaf, k] = leaf_of(i);
  return leaf_positions(leaf, k);
}

LexicalPosting SharedPostingList::posting(size_t i) const {
  const auto [leaf, k] = leaf_of(i);
  const std::span<const uint32_t> p = leaf_positions(leaf, k);
  return LexicalPosting{std::vector<uint32_t>(p.begin(), p.end()), leaf_row(leaf, k), leaf_tf(leaf, k)};
}

void SharedPostingList::PostingViews::insert(size_t at, const PostingView& v) {
  std::move_backward(items.begin() + static_cast<std::ptrdiff_t>(at),
                     items.begin() + static_cast<std::ptrdiff_t>(count), items.begin() + static_cast<std::ptrdiff_t>(count + 1));
  items[at] = v;
  ++count;
}

void SharedPostingList::PostingViews::erase(size_t at) {
  std::move(items.begin() + static_cast<std::ptrdiff_t>(at + 1), items.begin() + static_cast<std::ptrdiff_t>(count),
            items.begin() + static_cast<std::ptrdiff_t>(at));
  --count;
}

void SharedPostingList::append_leaf_views(const uint32_t* leaf, PostingViews& out) {
  for (size_t k = 0; k < leaf[0]; ++k) out.push({leaf_row(leaf, k), leaf_tf(leaf, k), leaf_positions(leaf, k)});
}

// The postings in a new block, read where they lie.
SharedPostingList::Leaf SharedPostingList::leaf_of_views(std::span<const PostingView> postings) {
  const size_t m = postings.size();
  uint64_t total = 0;
  for (const PostingView& p : postings) total += p.positions.size();
  Leaf out = std::make_shared_for_overwrite<uint32_t[]>(positions_at(m) + total);
  uint32_t* w = out.get();
  w[0] = static_cast<uint32_t>(m);
  write_postings(w, m, 0, 0, postings);
  return out;
}

// Hangs a leaf after the tree's last one (the tail is not in the tree).
void SharedPostingList::push_leaf(Leaf leaf) {
  const auto full = [](const Upper& u) { return u.count == kUpper && u.children[kUpper - 1]->count == kMid; };
  if (top_.empty() || full(*top_.back())) top_.push_back(std::make_shared<Upper>());
  Upper& upper = own(top_.back());
  if (upper.count == 0 || upper.children[upper.count - 1]->count == kMid)
    upper.children[upper.count++] = std::make_shared<Mid>();
  Mid& mid = own(upper.children[upper.count - 1]);
  mid.children[mid.count++] = std::move(leaf);
  refresh_ends(mid, mid.count - 1);
  refresh_ends(upper, upper.count - 1);
}

// Takes the tree's last leaf out (the tail must be empty).
SharedPostingList::Leaf SharedPostingList::pop_leaf() {
  Upper& upper = own(top_.back());
  Mid& mid = own(upper.children[upper.count - 1]);
  Leaf leaf = std::move(mid.children[--mid.count]);
  if (mid.count == 0) upper.children[--upper.count] = nullptr;
  if (upper.count == 0) {
    top_.pop_back();
  } else {
    refresh_ends(upper, upper.count - 1);
  }
  return leaf;
}

void SharedPostingList::splice_leaves(const Path& p, size_t replaced, std::span<Leaf> with) {
  Upper& upper = own(top_[p.u]);
  std::shared_ptr<Mid>& mid_ref = upper.children[p.m];
  Mid& mid = own(mid_ref);
  // One leaf for one: the nodes keep their children, only counts move.
  if (replaced == 1 && with.size() == 1) {
    mid.children[p.l] = std::move(with[0]);
    refresh_ends(mid, p.l);
    refresh_ends(upper, p.m);
    return;
  }
  std::shared_ptr<Mid> extra_mid = splice_children(mid, p.l, replaced, with);
  std::array<std::shared_ptr<Mid>, 2> mids;
  size_t n = 0;
  if (mid.count > 0) mids[n++] = std::move(mid_ref);
  if (extra_mid) mids[n++] = std::move(extra_mid);
  std::shared_ptr<Upper> extra_upper = splice_children(upper, p.m, 1, std::span(mids.data(), n));
  const auto at = top_.begin() + static_cast<std::ptrdiff_t>(p.u);
  if (extra_upper) {
    top_.insert(at + 1, std::move(extra_upper));
  } else if (upper.count == 0) {
    top_.erase(at);
  }
}

void SharedPostingList::rebuild_leaves(const Path& p, size_t replaced, std::span<const PostingView> postings) {
  std::array<Leaf, 2> made;
  size_t n = 0;
  if (postings.size() > kLeaf) {
    const size_t half = postings.size() / 2;
    made[n++] = leaf_of_views(postings.first(half));
    made[n++] = leaf_of_views(postings.subspan(half));
  } else if (!postings.empty()) {
    made[n++] = leaf_of_views(postings);
  }
  splice_leaves(p, replaced, std::span(made.data(), n));
}

void SharedPostingList::change_tail(size_t at, const LexicalPosting* inserted, bool erase_at) {
  // The old tail stays held while the views read it.
  const Leaf old = tail_;
  const size_t tree = tree_size();
  PostingViews views;
  if (old) append_leaf_views(old.get(), views);
  if (inserted) views.insert(at - tree, {inserted->row, inserted->tf, inserted->positions});
  if (erase_at) views.erase(at - tree);
  std::span<const PostingView> rest = views.span();
  size_ = tree;
  tail_.reset();
  if (rest.size() > kLeaf) {
    push_leaf(leaf_of_views(rest.first(kLeaf)));
    size_ += kLeaf;
    rest = rest.subspan(kLeaf);
  }
  if (!rest.empty()) {
    tail_ = leaf_of_views(rest);
    size_ += rest.size();
  } else if (size_ > 0) {
    tail_ = pop_leaf();
  }
}

const EncodedPostingList* SharedPostingList::keep_encoded(std::unique_ptr<EncodedPostingList> made) const {
  EncodedPostingList* expected = nullptr;
  if (encoded_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return made.release();
  return expected;
}

void SharedPostingList::append(std::span<const LexicalPosting> postings) {
  drop_encoded();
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
  drop_encoded();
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
  drop_encoded();
  if (at >= tree_size()) return change_tail(at, &posting, false);
  const Path p = locate(at);
  // The leaf stays held by its node until the rebuilt ones replace it.
  PostingViews postings;
  append_leaf_views(top_[p.u]->children[p.m]->children[p.l].get(), postings);
  postings.insert(p.k, {posting.row, posting.tf, posting.positions});
  rebuild_leaves(p, 1, postings.span());
  ++size_;
}

void SharedPostingList::erase(size_t at) {
  drop_encoded();
  if (at >= tree_size()) return change_tail(at, nullptr, true);
  Path p = locate(at);
  const Mid& mid = *top_[p.u]->children[p.m];
  PostingViews postings;
  append_leaf_views(mid.children[p.l].get(), postings);
  postings.erase(p.k);
  // A leaf that runs below a quarter joins its right neighbour in the same
  // node when both fit in one leaf, so many erasures do not leave the tree
  // full of tiny leaves.
  size_t replaced = 1;
  if (postings.count < kLeaf / 4 && p.l + 1 < mid.count && postings.count + mid.children[p.l + 1][0] <= kLeaf) {
    append_leaf_views(mid.children[p.l + 1].get(), postings);
    replaced = 2;
  }
  rebuild_leaves(p, replaced, postings.span());
  --size_;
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
