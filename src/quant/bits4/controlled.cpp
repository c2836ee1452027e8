#include "quant/bits4/controlled.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "quant/int8.h"

namespace qe {
namespace {

// A coordinate with |x_i| != 0. Its level rises from t - 1 to t at the scale
// threshold t / |x_i| (t = 1..7).
struct Magnitude {
  double abs_x;
  uint32_t dim;
};

// Walks every breakpoint (t / |x_i|, i, t) in ascending order of threshold,
// then dimension, then level, without sorting all 7d of them: with the
// magnitudes sorted by size descending (dimension ascending on equal size),
// the breakpoints of one level t already come in that order, so a merge of
// the seven per-level runs yields the whole sequence. (For a fixed t the f64
// thresholds of distinct f32 magnitudes never round to the same value, so
// equal thresholds within one run mean equal magnitudes.)
class BreakpointMerge {
 public:
  // `thresholds` holds 7 runs of dims.size() quotients, run t - 1 for level t.
  BreakpointMerge(const std::vector<Magnitude>& dims, const double* thresholds)
      : dims_(dims), thresholds_(thresholds), m_(dims.size()) {
    pos_[0] = 0;
    head_[0] = std::numeric_limits<double>::infinity();
    head_dim_[0] = std::numeric_limits<uint32_t>::max();
    for (int t = 1; t <= 7; ++t) {
      pos_[t] = 0;
      refresh(t);
    }
  }

  // Consumes the next breakpoint: its level, threshold and magnitude.
  int next(double& threshold, const Magnitude*& dim) {
    // Branch-free choice of the smallest head (the order is unpredictable),
    // as a tree of pairwise choices over slots 0..7; slot 0 is never chosen.
    const int a = pick(0, 1), b = pick(2, 3), c = pick(4, 5), e = pick(6, 7);
    const int best = pick(pick(a, b), pick(c, e));
    threshold = head_[best];
    dim = &dims_[pos_[best]];
    ++pos_[best];
    refresh(best);
    return best;
  }

 private:
  // The smaller of two heads, the lower dimension on equal thresholds (the
  // level order never matters: one dimension's thresholds all differ).
  int pick(int x, int y) const {
    const bool y_less = (head_[y] < head_[x]) | ((head_[y] == head_[x]) & (head_dim_[y] < head_dim_[x]));
    return y_less ? y : x;
  }

  void refresh(int t) {
    if (pos_[t] < m_) {
      head_[t] = thresholds_[static_cast<size_t>(t - 1) * m_ + pos_[t]];
      head_dim_[t] = dims_[pos_[t]].dim;
    } else {
      head_[t] = std::numeric_limits<double>::infinity();  // an exhausted run
      head_dim_[t] = std::numeric_limits<uint32_t>::max();
    }
  }

  const std::vector<Magnitude>& dims_;
  const double* thresholds_;
  const size_t m_;
  size_t pos_[8];
  double head_[8];
  uint32_t head_dim_[8];
};

}  // namespace

Result<Bit4Factors, QuantizationError> encode_bit4_controlled(std::span<const float> x,
                                                               std::span<uint8_t> out) {
  QE_TRY_VOID(check_quantization_input(x));
  const size_t d = x.size();
  if (out.size() != bit4_code_bytes(d))
    return Err(QuantizationError::output_length(bit4_code_bytes(d), out.size()));

  std::vector<Magnitude> dims;
  std::vector<uint8_t> level;
  std::vector<double> thresholds;
  try {
    dims.reserve(d);
    level.assign(d, 0);
    thresholds.resize(7 * d);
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
  std::sort(dims.begin(), dims.end(), [](const Magnitude& p, const Magnitude& q) {
    return p.abs_x != q.abs_x ? p.abs_x > q.abs_x : p.dim < q.dim;
  });

  // Sweep the scale upwards through the breakpoints. Raising c_i from t - 1 to
  // t adds |x_i| to L and 2t to J = sum (c_i + 1/2)^2 (in breakpoint order, so
  // the f64 sums are reproducible). Groups of equal thresholds are taken
  // whole, and only a strictly better objective moves the choice, so ties
  // keep the smaller scale.
  double l = 0.5 * s1;
  double j = 0.25 * static_cast<double>(d);
  double best = l * l / j;
  double best_l = l;
  bool scaled = false;    // whether any group was taken
  double best_threshold = 0.0;  // the last group taken
  const size_t m = dims.size();
  for (size_t t = 1; t <= 7; ++t)
    for (size_t p = 0; p < m; ++p)
      thresholds[(t - 1) * m + p] = static_cast<double>(t) / dims[p].abs_x;
  BreakpointMerge merge(dims, thresholds.data());
  const size_t total = 7 * m;
  double threshold = 0.0;
  const Magnitude* dim = nullptr;
  int t = total > 0 ? merge.next(threshold, dim) : 0;
  size_t consumed = total > 0 ? 1 : 0;
  while (t != 0) {
    const double group = threshold;
    for (; t != 0 && threshold == group;) {
      l += dim->abs_x;
      j += 2.0 * t;
      if (consumed == total) {
        t = 0;
      } else {
        t = merge.next(threshold, dim);
        ++consumed;
      }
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
    for (size_t p = 0; p < m; ++p) {
      uint8_t c = 0;
      for (uint8_t k = 1; k <= 7 && thresholds[(k - 1) * m + p] <= best_threshold; ++k) c = k;
      level[dims[p].dim] = c;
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
