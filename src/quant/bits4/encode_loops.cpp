#include "quant/bits4/encode_loops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qe {

uint16_t bit4_exact_bucket(uint32_t t, double a, double low, double scale, uint32_t count) {
  const double position = (static_cast<double>(t) / a - low) * scale;
  return static_cast<uint16_t>(position < static_cast<double>(count) ? static_cast<uint32_t>(position) : count);
}

void bit4_assign_buckets_scalar(const float* x, size_t d, double low, double scale, uint32_t count,
                                uint16_t* buckets) {
  const double above = static_cast<double>(count) + 1.0;
  for (size_t i = 0; i < d; ++i) {
    const double a = std::fabs(static_cast<double>(x[i]));
    if (a == 0.0) {
      for (size_t t = 0; t < 7; ++t) buckets[t * d + i] = static_cast<uint16_t>(count + 1);
      continue;
    }
    const double reciprocal = 1.0 / a;
    for (uint32_t t = 1; t <= 7; ++t) {
      // Every threshold is at least `low`, so the position is not negative.
      const double position = (static_cast<double>(t) * reciprocal - low) * scale;
      uint32_t bucket = count;
      if (position < above) {
        const uint32_t whole = static_cast<uint32_t>(position);
        const double fraction = position - static_cast<double>(whole);
        if (fraction < kBit4BucketMargin || fraction > 1.0 - kBit4BucketMargin)
          bucket = bit4_exact_bucket(t, a, low, scale, count);
        else
          bucket = whole < count ? whole : count;
      }
      buckets[(t - 1) * d + i] = static_cast<uint16_t>(bucket);
    }
  }
}

size_t bit4_find_buckets_scalar(const uint16_t* buckets, size_t n, uint32_t low, uint32_t high, uint32_t* places) {
  size_t found = 0;
  for (size_t k = 0; k < n; ++k) {
    places[found] = static_cast<uint32_t>(k);
    found += static_cast<uint32_t>(buckets[k] - low) <= high - low;
  }
  return found;
}

void bit4_pack_levels_from(const float* x, size_t d, const uint16_t* buckets, uint32_t limit, size_t first,
                           uint8_t* code) {
  auto nibble = [&](size_t i) {
    uint32_t c = 0;
    for (size_t t = 0; t < 7; ++t) c += buckets[t * d + i] < limit;
    // -0.0 >= 0 holds, so both zeros code as the non-negative level.
    return static_cast<uint8_t>(x[i] >= 0.0f ? c + 8 : 7 - c);
  };
  size_t i = first;
  for (; i + 1 < d; i += 2) code[i / 2] = static_cast<uint8_t>(nibble(i) << 4 | nibble(i + 1));
  if (i < d) code[i / 2] = static_cast<uint8_t>(nibble(i) << 4);
}

namespace {

// The (threshold, key) order as one comparison of two words each: the
// bits of a positive double ascend with its value.
inline bool breakpoint_before(const Bit4Breakpoint& a, const Bit4Breakpoint& b) {
  uint64_t x, y;
  std::memcpy(&x, &a.threshold, sizeof x);
  std::memcpy(&y, &b.threshold, sizeof y);
  return (x < y) | ((x == y) & (a.key < b.key));
}

}  // namespace

// An insertion sort for the few a bucket usually holds, an n log n sort for
// the many it may.
void bit4_sort_breakpoints_scalar(Bit4Breakpoint* breakpoints, size_t n) {
  constexpr size_t kInsertionMost = 24;
  Bit4Breakpoint* begin = breakpoints;
  Bit4Breakpoint* end = breakpoints + n;
  if (n > kInsertionMost) {
    std::sort(begin, end, breakpoint_before);
    return;
  }
  for (Bit4Breakpoint* i = begin + 1; i < end; ++i) {
    const Bit4Breakpoint v = *i;
    Bit4Breakpoint* j = i;
    for (; j > begin && breakpoint_before(v, j[-1]); --j) *j = j[-1];
    *j = v;
  }
}

void bit4_pack_levels_scalar(const float* x, size_t d, const uint16_t* buckets, uint32_t limit, uint8_t* code) {
  bit4_pack_levels_from(x, d, buckets, limit, 0, code);
}

}  // namespace qe
