#include "fts/clause_heap.h"

namespace qe {

bool DocumentCounts::contains(uint32_t doc) const {
  if (used_ == 0) return false;
  for (size_t i = home(doc); counts_[i] != 0; i = (i + 1) & mask_)
    if (docs_[i] == doc) return true;
  return false;
}

void DocumentCounts::add(uint32_t doc) {
  if (2 * (used_ + 1) > docs_.size()) grow();
  size_t i = home(doc);
  while (counts_[i] != 0 && docs_[i] != doc) i = (i + 1) & mask_;
  if (counts_[i]++ == 0) {
    docs_[i] = doc;
    ++used_;
  }
}

void DocumentCounts::remove(uint32_t doc) {
  size_t i = home(doc);
  while (counts_[i] == 0 || docs_[i] != doc) i = (i + 1) & mask_;
  if (--counts_[i] != 0) return;
  --used_;
  // Later entries of the run move back into the gap unless their home lies
  // cyclically in (gap, j].
  for (size_t j = (i + 1) & mask_; counts_[j] != 0; j = (j + 1) & mask_) {
    const size_t h = home(docs_[j]);
    if (((j - h) & mask_) < ((j - i) & mask_)) continue;
    docs_[i] = docs_[j];
    counts_[i] = counts_[j];
    counts_[j] = 0;
    i = j;
  }
}

void DocumentCounts::grow() {
  std::vector<uint32_t> docs = std::move(docs_), counts = std::move(counts_);
  const size_t n = std::max<size_t>(16, 2 * docs.size());
  docs_.assign(n, 0);
  counts_.assign(n, 0);
  mask_ = n - 1;
  used_ = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (counts[i] == 0) continue;
    size_t j = home(docs[i]);
    while (counts_[j] != 0) j = (j + 1) & mask_;
    docs_[j] = docs[i];
    counts_[j] = counts[i];
    ++used_;
  }
}

void ClauseHeap::place(uint64_t k) {
  if (!rest_.empty() && k > rest_.front()) {
    if (size() >= kShortShift) {
      to_heap(k);
      return;
    }
    fill(size() - 1);  // few entries: all of them sorted
  }
  // k is below every heap key: its place is in the sorted part.
  if (head_ == front_.size() || k > front_.back()) {
    append_front(k);
    return;
  }
  const auto live = front_.begin() + static_cast<std::ptrdiff_t>(head_);
  const auto at = std::upper_bound(live, front_.end(), k);  // not the end: k is below the last key
  if (front_.end() - at > kShortShift) {
    spill(at);
    append_front(k);
    return;
  }
  insert_near_back(k);  // at most kShortShift keys above k
}

size_t ClauseHeap::distinct_documents() const {
  // The heap's keys are all above the sorted part's, so only the sorted
  // part's last document can be in both.
  const size_t sorted = front_.size() - head_;
  const size_t in_front = sorted == 0 ? 0 : changes_ + 1;
  const bool shared = sorted != 0 && rest_documents_.contains(doc(front_.back()));
  return in_front + rest_documents_.size() - (shared ? 1 : 0);
}

void ClauseHeap::to_heap(uint64_t k) {
  rest_documents_.add(doc(k));
  rest_.push_back(k);
  std::push_heap(rest_.begin(), rest_.end(), std::greater<uint64_t>());
}

void ClauseHeap::spill(std::vector<uint64_t>::iterator at) {
  const auto live = front_.begin() + static_cast<std::ptrdiff_t>(head_);
  for (auto j = at == live ? at : at - 1; j + 1 < front_.end(); ++j) changes_ -= doc(*j) != doc(*(j + 1));
  for (auto j = at; j < front_.end(); ++j) to_heap(*j);
  front_.erase(at, front_.end());
  if (head_ == front_.size()) {
    front_.clear();
    head_ = 0;
  }
}

void ClauseHeap::fill(size_t i) const {
  if (head_ > 0 && head_ >= front_.size() / 2) {
    front_.erase(front_.begin(), front_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  while (front_.size() - head_ <= i) {
    std::pop_heap(rest_.begin(), rest_.end(), std::greater<uint64_t>());
    const uint64_t k = rest_.back();
    rest_.pop_back();
    rest_documents_.remove(doc(k));
    append_front(k);
  }
}

}  // namespace qe
