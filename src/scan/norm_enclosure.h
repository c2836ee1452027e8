// A certified, finite upper bound on the squared Euclidean distance between
// a query and any row of a pinned view, from the triangle inequality
// |q - x|^2 <= (|q| + |x|)^2 evaluated with outward rounding, so it is never
// below a true distance. Sealed segments keep their row-norm bounds once
// computed; the active segment's bound is recomputed on every call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "quant/bits4/factors.h"
#include "segment/segment_reader.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// n 2^-52 / (1 - n 2^-52): the relative rounding of a sum of n squares.
[[nodiscard]] double sum_of_squares_rounding(uint64_t n);

// Bounds on the norm a Bit4Factors record encodes (f0 * f1 widened by one
// f32 step of f1); {0, +inf} for a negative or NaN factor.
[[nodiscard]] SegmentNormBounds bit4_row_norm_bounds(const Bit4Factors& factors);

// An upper bound on the norm of an f32 row.
[[nodiscard]] double f32_row_norm_upper_bound(std::span<const float> row);

// The largest Bit4 row bound of the active segment's rows; +inf without a
// factor record for every row, or when a row admits no finite bound.
[[nodiscard]] double active_rows_norm_upper_bound(uint64_t row_count, std::span<const Bit4Factors> factors);

// A sealed segment's row-norm bounds, computed on first use and kept in the
// segment (the first stored value wins). F32 and Int8 segments from their
// rescore rows, Bit4 segments from their factors; other schemes fail.
[[nodiscard]] Result<SegmentNormBounds, StoreError> sealed_segment_norm_bounds(SealedSegment& segment);

// max(ceiling, a rounded-up (|q| + B)^2); fails when that is not finite
// (B not finite, an empty query, overflow).
[[nodiscard]] Result<double, StoreError> extend_norm_enclosure(std::span<const float> query, double ceiling,
                                                               double row_norm_upper_bound);

// The ceiling of a view: 0 for nothing, else extended by the active
// segment's bound (when it has rows) and each sealed segment's in order.
[[nodiscard]] Result<double, StoreError> compute_norm_enclosure(
    std::span<const std::shared_ptr<SealedSegment>> sealed, uint64_t active_rows,
    std::span<const Bit4Factors> active_factors, std::span<const float> query);

}  // namespace qe
