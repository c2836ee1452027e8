#include "fts/phrase_alignment.h"

#include <algorithm>
#include <limits>

namespace qe {

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

uint32_t saturating_add(uint32_t a, uint32_t b) { return a > kU32Max - b ? kU32Max : a + b; }

struct PlacedCost {
  uint32_t position = 0;
  uint32_t cost = 0;
};

}  // namespace

Result<std::optional<uint32_t>, InterruptReason> align_phrase_positions(std::span<const std::vector<uint32_t>> lists,
                                                                        StopCountdown& countdown) {
  if (auto stop = poll_query_interruption(countdown.control)) return Err(*stop);
  const size_t n = lists.size();
  if (n == 0) return std::optional<uint32_t>();
  for (const auto& list : lists) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
    if (list.empty()) return std::optional<uint32_t>();
  }
  if (n == 1) return std::optional<uint32_t>(0);

  std::optional<uint32_t> best;
  std::vector<PlacedCost> current, next;
  for (uint32_t start : lists[0]) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
    current.assign(1, PlacedCost{start, 0});
    bool reached = true;
    for (size_t i = 1; i < n && reached; ++i) {
      const uint32_t index = static_cast<uint32_t>(std::min<size_t>(i, kU32Max));
      const std::vector<uint32_t>& list = lists[i];
      next.clear();
      // `current` is ascending by position, so the pairs at or before l
      // form a prefix that only grows as l grows: keep its minimum cost.
      // A pair that neither comes earlier nor costs less than one already
      // kept can never give a cheaper alignment, so `next` keeps only
      // falling costs. Positions before current's first reach no pair.
      size_t seen = 0;
      std::optional<uint32_t> cheapest;
      auto at = std::lower_bound(list.begin(), list.end(), current.front().position);
      while (at != list.end()) {
        if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
        const uint32_t l = *at;
        while (seen < current.size() && current[seen].position <= l) {
          if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
          cheapest = cheapest ? std::min(*cheapest, current[seen].cost) : current[seen].cost;
          ++seen;
        }
        ++at;
        if (!cheapest) continue;
        const uint32_t offset = l > start ? l - start : 0;
        const uint32_t displacement = offset > index ? offset - index : index - offset;
        const uint32_t cost = saturating_add(*cheapest, displacement);
        if (next.empty() || cost < next.back().cost) next.push_back(PlacedCost{l, cost});
        // At or past the term's own place the displacement only grows, so
        // until the next pair of `current` lowers the minimum every later
        // position costs more than this one: jump to that pair.
        if (offset >= index) {
          if (seen == current.size()) break;
          at = std::lower_bound(at, list.end(), current[seen].position);
        }
      }
      reached = !next.empty();
      std::swap(current, next);
    }
    if (!reached) continue;
    uint32_t cost = kU32Max;
    for (const PlacedCost& pc : current) cost = std::min(cost, pc.cost);
    best = best ? std::min(*best, cost) : cost;
    if (*best == 0) break;  // no alignment costs less
  }
  if (auto stop = poll_query_interruption(countdown.control)) return Err(*stop);
  return best;
}

}  // namespace qe
