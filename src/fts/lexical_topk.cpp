/*
 * Collects the best k hits in one of two layouts, chosen by k alone, so the layout never changes
 * during a collector's life. Offers go to the matching insert, which reports the length reached,
 * and take_hits returns rank order from either.
 */
#include "fts/lexical_topk.h"

#include <algorithm>

namespace qe {

namespace {

// The heap keeps the hit that ranks last on top.
struct RanksBefore {
  bool operator()(const LexicalHit& a, const LexicalHit& b) const { return lexical_hit_ranks_before(a, b); }
};

// Bounds the room reserved up front; a larger k still works, as the vector grows when needed.
constexpr uint64_t kReserveCap = uint64_t{1} << 20;

}  // namespace

LexicalTopK::LexicalTopK(uint64_t k) : k_(k) {
  const uint64_t room = std::min(k, kReserveCap);
  hits_.reserve(room + 1);
}

double LexicalTopK::threshold() const {
  if (!full()) return 0.0;
  return heap_form() ? hits_.front().score : hits_.back().score;
}

void LexicalTopK::offer(uint32_t source, uint32_t row, double score) {
  uint64_t unused = 0;
  offer(source, row, score, unused);
}

void LexicalTopK::offer(uint32_t source, uint32_t row, double score, uint64_t& high_water) {
  if (k_ == 0) return;
  const LexicalHit hit{source, row, score};
  const uint64_t reached = heap_form() ? insert_heap(hit) : insert_sorted(hit);
  if (reached > high_water) high_water = reached;
}

uint64_t LexicalTopK::insert_sorted(const LexicalHit& hit) {
  // A hit that only ties with the last one is rejected, so the earlier offer wins.
  if (full() && !lexical_hit_ranks_before(hit, hits_.back())) return 0;
  // Backward scan: step over every hit that ranks after the new one; among
  // ties the earlier offer stays first.
  size_t at = hits_.size();
  while (at > 0 && lexical_hit_ranks_before(hit, hits_[at - 1])) --at;
  hits_.insert(hits_.begin() + static_cast<std::ptrdiff_t>(at), hit);
  const uint64_t reached = hits_.size();
  if (hits_.size() > k_) hits_.pop_back();
  return reached;
}

uint64_t LexicalTopK::insert_heap(const LexicalHit& hit) {
  if (!full()) {
    hits_.push_back(hit);
    std::push_heap(hits_.begin(), hits_.end(), RanksBefore{});
    return hits_.size();
  }
  if (!lexical_hit_ranks_before(hit, hits_.front())) return 0;
  // Moves the worst hit to the back, where the new one overwrites it.
  std::pop_heap(hits_.begin(), hits_.end(), RanksBefore{});
  hits_.back() = hit;
  std::push_heap(hits_.begin(), hits_.end(), RanksBefore{});
  // Counts the dropped hit as the sorted form does: an accepted offer at k = 200 reports 201.
  return hits_.size() + 1;
}

std::vector<LexicalHit> LexicalTopK::take_hits() {
  std::vector<LexicalHit> out = std::move(hits_);
  hits_.clear();
  // Sorting by this comparator puts the best hit first.
  if (heap_form()) std::sort_heap(out.begin(), out.end(), RanksBefore{});
  return out;
}

}  // namespace qe
