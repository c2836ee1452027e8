// The squared-distance ceiling of a pinned view: the norm enclosure over its
// active segment and every sealed segment of its snapshot.
#pragma once

#include <span>

#include "store/read_view.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

[[nodiscard]] Result<double, StoreError> compute_view_norm_enclosure(const ReadView& view,
                                                                     std::span<const float> query);

// The same over a snapshot and an active segment pinned by the caller
// (either may be null).
[[nodiscard]] Result<double, StoreError> compute_pinned_norm_enclosure(const StoreSnapshot* snapshot,
                                                                       const ActiveSegment* active,
                                                                       std::span<const float> query);

}  // namespace qe
