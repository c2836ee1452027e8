#include "scan/norm_enclosure.h"

#include <bit>
#include <cmath>
#include <limits>

#include "segment/query_checksums.h"
#include "segment/segment_format.h"
#include "sys/prefetch.h"
#include "sys/template_text.h"

namespace qe {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr SegmentNormBounds kUnbounded{0.0, kInfinity};

double next_up(double v) { return std::nextafter(v, kInfinity); }

// std::nextafter(v, +inf) for a v that is not below zero (either zero, any
// finite value, or +inf), without the library call: the scan over every
// active row's factors runs once per query.
float next_up_nonnegative(float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  if (bits == 0x80000000u) return std::bit_cast<float>(uint32_t{1});  // -0 steps to the least subnormal
  if (bits == 0x7f800000u) return v;                                  // +inf stays
  return std::bit_cast<float>(bits + 1);
}

// The upper norm bound of one factor record, +inf when it has none.
double bit4_row_norm_upper(float f0, float f1) {
  if (!(f0 >= 0.0f) || !(f1 >= 0.0f)) return kInfinity;
  const float step = next_up_nonnegative(f1) - f1;
  const double norm = static_cast<double>(f0) * static_cast<double>(f1);
  const double err = static_cast<double>(f0) * static_cast<double>(step);
  return norm + err;
}

StoreError no_finite_ceiling() {
  return StoreError::segment(
      SegmentError::geometry("vector norm enclosure did not produce a finite squared-L2 ceiling"));
}

}  // namespace

double sum_of_squares_rounding(uint64_t n) {
  const double t = static_cast<double>(n) * std::ldexp(1.0, -52);
  return t / (1.0 - t);
}

SegmentNormBounds bit4_row_norm_bounds(const Bit4Factors& f) {
  if (!(f.f0 >= 0.0f) || !(f.f1 >= 0.0f)) return kUnbounded;
  const float step = next_up_nonnegative(f.f1) - f.f1;
  const double norm = static_cast<double>(f.f0) * static_cast<double>(f.f1);
  const double err = static_cast<double>(f.f0) * static_cast<double>(step);
  double low = norm - err;
  if (std::isnan(low) || low < 0.0) low = 0.0;
  return SegmentNormBounds{low, norm + err};
}

double f32_row_norm_upper_bound(std::span<const float> row) {
  double sum = 0.0;
  for (float v : row) sum += static_cast<double>(v) * static_cast<double>(v);
  const double e = sum_of_squares_rounding(row.size());
  return next_up(std::sqrt(std::max(sum / (1.0 - 2.0 * e), 0.0)));
}

double active_rows_norm_upper_bound(uint64_t row_count, std::span<const Bit4Factors> factors) {
  if (factors.size() < row_count) return kInfinity;
  // The records are read once per query, mostly from memory, and the loop
  // would wait on each line in turn: the lines 2 KiB ahead are asked for,
  // sixteen records (three lines) at a time. Addresses past the end are
  // only hints, formed as integers.
  constexpr uint64_t kRecordsPerStep = 16;
  constexpr uintptr_t kAheadBytes = 2048;
  double upper = 0.0;
  for (uint64_t r = 0; r < row_count; ++r) {
    if (r % kRecordsPerStep == 0)
      prefetch_read_range(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(factors.data() + r) + kAheadBytes),
                          kRecordsPerStep * sizeof(Bit4Factors));
    const double high = bit4_row_norm_upper(factors[r].f0, factors[r].f1);
    if (!std::isfinite(high)) return kInfinity;
    upper = std::max(upper, high);
  }
  return upper;
}

Result<SegmentNormBounds, StoreError> sealed_segment_norm_bounds(SealedSegment& segment) {
  if (const SegmentNormBounds* kept = segment.row_norm_bounds.get()) return *kept;
  SegmentNormBounds bounds{};
  switch (segment.meta.scheme) {
    case QuantizationScheme::F32:
    case QuantizationScheme::Int8: {
      // Every row is read, so every chunk is verified first (when queries
      // verify checksums), as for an exact scan.
      auto rows = view_all_f32_rescore_for_query(segment);
      if (!rows.ok()) return Err(StoreError::segment(rows.error()));
      const uint64_t d = segment.meta.dims;
      if (d == 0 || rows->empty() || rows->size() % d != 0) {
        bounds = kUnbounded;
        break;
      }
      double upper = 0.0;
      for (uint64_t at = 0; at < rows->size() && std::isfinite(upper); at += d)
        upper = std::max(upper, f32_row_norm_upper_bound(rows->subspan(at, d)));
      bounds = std::isfinite(upper) ? SegmentNormBounds{0.0, upper} : kUnbounded;
      break;
    }
    case QuantizationScheme::Bit4: {
      auto factors = view_bit4_factors_for_query(segment);
      if (!factors.ok()) return Err(StoreError::segment(factors.error()));
      if (factors->empty()) {
        bounds = kUnbounded;
        break;
      }
      double lower = kInfinity, upper = 0.0;
      for (const Bit4FactorWords& w : *factors) {
        const SegmentNormBounds row = bit4_row_norm_bounds(Bit4Factors{w[0], w[1], w[2]});
        lower = std::min(lower, row.lower);
        upper = std::max(upper, row.upper);
        if (!std::isfinite(upper)) break;
      }
      bounds = std::isfinite(lower) && std::isfinite(upper) ? SegmentNormBounds{lower, upper} : kUnbounded;
      break;
    }
    default:
      return Err(StoreError::segment(SegmentError::geometry(fill_template(
          "vector norm enclosure does not support scheme {}", scheme_number(segment.meta.scheme)))));
  }
  // Concurrent queries may both compute; the first stored value is kept and
  // each uses its own for this call.
  segment.row_norm_bounds.offer(SegmentNormBounds(bounds));
  return bounds;
}

Result<double, StoreError> extend_norm_enclosure(std::span<const float> query, double ceiling,
                                                 double row_norm_upper_bound) {
  if (!std::isfinite(row_norm_upper_bound) || query.empty()) return Err(no_finite_ceiling());
  double s = -0.0;
  for (float v : query) s += static_cast<double>(v) * static_cast<double>(v);
  const double e = sum_of_squares_rounding(query.size());
  const double g = next_up(std::sqrt(std::max(s / (1.0 - 2.0 * e), 0.0)));
  const double sum = row_norm_upper_bound + g;
  const double y = next_up((1.0 + 2.0 * e) * (sum * sum));
  if (!std::isfinite(y)) return Err(no_finite_ceiling());
  return std::max(ceiling, y);
}

Result<double, StoreError> compute_norm_enclosure(std::span<const std::shared_ptr<SealedSegment>> sealed,
                                                  uint64_t active_rows, std::span<const Bit4Factors> active_factors,
                                                  std::span<const float> query) {
  double ceiling = 0.0;
  if (active_rows > 0) {
    QE_TRY(ceiling, extend_norm_enclosure(query, 0.0, active_rows_norm_upper_bound(active_rows, active_factors)));
  }
  for (const auto& segment : sealed) {
    // A segment a purge emptied stays listed until a merge drops it; it has
    // no row to bound, so it leaves the ceiling as it is, like an empty
    // active segment.
    if (segment->meta.row_count == 0) continue;
    QE_TRY(SegmentNormBounds bounds, sealed_segment_norm_bounds(*segment));
    QE_TRY(ceiling, extend_norm_enclosure(query, ceiling, bounds.upper));
  }
  return ceiling;
}

}  // namespace qe
