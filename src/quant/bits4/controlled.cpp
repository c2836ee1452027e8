#include "quant/bits4/controlled.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "quant/int8.h"

namespace qe {
namespace {

// A coordinate with |x_i| != 0, whose level rises from t - 1 to t at the scale
// threshold t / |x_i| (t = 1..7).
struct Magnitude {
  double abs_x;
  uint32_t dim;
};

// One breakpoint. `key` = dim << 3 | t orders equal thresholds by dimension,
// then level; |x_dim| is exact in f32.
struct Breakpoint {
  double threshold;
  uint32_t key;
  float abs_x;
};
static_assert(sizeof(Breakpoint) == 16);

inline bool breakpoint_less(const Breakpoint& a, const Breakpoint& b) {
  return a.threshold < b.threshold || (a.threshold == b.threshold && a.key < b.key);
}

// Merges two ascending runs into `out`, choosing without branches: the order
// of the two runs' elements is unpredictable.
void merge_runs(const Breakpoint* a, size_t na, const Breakpoint* b, size_t nb, Breakpoint* out) {
  size_t i = 0, j = 0, k = 0;
  while (i < na && j < nb) {
    const bool take_b = breakpoint_less(b[j], a[i]);
    out[k++] = *(take_b ? &b[j] : &a[i]);
    j += take_b;
    i += !take_b;
  }
  for (; i < na; ++i) out[k++] = a[i];
  for (; j < nb; ++j) out[k++] = b[j];
}

}  // namespace

Result<Bit4Factors, QuantizationError> encode_bit4_controlled(std::span<const float> x,
                                                               std::span<uint8_t> out) {
  QE_TRY_VOID(check_quantization_input(x));
  const size_t d = x.size();
  if (out.size() != bit4_code_bytes(d))
    return Err(QuantizationError::output_length(bit4_code_bytes(d), out.size()));

  std::vector<Magnitude> dims;
  std::vector<uint8_t> level;
  std::vector<Breakpoint> scratch;
  try {
    dims.reserve(d);
    level.assign(d, 0);
    scratch.resize(14 * d);  // two arrays of 7d breakpoints: 224 bytes per dimension
  } catch (const std::bad_alloc&) {
    return Err(QuantizationError::allocation_failed());
  }

  double s1 = 0.0, s2 = 0.0, max = 0.0;
  for (size_t i = 0; i < d; ++i) {
    const double a = std::fabs(static_cast<double>(x[i]));
    if (a != 0.0) dims.push_back({a, static_cast<uint32_t>(i)});
    s1 += a;
    s2 += a * a;
    if (a > max) max = a;
  }

  // The breakpoints in ascending (threshold, dimension, level) order, without
  // sorting all 7d of them: with the magnitudes sorted by size descending
  // (dimension ascending on equal size), the breakpoints of one level t
  // already come in that order, so seven runs need only be merged. (For one
  // t, the f64 quotients of distinct f32 magnitudes never round to the same
  // value, so equal thresholds within a run mean equal magnitudes.)
  std::sort(dims.begin(), dims.end(), [](const Magnitude& p, const Magnitude& q) {
    return p.abs_x != q.abs_x ? p.abs_x > q.abs_x : p.dim < q.dim;
  });
  const size_t m = dims.size();
  Breakpoint* runs = scratch.data();       // run t at (t - 1) * m
  Breakpoint* merged = scratch.data() + 7 * d;
  for (uint32_t t = 1; t <= 7; ++t) {
    for (size_t p = 0; p < m; ++p) {
      runs[(t - 1) * m + p] = {static_cast<double>(t) / dims[p].abs_x, dims[p].dim << 3 | t,
                               static_cast<float>(dims[p].abs_x)};
    }
  }
  // A tree of two-way merges, reusing consumed space:
  // (1,2) (3,4) (5,6) -> merged; (56,7) and (12,34) -> runs; all -> merged.
  Breakpoint* r = runs;
  merge_runs(r, m, r + m, m, merged);
  merge_runs(r + 2 * m, m, r + 3 * m, m, merged + 2 * m);
  merge_runs(r + 4 * m, m, r + 5 * m, m, merged + 4 * m);
  merge_runs(merged + 4 * m, 2 * m, r + 6 * m, m, r);
  merge_runs(merged, 2 * m, merged + 2 * m, 2 * m, r + 3 * m);
  merge_runs(r, 3 * m, r + 3 * m, 4 * m, merged);
  const size_t total = 7 * m;

  // Sweep the scale upwards through the breakpoints. Raising c_i from t - 1 to
  // t adds |x_i| to L and 2t to J = sum (c_i + 1/2)^2 (in breakpoint order, so
  // the f64 sums are reproducible). Groups of equal thresholds are taken
  // whole, and only a strictly better objective moves the choice, so ties
  // keep the smaller scale.
  double l = 0.5 * s1;
  double j = 0.25 * static_cast<double>(d);
  double best = l * l / j;
  double best_l = l;
  bool scaled = false;          // whether any group was taken
  double best_threshold = 0.0;  // the last group taken
  for (size_t i = 0; i < total;) {
    const double group = merged[i].threshold;
    for (; i < total && merged[i].threshold == group; ++i) {
      l += static_cast<double>(merged[i].abs_x);
      j += static_cast<double>(2 * (merged[i].key & 7));
    }
    // The quotient decides; skip it when the product test shows it falls
    // clearly short of the best (a margin far above the rounding error).
    const double l2 = l * l;
    if (l2 < best * j * (1.0 - 0x1p-30)) continue;
    const double objective = l2 / j;
    if (best < objective) {
      best = objective;
      best_l = l;
      best_threshold = group;
      scaled = true;
    }
  }
  // Each level is the number of a dimension's thresholds not above the last
  // group taken (the same f64 quotients as in the sweep).
  if (scaled) {
    for (const Magnitude& mag : dims) {
      uint8_t c = 0;
      for (uint8_t k = 1; k <= 7 && static_cast<double>(k) / mag.abs_x <= best_threshold; ++k) c = k;
      level[mag.dim] = c;
    }
  }

  for (size_t byte = 0; byte < out.size(); ++byte) {
    uint8_t packed = 0;
    for (size_t half = 0; half < 2; ++half) {
      const size_t i = 2 * byte + half;
      if (i >= d) break;
      // -0.0 >= 0 holds, so both zeros code as the non-negative level.
      const uint8_t nibble = x[i] >= 0.0f ? static_cast<uint8_t>(level[i] + 8)
                                          : static_cast<uint8_t>(7 - level[i]);
      packed |= static_cast<uint8_t>(half == 0 ? nibble << 4 : nibble);
    }
    out[byte] = packed;
  }

  if (s2 == 0.0) return Bit4Factors{};
  return Bit4Factors{static_cast<float>(max), static_cast<float>(std::sqrt(s2) / max),
                     static_cast<float>(s2 / (max * best_l))};
}

}  // namespace qe
