#include "quant/int8.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "quant/splitmix64.h"

namespace qe {
namespace {

// The largest |v| of finite values (the callers checked them): the order of
// a finite |v| is the order of its bits as an unsigned number, and eight
// running maxima let the compiler keep them in one vector register instead
// of one float waiting on the last.
float max_abs(std::span<const float> x) {
  constexpr size_t kLanes = 8;
  uint32_t lanes[kLanes] = {};
  const size_t whole = x.size() / kLanes * kLanes;
  for (size_t i = 0; i < whole; i += kLanes)
    for (size_t l = 0; l < kLanes; ++l)
      lanes[l] = std::max(lanes[l], std::bit_cast<uint32_t>(x[i + l]) & 0x7fffffffu);
  uint32_t m = 0;
  for (size_t i = whole; i < x.size(); ++i) m = std::max(m, std::bit_cast<uint32_t>(x[i]) & 0x7fffffffu);
  for (const uint32_t lane : lanes) m = std::max(m, lane);
  return std::bit_cast<float>(m);
}

constexpr double kTwoPowMinus53 = 1.0 / 9007199254740992.0;

int8_t clamp_code(double v) { return static_cast<int8_t>(std::clamp(v, -127.0, 127.0)); }

// |v| <= 2^31 holds below: x / (max|x| / 127) lies within 127 in magnitude up
// to rounding. Integer conversion truncates exactly, so this and the floor in
// stochastic_code equal std::round (halves away from zero) and std::floor
// without a library call.
double round_half_away_small(double v) {
  const double t = static_cast<double>(static_cast<int64_t>(v));
  const double frac = v - t;  // exact
  if (frac >= 0.5) return t + 1.0;
  if (frac <= -0.5) return t - 1.0;
  return t;
}

// True when every value is finite (its exponent bits not all ones): every
// value is looked at, without an exit per value, so the compiler runs the
// loop a vector at a time.
bool all_finite(std::span<const float> x) {
  uint32_t non_finite = 0;
  for (const float v : x) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    non_finite |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return non_finite == 0;
}

// u = ((draw >> 11) + 0.5) / 2^53, in (0, 1).
double unit_draw(uint64_t draw) { return (static_cast<double>(draw >> 11) + 0.5) * kTwoPowMinus53; }

// floor(v), then one step up when u < v - floor(v), clamped to +-127, for
// |v| < 2^31 (a quotient here is within 127 up to rounding). The comparisons
// become 0 or 1 in integer arithmetic instead of branches, as they are a coin
// toss per position.
int32_t stochastic_code(double v, double u) {
  const int32_t truncated = static_cast<int32_t>(v);
  const int32_t below = truncated - static_cast<int32_t>(v < static_cast<double>(truncated));
  const int32_t code = below + static_cast<int32_t>(u < v - static_cast<double>(below));
  return std::clamp(code, -127, 127);
}

}  // namespace

int8_t stochastic_round_to_code(double v, uint64_t draw) {
  return static_cast<int8_t>(stochastic_code(v, unit_draw(draw)));
}

Result<void, QuantizationError> check_quantization_input(std::span<const float> x) {
  if (x.empty()) return Err(QuantizationError::empty_vector());
  if (x.size() > kMaxQuantizationDimension)
    return Err(QuantizationError::dimension_too_large(x.size()));
  if (all_finite(x)) return Ok{};
  for (size_t i = 0; i < x.size(); ++i) {
    if (!std::isfinite(x[i])) return Err(QuantizationError::non_finite(i));
  }
  return Ok{};
}

Result<Int8Codes, QuantizationError> quantize_int8_symmetric(std::span<const float> x) {
  QE_TRY_VOID(check_quantization_input(x));
  Int8Codes out;
  out.codes.assign(x.size(), 0);
  const float max = max_abs(x);
  if (max == 0.0f) return out;
  out.scale = static_cast<double>(max) / 127.0;
  int32_t sum = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const int8_t c = clamp_code(round_half_away_small(static_cast<double>(x[i]) / out.scale));
    out.codes[i] = c;
    sum += c;
  }
  out.code_sum = sum;
  return out;
}

Result<QuantizedQuery, QuantizationError> quantize_query_int8_stochastic(
    std::span<const float> x, uint64_t seed) {
  QuantizedQuery out;
  QE_TRY_VOID(quantize_query_int8_stochastic_into(x, seed, out));
  return out;
}

Result<void, QuantizationError> quantize_query_int8_stochastic_into(std::span<const float> x, uint64_t seed,
                                                                    QuantizedQuery& out) {
  QE_TRY_VOID(check_quantization_input(x));
  const float max = max_abs(x);
  const double h = static_cast<double>(max) / 127.0;
  try {
    out.codes.assign(x.size(), 0);
  } catch (const std::bad_alloc&) {
    return Err(QuantizationError::allocation_failed());
  }
  out.scale = 0.0;
  out.code_sum = 0;
  if (max == 0.0f) return Ok{};

  // Position i uses draw i of the seed. The draws are computed from their
  // positions, so a block of 32 is worked in passes in which no position
  // waits for another: its draws, its quotients, its codes; the codes are
  // then written as the block's even offsets, then its odd ones.
  const size_t n = x.size();
  int8_t* codes = out.codes.data();
  int32_t sum = 0;
  for (size_t start = 0; start < n; start += 32) {
    const size_t m = std::min<size_t>(32, n - start);
    double u[32], v[32];
    int32_t block[32];
    for (size_t j = 0; j < m; ++j) u[j] = unit_draw(SplitMix64::draw_at(seed, start + j));
    for (size_t j = 0; j < m; ++j) v[j] = static_cast<double>(x[start + j]) / h;
    for (size_t j = 0; j < m; ++j) {
      block[j] = stochastic_code(v[j], u[j]);
      sum += block[j];
    }
    int8_t* even = codes + start;
    int8_t* odd = even + (m + 1) / 2;
    for (size_t j = 0; j < m; j += 2) even[j / 2] = static_cast<int8_t>(block[j]);
    for (size_t j = 1; j < m; j += 2) odd[j / 2] = static_cast<int8_t>(block[j]);
  }
  out.scale = h / 2.0;
  out.code_sum = sum;
  return Ok{};
}

void lay_out_query_blocks(std::span<const int8_t> in, std::span<int8_t> out) {
  const size_t n = std::min(in.size(), out.size());
  size_t pos = 0;
  for (size_t start = 0; start < n; start += 32) {
    const size_t m = std::min<size_t>(32, n - start);
    for (size_t j = 0; j < m; j += 2) out[pos++] = in[start + j];
    for (size_t j = 1; j < m; j += 2) out[pos++] = in[start + j];
  }
}

}  // namespace qe
