// Certified bounds on the squared Euclidean distance between a row and any
// query whose norm lies in [q_lo, q_hi], from the row's norm alone. The
// bounds absorb the rounding of the f64 norm computation, so a segment or
// row excluded by them can never hold a closer vector.
#pragma once

#include <span>

#include "quant/bits4/factors.h"

namespace qe {

// sum x_i^2 in f64, index order: the norm these bounds and the distance
// conversion below use.
[[nodiscard]] double squared_norm_f64(std::span<const float> row);

// A Bit4 row's squared norm from its factors: (f0 * f1)^2, since f1 = |x| / f0.
[[nodiscard]] double bit4_squared_norm(const Bit4Factors& factors);

// The squared distance behind an inner-product score, for callers that rank
// by distance: |q|^2 + |x|^2 - 2 ip, floored at 0 (rounding can take it
// below for near-identical vectors).
[[nodiscard]] inline double squared_l2_from_inner_product(double query_squared_norm,
                                                          double row_squared_norm,
                                                          double inner_product) {
  const double d = query_squared_norm + row_squared_norm - 2.0 * inner_product;
  return d > 0.0 ? d : 0.0;
}

// Never above the true squared distance; 0 when nothing can be said
// (q_hi not finite, an empty row, or a row holding a NaN).
[[nodiscard]] double lower_bound_squared_l2_by_norms(std::span<const float> row, double q_lo,
                                                     double q_hi);

// Never below the true squared distance; +inf when nothing can be said.
[[nodiscard]] double upper_bound_squared_l2_by_norms(std::span<const float> row, double q_hi);

}  // namespace qe
