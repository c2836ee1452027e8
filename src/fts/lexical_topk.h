// LexicalTopK: the k best lexical hits offered so far, in rank order.
//
// Small limits keep a sorted array: a rejected offer costs one comparison
// with the k-th hit, an accepted one a backward scan and one block move.
// Large limits keep a binary heap with the worst kept hit on top instead, so
// that an accepted offer costs O(log k) rather than O(k); the hits are put in
// rank order once, when they are taken. Both forms keep the same hits in the
// same order (the rank order is total on distinct rows); only offers whose
// score is NaN, which no executor produces, may be placed differently by the
// heap form.
#pragma once

#include <cstdint>
#include <vector>

#include "fts/bm25.h"

namespace qe {

class LexicalTopK {
 public:
  // Limits up to this size use the sorted array.
  static constexpr uint64_t kSortedArrayLimit = 128;

  // Room for min(k, max) + 1 hits is reserved up front.
  explicit LexicalTopK(uint64_t k);

  uint64_t limit() const { return k_; }
  uint64_t size() const { return hits_.size(); }
  bool full() const { return k_ != 0 && hits_.size() >= k_; }
  // The k-th score when full, else 0.0: the score a document must beat.
  double threshold() const;

  // Offers one hit; ignored when k is 0.
  void offer(uint32_t source, uint32_t row, double score);
  // The same, raising `high_water` to the length reached before the surplus
  // hit is dropped (so it can reach k + 1).
  void offer(uint32_t source, uint32_t row, double score, uint64_t& high_water);

  // The kept hits in rank order; the collector is left empty.
  [[nodiscard]] std::vector<LexicalHit> take_hits();

 private:
  bool heap_form() const { return k_ > kSortedArrayLimit; }
  uint64_t insert_sorted(const LexicalHit& hit);
  uint64_t insert_heap(const LexicalHit& hit);

  uint64_t k_;
  std::vector<LexicalHit> hits_;
};

}  // namespace qe
