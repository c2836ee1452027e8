// Certified bounds on the squared Euclidean distance between a row and any
// query whose norm lies in [q_lo, q_hi], from the row's norm alone. The
// bounds absorb the rounding of the f64 norm computation, so a segment or
// row excluded by them can never hold a closer vector.
#pragma once

#include <span>

namespace qe {

// Never above the true squared distance; 0 when nothing can be said
// (q_hi not finite, an empty row, or a row holding a NaN).
[[nodiscard]] double lower_bound_squared_l2_by_norms(std::span<const float> row, double q_lo,
                                                     double q_hi);

// Never below the true squared distance; +inf when nothing can be said.
[[nodiscard]] double upper_bound_squared_l2_by_norms(std::span<const float> row, double q_hi);

}  // namespace qe
