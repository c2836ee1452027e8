// The inner loops of the Bit4 encoder, as plain functions so that the
// distance-kernel table can carry vectorized forms of them. Every form
// computes exactly the values described here.
//
// The encoder's scale search puts each threshold t / |x_i| (t = 1..7, the f64
// quotient) into a bucket: floor((threshold - low) * scale), each operation
// rounded to f64, when that is below `count`; `count` when it is not; and
// count + 1 for every t of a zero coordinate, which has no thresholds. The
// table of a d-dimensional vector holds the bucket of t / |x_i| at
// (t - 1) * d + i.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qe {

// `count` is at most kBit4MaxBuckets.
inline constexpr uint32_t kBit4MaxBuckets = 4096;

// One scale threshold of the encoder's search: t / |x_i| with `key` its
// place in the bucket table times 8, plus t, and |x_i| (exact in f32).
struct Bit4Breakpoint {
  double threshold;
  uint32_t key;
  float abs_x;
};
static_assert(sizeof(Bit4Breakpoint) == 16);

// Fills the bucket table of x (7d entries); low > 0 is at most every
// threshold, scale > 0.
using Bit4AssignBucketsFn = void (*)(const float* x, size_t d, double low, double scale, uint32_t count,
                                     uint16_t* buckets);
// Writes the places (indices) of the table entries in low..high, ascending,
// and returns how many there are.
using Bit4FindBucketsFn = size_t (*)(const uint16_t* buckets, size_t n, uint32_t low, uint32_t high,
                                     uint32_t* places);
// The Bit4 code of x (bit4_code_bytes(d) bytes) whose level c_i is the number
// of t = 1..7 whose table entry is below `limit`.
using Bit4PackLevelsFn = void (*)(const float* x, size_t d, const uint16_t* buckets, uint32_t limit,
                                  uint8_t* code);

// Sorts n breakpoints in place by threshold, then key. The encoder sorts the
// thresholds of each bucket it sweeps; (threshold, key) pairs are distinct,
// so every form puts them in the same order.
using Bit4SortBreakpointsFn = void (*)(Bit4Breakpoint* breakpoints, size_t n);

struct Bit4EncodeLoops {
  Bit4AssignBucketsFn assign_buckets;
  Bit4FindBucketsFn find_buckets;
  Bit4PackLevelsFn pack_levels;
  Bit4SortBreakpointsFn sort_breakpoints;
};

// The scalar forms.
void bit4_assign_buckets_scalar(const float* x, size_t d, double low, double scale, uint32_t count,
                                uint16_t* buckets);
size_t bit4_find_buckets_scalar(const uint16_t* buckets, size_t n, uint32_t low, uint32_t high, uint32_t* places);
void bit4_pack_levels_scalar(const float* x, size_t d, const uint16_t* buckets, uint32_t limit, uint8_t* code);
void bit4_sort_breakpoints_scalar(Bit4Breakpoint* breakpoints, size_t n);
// The scalar form's bytes from dimension `first` (even) on: the vector forms
// finish their rows with it.
void bit4_pack_levels_from(const float* x, size_t d, const uint16_t* buckets, uint32_t limit, size_t first,
                           uint8_t* code);
inline constexpr Bit4EncodeLoops kScalarBit4EncodeLoops{bit4_assign_buckets_scalar, bit4_find_buckets_scalar,
                                                        bit4_pack_levels_scalar, bit4_sort_breakpoints_scalar};

// Forms may find a bucket from t * (1 / |x_i|), which lies within 2^-50 of
// the quotient relatively, so that its position is within 2^-38 of the
// quotient's for any position below count + 1: that position decides unless
// it lies within kBit4BucketMargin of a whole number, where the quotient must
// (bit4_exact_bucket).
inline constexpr double kBit4BucketMargin = 0x1p-30;

// The bucket of the quotient t / a (a > 0).
uint16_t bit4_exact_bucket(uint32_t t, double a, double low, double scale, uint32_t count);

}  // namespace qe
