#include "quant/bits4/controlled.h"

#include <cmath>
#include <new>
#include <vector>

#include "quant/int8.h"

namespace qe {
namespace {

// The scale at which dimension `dim` would move from level t - 1 to level t.
struct Breakpoint {
  double threshold;  // t / |x_dim|
  uint64_t dim;
  double abs_x;
  uint8_t level;
};

bool breakpoint_less(const Breakpoint& a, const Breakpoint& b) {
  if (a.threshold != b.threshold) return a.threshold < b.threshold;
  if (a.dim != b.dim) return a.dim < b.dim;
  return a.level < b.level;
}

void sift_down(Breakpoint* v, size_t root, size_t end) {
  for (;;) {
    size_t child = 2 * root + 1;
    if (child >= end) return;
    if (child + 1 < end && breakpoint_less(v[child], v[child + 1])) ++child;
    if (!breakpoint_less(v[root], v[child])) return;
    std::swap(v[root], v[child]);
    root = child;
  }
}

// In-place heap sort: no recursion and no memory beyond the array.
void heap_sort(std::vector<Breakpoint>& bp) {
  const size_t k = bp.size();
  if (k < 2) return;
  for (size_t i = k / 2; i-- > 0;) sift_down(bp.data(), i, k);
  for (size_t end = k - 1; end > 0; --end) {
    std::swap(bp[0], bp[end]);
    sift_down(bp.data(), 0, end);
  }
}

}  // namespace

Result<Bit4Factors, QuantizationError> encode_bit4_controlled(std::span<const float> x,
                                                               std::span<uint8_t> out) {
  QE_TRY_VOID(check_quantization_input(x));
  const size_t d = x.size();
  if (out.size() != bit4_code_bytes(d))
    return Err(QuantizationError::output_length(bit4_code_bytes(d), out.size()));

  std::vector<Breakpoint> bp;
  std::vector<uint8_t> level;
  try {
    bp.reserve(7 * d);
    level.assign(d, 0);
  } catch (const std::bad_alloc&) {
    return Err(QuantizationError::allocation_failed());
  }

  double s1 = 0.0, s2 = 0.0, max = 0.0;
  for (size_t i = 0; i < d; ++i) {
    const double a = std::fabs(static_cast<double>(x[i]));
    if (a != 0.0) {
      for (uint8_t t = 1; t <= 7; ++t) bp.push_back({static_cast<double>(t) / a, i, a, t});
    }
    s1 += a;
    s2 += a * a;
    if (a > max) max = a;
  }
  heap_sort(bp);

  // Sweep the scale upwards. Raising c_i from t - 1 to t adds |x_i| to L and
  // 2t to J = sum (c_i + 1/2)^2. Groups of equal thresholds are taken whole, and
  // only a strictly better objective moves the choice, so ties keep the
  // smaller scale.
  double l = 0.5 * s1;
  double j = 0.25 * static_cast<double>(d);
  double best = l * l / j;
  double best_l = l;
  size_t best_n = 0;
  for (size_t i = 0; i < bp.size();) {
    const double threshold = bp[i].threshold;
    for (; i < bp.size() && bp[i].threshold == threshold; ++i) {
      l += bp[i].abs_x;
      j += 2.0 * bp[i].level;
    }
    const double objective = l * l / j;
    if (best < objective) {
      best = objective;
      best_n = i;
      best_l = l;
    }
  }
  for (size_t i = 0; i < best_n; ++i) level[bp[i].dim] = bp[i].level;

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
