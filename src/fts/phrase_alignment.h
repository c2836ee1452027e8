// The smallest total displacement of a phrase in one row: given, per phrase
// term in phrase order, the term's positions in the row (ascending), find
// positions p0 <= p1 <= ... (one per term, non-decreasing) minimising
// sum |(p_i - p_0) - i|, where a position before the start counts as the
// start. A row matches a phrase when that sum is at most the slop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fts/control.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

// The displacement, none when no in-order alignment exists (an empty list,
// or no lists at all), or a stop. Per start position each term's candidates
// meet the previous term's in one merge pass that keeps the running minimum
// cost; candidates that cannot beat one already kept are skipped by binary
// search, so a row holding a phrase term many times costs about its
// positions of the first term, not their square.
[[nodiscard]] Result<std::optional<uint32_t>, InterruptReason> align_phrase_positions(
    std::span<const std::vector<uint32_t>> lists, StopCountdown& countdown);

}  // namespace qe
