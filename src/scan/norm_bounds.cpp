/*
 * Bounds the squared distance between a row and a query from their norms alone, since |q - x| lies
 * between the difference and the sum of the two norms. Both bounds widen the row's computed norm
 * by the rounding its sum of squares may carry, then round the result outward. Input that allows
 * no conclusion yields a bound that excludes nothing: 0 below, infinity above.
 */
#include "scan/norm_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qe {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double next_up(double v) { return std::nextafter(v, kInf); }
double next_down(double v) { return std::nextafter(v, -kInf); }

double squared_norm(std::span<const float> row) { return squared_norm_f64(row); }

// The relative error bound of a sum of n squares: 2 * gamma / (1 - gamma),
// gamma = n * 2^-52.
double relative_error(size_t n) {
  const double gamma = static_cast<double>(n) * 0x1p-52;
  return (gamma / (1.0 - gamma)) * 2.0;
}

// An upper bound of the row's norm (nextup of 0 is the smallest subnormal).
double norm_upper(double s, double eps) { return next_up(std::sqrt(std::max(s / (1.0 - eps), 0.0))); }

}  // namespace

double squared_norm_f64(std::span<const float> row) {
  double s = 0.0;
  for (const float x : row) s += static_cast<double>(x) * static_cast<double>(x);
  return s;
}

double bit4_squared_norm(const Bit4Factors& factors) {
  const double norm = static_cast<double>(factors.f0) * static_cast<double>(factors.f1);
  return norm * norm;
}

double lower_bound_squared_l2_by_norms(std::span<const float> row, double q_lo, double q_hi) {
  if (!std::isfinite(q_hi) || row.empty()) return 0.0;
  const double s = squared_norm(row);
  // A NaN coordinate leaves the norm unknown: no exclusion is safe.
  if (std::isnan(s)) return 0.0;
  const double eps = relative_error(row.size());
  const double n_hi = norm_upper(s, eps);
  const double root_lo = std::sqrt(std::max(s / (1.0 + eps), 0.0));
  const double n_lo = root_lo == 0.0 ? 0.0 : next_down(root_lo);
  // When the row's norm falls inside the query range, gap stays 0 and so does the bound. With q_lo
  // = 5 and a row of norm 3, the gap is just under 2 and the bound just under 4.
  double gap = 0.0;
  if (n_hi < q_lo) {
    gap = q_lo - n_hi;
  } else if (q_hi < n_lo) {
    gap = n_lo - q_hi;
  }
  const double product = (1.0 - eps) * (gap * gap);
  return product > 0.0 ? next_down(product) : 0.0;
}

double upper_bound_squared_l2_by_norms(std::span<const float> row, double q_hi) {
  if (!std::isfinite(q_hi) || row.empty()) return kInf;
  const double s = squared_norm(row);
  if (std::isnan(s)) return kInf;
  const double eps = relative_error(row.size());
  const double n_hi = norm_upper(s, eps);
  const double sum = q_hi + n_hi;
  const double r = (1.0 + eps) * (sum * sum);
  if (std::isinf(r)) return kInf;
  // A zero row with q_hi = 0 ends here: its norm bound is the least subnormal, whose square
  // underflows to 0.
  if (r == 0.0) return std::numeric_limits<double>::denorm_min();
  return next_up(r);
}

}  // namespace qe
