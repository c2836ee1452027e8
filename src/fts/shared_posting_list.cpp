#include "fts/shared_posting_list.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "sys/prefetch.h"

namespace qe {

namespace {

// A leaf's words: [count n][slots w][position capacity c][w rows][w tfs]
// [w u64 position ends, two words each][c positions, the first ones used].
// A leaf made whole has w = n and c = its positions; a tail being appended
// to has room to spare (see grow_tail), so an append to a tail no one else
// holds writes in place.
constexpr size_t kHeaderWords = 3;

size_t ends_at(size_t w) { return kHeaderWords + 2 * w; }
size_t positions_at(size_t w) { return kHeaderWords + 4 * w; }

uint64_t load_end(const uint32_t* leaf, size_t k) {
  uint64_t end;
  std::memcpy(&end, leaf + ends_at(leaf[1]) + 2 * k, sizeof end);
  return end;
}

void store_end(uint32_t* leaf, size_t w, size_t k, uint64_t end) {
  std::memcpy(leaf + ends_at(w) + 2 * k, &end, sizeof end);
}

uint64_t total_positions(const uint32_t* leaf) { return leaf[0] == 0 ? 0 : load_end(leaf, leaf[0] - 1); }

// Writes `postings` as postings first.. of a leaf of w slots, their
// positions from position word `end` on.
template <class Posting>
void write_postings(uint32_t* out, size_t w, size_t first, uint64_t end, std::span<const Posting> postings) {
  for (size_t k = first; k < first + postings.size(); ++k) {
    const Posting& p = postings[k - first];
    out[kHeaderWords + k] = p.row;
    out[kHeaderWords + w + k] = p.tf;
    if (!p.positions.empty())
      std::memcpy(out + positions_at(w) + end, p.positions.data(), p.positions.size() * sizeof(uint32_t));
    end += p.positions.size();
    store_end(out, w, k, end);
  }
}

template <class P>
P& own(PlainShared<P>& node) {
  if (node.use_count() > 1) node = PlainShared<P>::make(*node);
  return *node;
}

}  // namespace

std::span<const uint32_t> SharedPostingList::leaf_positions(const uint32_t* leaf, size_t k) {
  const uint64_t begin = k == 0 ? 0 : load_end(leaf, k - 1);
  const uint64_t end = load_end(leaf, k);
  return {leaf + positions_at(leaf[1]) + begin, static_cast<size_t>(end - begin)};
}

// An empty block of n postings in w slots with room for c positions.
SharedPostingList::Leaf SharedPostingList::new_leaf(size_t n, size_t w, uint64_t c) {
  Leaf out = Leaf::make_for_overwrite(positions_at(w) + c);
  out[0] = static_cast<uint32_t>(n);
  out[1] = static_cast<uint32_t>(w);
  // The recorded room may be less than the block holds, never more.
  out[2] = static_cast<uint32_t>(std::min<uint64_t>(c, UINT32_MAX));
  return out;
}

// The leaf's first `m` postings in a block of w >= m slots with room for
// c positions (at least the m postings'); null for none.
SharedPostingList::Leaf SharedPostingList::leaf_prefix(const uint32_t* leaf, size_t m, size_t w, uint64_t c) {
  if (m == 0) return nullptr;
  const size_t from = leaf[1];
  const uint64_t kept = load_end(leaf, m - 1);
  Leaf out = new_leaf(m, w, std::max(c, kept));
  uint32_t* to = out.get();
  std::memcpy(to + kHeaderWords, leaf + kHeaderWords, m * sizeof(uint32_t));
  std::memcpy(to + kHeaderWords + w, leaf + kHeaderWords + from, m * sizeof(uint32_t));
  std::memcpy(to + ends_at(w), leaf + ends_at(from), 2 * m * sizeof(uint32_t));
  std::memcpy(to + positions_at(w), leaf + positions_at(from), kept * sizeof(uint32_t));
  return out;
}

namespace {

uint32_t child_size(const PlainShared<uint32_t[]>& leaf) { return leaf[0]; }
template <class Node>
uint32_t child_size(const PlainShared<Node>& node) {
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
PlainShared<Node> splice_children(Node& node, size_t at, size_t replaced, std::span<Child> with) {
  constexpr size_t N = Node::kWidth;
  std::array<Child, N + 1> all;
  size_t n = 0;
  for (size_t c = 0; c < at; ++c) all[n++] = std::move(node.children[c]);
  for (Child& c : with) all[n++] = std::move(c);
  for (size_t c = at + replaced; c < node.count; ++c) all[n++] = std::move(node.children[c]);
  for (size_t c = 0; c < node.count; ++c) node.children[c] = nullptr;
  PlainShared<Node> extra;
  size_t keep = n;
  if (n > N) {
    keep = n / 2;
    extra = PlainShared<Node>::make();
    for (size_t c = keep; c < n; ++c) extra->children[extra->count++] = std::move(all[c]);
    refresh_ends(*extra, 0);
  }
  node.count = static_cast<uint32_t>(keep);
  for (size_t c = 0; c < keep; ++c) node.children[c] = std::move(all[c]);
  refresh_ends(node, 0);
  return extra;
}

}  // namespace

SharedPostingList::Uppers& SharedPostingList::own_uppers() {
  if (!top_) top_ = PlainShared<Uppers>::make();
  return own(top_);
}

SharedPostingList::Path SharedPostingList::locate(size_t i) const {
  Path p;
  const std::span<const PlainShared<Upper>> top = uppers();
  while (i >= top[p.u]->size()) i -= top[p.u]->size(), ++p.u;
  const Upper& upper = *top[p.u];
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
  return {uppers()[p.u]->children[p.m]->children[p.l].get(), p.k};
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

namespace {

// The first of n rows (ascending) that is `row` or more, n for none.
size_t lower_bound_in(const uint32_t* rows, size_t n, uint32_t row) {
  return static_cast<size_t>(std::lower_bound(rows, rows + n, row) - rows);
}

// The first of `count` children whose last row (given by last_row) is
// `row` or more; the last child's is known to be.
template <class LastRow>
size_t first_child_reaching(size_t count, uint32_t row, LastRow&& last_row) {
  size_t lo = 0, hi = count - 1;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (last_row(mid) < row) lo = mid + 1; else hi = mid;
  }
  return lo;
}

}  // namespace

size_t SharedPostingList::lower_bound_row(uint32_t row) const {
  const auto leaf_last_row = [](const uint32_t* leaf) { return leaf_row(leaf, leaf[0] - 1); };
  const auto mid_last_row = [&](const Mid& mid) { return leaf_last_row(mid.children[mid.count - 1].get()); };
  size_t before = 0;
  for (const auto& upper_node : uppers()) {
    const Upper& upper = *upper_node;
    if (mid_last_row(*upper.children[upper.count - 1]) < row) {
      before += upper.size();
      continue;
    }
    const size_t m = first_child_reaching(upper.count, row, [&](size_t c) { return mid_last_row(*upper.children[c]); });
    if (m > 0) before += upper.ends[m - 1];
    const Mid& mid = *upper.children[m];
    const size_t l = first_child_reaching(mid.count, row, [&](size_t c) { return leaf_last_row(mid.children[c].get()); });
    if (l > 0) before += mid.ends[l - 1];
    const uint32_t* leaf = mid.children[l].get();
    return before + lower_bound_in(leaf + kHeaderWords, leaf[0], row);
  }
  return tail_ ? before + lower_bound_in(tail_.get() + kHeaderWords, tail_[0], row) : before;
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
  Leaf out = new_leaf(m, m, total);
  write_postings(out.get(), m, 0, 0, postings);
  return out;
}

// Hangs a leaf after the tree's last one (the tail is not in the tree).
void SharedPostingList::push_leaf(Leaf leaf) {
  const auto full = [](const Upper& u) { return u.count == kUpper && u.children[kUpper - 1]->count == kMid; };
  Uppers& top = own_uppers();
  if (top.empty() || full(*top.back())) top.push_back(PlainShared<Upper>::make());
  Upper& upper = own(top.back());
  if (upper.count == 0 || upper.children[upper.count - 1]->count == kMid)
    upper.children[upper.count++] = PlainShared<Mid>::make();
  Mid& mid = own(upper.children[upper.count - 1]);
  mid.children[mid.count++] = std::move(leaf);
  refresh_ends(mid, mid.count - 1);
  refresh_ends(upper, upper.count - 1);
}

// Takes the tree's last leaf out (the tail must be empty).
SharedPostingList::Leaf SharedPostingList::pop_leaf() {
  Uppers& top = own_uppers();
  Upper& upper = own(top.back());
  Mid& mid = own(upper.children[upper.count - 1]);
  Leaf leaf = std::move(mid.children[--mid.count]);
  if (mid.count == 0) upper.children[--upper.count] = nullptr;
  if (upper.count == 0) {
    top.pop_back();
  } else {
    refresh_ends(upper, upper.count - 1);
  }
  return leaf;
}

void SharedPostingList::splice_leaves(const Path& p, size_t replaced, std::span<Leaf> with) {
  Uppers& top = own_uppers();
  Upper& upper = own(top[p.u]);
  PlainShared<Mid>& mid_ref = upper.children[p.m];
  Mid& mid = own(mid_ref);
  // One leaf for one: the nodes keep their children, only counts move.
  if (replaced == 1 && with.size() == 1) {
    mid.children[p.l] = std::move(with[0]);
    refresh_ends(mid, p.l);
    refresh_ends(upper, p.m);
    return;
  }
  PlainShared<Mid> extra_mid = splice_children(mid, p.l, replaced, with);
  std::array<PlainShared<Mid>, 2> mids;
  size_t n = 0;
  if (mid.count > 0) mids[n++] = std::move(mid_ref);
  if (extra_mid) mids[n++] = std::move(extra_mid);
  PlainShared<Upper> extra_upper = splice_children(upper, p.m, 1, std::span(mids.data(), n));
  const auto at = top.begin() + static_cast<std::ptrdiff_t>(p.u);
  if (extra_upper) {
    top.insert(at + 1, std::move(extra_upper));
  } else if (upper.count == 0) {
    top.erase(at);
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

void SharedPostingList::append(std::span<const LexicalPosting> postings) { append_postings(postings); }

void SharedPostingList::append(std::span<const PostingView> postings) { append_postings(postings); }

template <class Posting>
void SharedPostingList::append_postings(std::span<const Posting> postings) {
  drop_encoded();
  while (!postings.empty()) {
    if (tail_ && tail_[0] == kLeaf) {
      Leaf full = std::move(tail_);
      // A full tail goes to the tree without its spare position room,
      // unless another copy holds it too (then trimming would double it).
      if (full.use_count() == 1 && full[2] > total_positions(full.get()))
        full = leaf_prefix(full.get(), kLeaf, kLeaf, 0);
      size_ -= kLeaf;
      push_leaf(std::move(full));
      size_ += kLeaf;
    }
    const size_t take = std::min(postings.size(), kLeaf - (tail_ ? tail_[0] : 0));
    grow_tail(postings.first(take));
    size_ += take;
    postings = postings.subspan(take);
  }
}

template <class Posting>
void SharedPostingList::grow_tail(std::span<const Posting> more) {
  const size_t n = tail_ ? tail_[0] : 0;
  const uint64_t held = tail_ ? total_positions(tail_.get()) : 0;
  const size_t m = n + more.size();
  uint64_t needed = held;
  for (const Posting& p : more) needed += p.positions.size();
  // Only this list holds the tail, so no reader can see it change.
  if (!tail_ || tail_.use_count() > 1 || m > tail_[1] || needed > tail_[2]) {
    // Room doubles: a run of appends to one list copies its tail a few
    // times per leaf, not once per posting.
    const size_t w = std::min(kLeaf, std::bit_ceil(m));
    const uint64_t room = needed <= (uint64_t{1} << 31) ? std::bit_ceil(std::max<uint64_t>(needed, 1)) : needed;
    tail_ = tail_ ? leaf_prefix(tail_.get(), n, w, room) : nullptr;
    if (!tail_) tail_ = new_leaf(0, w, room);
  }
  write_postings(tail_.get(), tail_[1], n, held, more);
  tail_[0] = static_cast<uint32_t>(m);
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
      const size_t m = held - (size_ - n);
      tail_ = leaf_prefix(tail_.get(), m, m, 0);
      size_ = n;
    }
  }
}

void SharedPostingList::pop_back() { truncate(size_ - 1); }

namespace {

// Takes posting k out of a leaf in place; its slots and room stay.
void erase_in_leaf(uint32_t* leaf, size_t k) {
  const size_t n = leaf[0], w = leaf[1];
  const uint64_t begin = k == 0 ? 0 : load_end(leaf, k - 1);
  const uint64_t end = load_end(leaf, k);
  const uint64_t total = load_end(leaf, n - 1);
  const size_t after = n - k - 1;
  std::memmove(leaf + kHeaderWords + k, leaf + kHeaderWords + k + 1, after * sizeof(uint32_t));
  std::memmove(leaf + kHeaderWords + w + k, leaf + kHeaderWords + w + k + 1, after * sizeof(uint32_t));
  for (size_t j = k + 1; j < n; ++j) store_end(leaf, w, j - 1, load_end(leaf, j) - (end - begin));
  uint32_t* positions = leaf + positions_at(w);
  std::memmove(positions + begin, positions + end, (total - end) * sizeof(uint32_t));
  leaf[0] = static_cast<uint32_t>(n - 1);
}

// Puts `p` at k of a leaf in place when a slot and room for its positions
// are free; false (nothing changed) when not.
bool insert_in_leaf(uint32_t* leaf, size_t k, const LexicalPosting& p) {
  const size_t n = leaf[0], w = leaf[1];
  const uint64_t total = n == 0 ? 0 : load_end(leaf, n - 1);
  const uint64_t len = p.positions.size();
  if (n == w || total + len > leaf[2]) return false;
  const uint64_t begin = k == 0 ? 0 : load_end(leaf, k - 1);
  const size_t after = n - k;
  std::memmove(leaf + kHeaderWords + k + 1, leaf + kHeaderWords + k, after * sizeof(uint32_t));
  std::memmove(leaf + kHeaderWords + w + k + 1, leaf + kHeaderWords + w + k, after * sizeof(uint32_t));
  for (size_t j = n; j > k; --j) store_end(leaf, w, j, load_end(leaf, j - 1) + len);
  store_end(leaf, w, k, begin + len);
  leaf[kHeaderWords + k] = p.row;
  leaf[kHeaderWords + w + k] = p.tf;
  uint32_t* positions = leaf + positions_at(w);
  std::memmove(positions + begin + len, positions + begin, (total - begin) * sizeof(uint32_t));
  if (len) std::memcpy(positions + begin, p.positions.data(), len * sizeof(uint32_t));
  leaf[0] = static_cast<uint32_t>(n + 1);
  return true;
}

}  // namespace

// insert and erase change a leaf only this list holds in place when it
// keeps its shape (no split, no drop, no merge): what the rebuild would
// make, without the copy.
void SharedPostingList::insert(size_t at, const LexicalPosting& posting) {
  drop_encoded();
  if (at >= tree_size()) {
    if (tail_ && tail_.use_count() == 1 && insert_in_leaf(tail_.get(), at - tree_size(), posting)) {
      ++size_;
      return;
    }
    return change_tail(at, &posting, false);
  }
  const Path p = locate(at);
  {
    Upper& upper = own(own_uppers()[p.u]);
    Mid& mid = own(upper.children[p.m]);
    Leaf& leaf = mid.children[p.l];
    if (leaf.use_count() == 1 && insert_in_leaf(leaf.get(), p.k, posting)) {
      refresh_ends(mid, p.l);
      refresh_ends(upper, p.m);
      ++size_;
      return;
    }
  }
  // The leaf stays held by its node until the rebuilt ones replace it.
  PostingViews postings;
  append_leaf_views(uppers()[p.u]->children[p.m]->children[p.l].get(), postings);
  postings.insert(p.k, {posting.row, posting.tf, posting.positions});
  rebuild_leaves(p, 1, postings.span());
  ++size_;
}

void SharedPostingList::erase(size_t at) {
  drop_encoded();
  if (at >= tree_size()) {
    if (tail_ && tail_.use_count() == 1 && tail_[0] > 1) {
      erase_in_leaf(tail_.get(), at - tree_size());
      --size_;
      return;
    }
    return change_tail(at, nullptr, true);
  }
  Path p = locate(at);
  const Mid& mid = *uppers()[p.u]->children[p.m];
  // A leaf that runs below a quarter joins its right neighbour in the same
  // node when both fit in one leaf, so many erasures do not leave the tree
  // full of tiny leaves.
  const size_t left = mid.children[p.l][0] - 1;
  const bool merges = left < kLeaf / 4 && p.l + 1 < mid.count && left + mid.children[p.l + 1][0] <= kLeaf;
  if (left > 0 && !merges) {
    Upper& own_upper = own(own_uppers()[p.u]);
    Mid& own_mid = own(own_upper.children[p.m]);
    Leaf& leaf = own_mid.children[p.l];
    if (leaf.use_count() == 1) {
      erase_in_leaf(leaf.get(), p.k);
      refresh_ends(own_mid, p.l);
      refresh_ends(own_upper, p.m);
      --size_;
      return;
    }
  }
  const Mid& path_mid = *uppers()[p.u]->children[p.m];
  PostingViews postings;
  append_leaf_views(path_mid.children[p.l].get(), postings);
  postings.erase(p.k);
  size_t replaced = 1;
  if (merges) {
    append_leaf_views(path_mid.children[p.l + 1].get(), postings);
    replaced = 2;
  }
  rebuild_leaves(p, replaced, postings.span());
  --size_;
}

void SharedPostingList::prefetch_counts() const {
  prefetch_shared_count(tail_);
  prefetch_shared_count(top_);
}

void SharedPostingList::prefetch_tail() const {
  if (!tail_) return;
  // The count, rows, tfs and ends, and the first positions; the rest of
  // the positions are read in order, which the hardware prefetches itself.
  const uint32_t* leaf = tail_.get();
  prefetch_read_range(leaf, (positions_at(leaf[1]) + 16) * sizeof(uint32_t));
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
