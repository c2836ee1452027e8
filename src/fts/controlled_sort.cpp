/*
 * Builds the copy in a local vector and moves it into the result only after the last check passes,
 * so a stopped copy carries an interrupt and no weights.
 */
#include "fts/controlled_sort.h"

namespace qe {

FieldWeightCopy copy_field_weights_controlled(std::span<const FieldWeight> weights, StopCountdown& countdown) {
  FieldWeightCopy out;
  if ((out.interrupt = poll_query_interruption(countdown.control))) return out;
  std::vector<FieldWeight> copy;
  copy.reserve(weights.size());
  for (const FieldWeight& w : weights) {
    if ((out.interrupt = tick_stop_countdown(countdown))) return out;
    copy.push_back(w);
  }
  if ((out.interrupt = poll_query_interruption(countdown.control))) return out;
  out.weights = std::move(copy);
  return out;
}

}  // namespace qe
