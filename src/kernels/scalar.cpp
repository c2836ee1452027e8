/*
 * Portable loops that compute the dot products, Hamming distances, Bit4 scores and negated squared
 * distances one pair of vectors at a time. The row forms cut one contiguous buffer into equal rows
 * and hand each to the matching single-pair function; the squared-distance form takes a pointer
 * per row instead. A Bit4 score passes through three stages: the raw nibble sum, its recentring
 * with the query sum, and the scaling by the row's factors. Integer sums are kept in uint32_t,
 * where wrapping is defined, and cast to signed only at the end. The functions share no state, so
 * they can be called in any order.
 */
#include "kernels/scalar.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "sys/prefetch.h"

namespace qe {
namespace {

// Products of two int8 values never overflow 32 bits; the sum wraps so that
// every kernel family agrees on any input, codes or not.
inline uint32_t int8_product(int8_t a, int8_t b) {
  // A negative product becomes its value modulo 2^32: -1 turns into 0xffffffff, and adding that
  // takes 1 off the sum.
  return static_cast<uint32_t>(static_cast<int32_t>(a) * static_cast<int32_t>(b));
}

// Maps 0..15 to the odd values -15..15: 0 gives -15, 7 gives -1, 8 gives 1. No nibble maps to
// zero.
inline int32_t nibble_weight(unsigned nibble) { return 2 * static_cast<int32_t>(nibble) - 15; }

}  // namespace

float half_to_float(uint16_t h) {
  // The magnitude bits moved to f32 positions: an f32 whose exponent field
  // is the half's. For finite values a multiplication by 2^112 rebases the
  // exponent exactly (subnormal halves land on normal f32 values); an
  // all-ones exponent (infinity, NaN with its payload) becomes the f32 one.
  const uint32_t magnitude = static_cast<uint32_t>(h & 0x7fffu) << 13;
  uint32_t bits;
  if ((h & 0x7c00u) == 0x7c00u) {
    bits = magnitude | 0x7f800000u;
  } else {
    // For 1.0 (0x3c00) the shifted bits are 0x07800000, which read as 2^-112, and the
    // multiplication gives 1.0. The smallest subnormal, 0x0001, reads as the f32 subnormal 2^-136
    // and becomes 2^-24, so this step needs subnormal inputs not to be flushed to zero.
    bits = std::bit_cast<uint32_t>(std::bit_cast<float>(magnitude) * 0x1p112f);
  }
  // The sign bit stays out of the multiplication and is put back here, which covers -0, infinities
  // and NaNs alike.
  return std::bit_cast<float>(bits | (static_cast<uint32_t>(h & 0x8000u) << 16));
}

int32_t int8_dot_scalar(const int8_t* a, size_t a_len, const int8_t* b, size_t b_len) {
  const size_t n = std::min(a_len, b_len);
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int8_product(a[i], b[i]);
  return static_cast<int32_t>(sum);
}

float f32_dot_scalar(const float* a, size_t a_len, const float* b, size_t b_len) {
  const size_t n = std::min(a_len, b_len);
  // Index order, each product rounded before the add (the build forbids
  // contraction into fused multiply-adds).
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float product = a[i] * b[i];
    sum += product;
  }
  return sum;
}

float f16_dot_scalar(const uint16_t* a, size_t a_len, const uint16_t* b, size_t b_len) {
  const size_t n = std::min(a_len, b_len);
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float product = half_to_float(a[i]) * half_to_float(b[i]);
    sum += product;
  }
  return sum;
}

uint32_t hamming_scalar(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  const size_t n = std::min(a_len, b_len);
  uint32_t sum = 0;
  size_t i = 0;
  // Whole 8-byte words first, then single bytes: n = 19 takes two words and three bytes. memcpy
  // allows any alignment, and byte order does not affect a bit count.
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    sum += static_cast<uint32_t>(std::popcount(x ^ y));
  }
  for (; i < n; ++i) sum += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(a[i] ^ b[i])));
  return sum;
}

void int8_dot_rows_scalar(const int8_t* query, size_t query_len, const int8_t* rows,
                          size_t rows_len, uint64_t stride, int32_t* out, size_t out_len) {
  // A zero stride would divide by zero below, so every output is set to 0 instead.
  if (stride == 0) {
    std::fill(out, out + out_len, 0);
    return;
  }
  // Only whole rows count: 10 bytes at stride 4 give 2 rows. Outputs past the count keep their old
  // contents.
  const size_t count = std::min<uint64_t>(out_len, rows_len / stride);
  for (size_t r = 0; r < count; ++r) out[r] = int8_dot_scalar(query, query_len, rows + r * stride, stride);
}

void hamming_rows_scalar(const uint8_t* query, size_t query_len, const uint8_t* rows,
                         size_t rows_len, uint64_t stride, uint32_t* out, size_t out_len) {
  if (stride == 0) {
    std::fill(out, out + out_len, 0u);
    return;
  }
  const size_t count = std::min<uint64_t>(out_len, rows_len / stride);
  for (size_t r = 0; r < count; ++r) out[r] = hamming_scalar(query, query_len, rows + r * stride, stride);
}

int32_t bit4_int8_dot_scalar(const int8_t* query, size_t query_len, const uint8_t* code,
                             size_t code_len) {
  // Half the query length rounded up, in a form that cannot overflow: 5 dimensions need 3 bytes.
  const size_t bytes = std::min(query_len / 2 + query_len % 2, code_len);
  uint32_t sum = 0;
  for (size_t j = 0; j < bytes; ++j) {
    sum += static_cast<uint32_t>(nibble_weight(code[j] >> 4) * query[2 * j]);
    // With an odd query length the last byte's low nibble has no query value and is skipped.
    if (2 * j + 1 < query_len)
      sum += static_cast<uint32_t>(nibble_weight(code[j] & 0x0f) * query[2 * j + 1]);
  }
  return static_cast<int32_t>(sum);
}

uint32_t bit4_raw_sum_from_block(const int8_t* query, size_t query_len, const uint8_t* code,
                                 size_t code_len, size_t first_block) {
  uint32_t sum = 0;
  // Each block of 32 query values uses 16 code bytes, so block 2 starts at value 64 and byte 32.
  for (size_t start = 32 * first_block; start < query_len; start += 32) {
    const size_t m = std::min<size_t>(32, query_len - start);
    // The high nibbles hold the first half of the block and the low nibbles the second. In a full
    // block, byte j pairs with q[j] and q[16 + j]; in a tail of 5, half is 3 and the last low
    // nibble is unused.
    const size_t half = m / 2 + m % 2;
    const size_t code_start = start / 2;
    // A block whose code bytes are missing ends the walk.
    if (code_len < code_start + half) break;
    const uint8_t* c = code + code_start;
    const int8_t* q = query + start;
    for (size_t j = 0; j < half; ++j) {
      sum += static_cast<uint32_t>(q[j] * static_cast<int32_t>(c[j] >> 4));
      if (half + j < m) sum += static_cast<uint32_t>(q[half + j] * static_cast<int32_t>(c[j] & 0x0f));
    }
  }
  return sum;
}

int32_t bit4_int8_dot_raw_scalar(const int8_t* query, size_t query_len, int32_t query_sum,
                                 const uint8_t* code, size_t code_len) {
  const uint32_t s = bit4_raw_sum_from_block(query, query_len, code, code_len, 0);
  // Query {3, -2} with nibbles 10 and 4 gives s = 22 and query_sum = 1, so 44 - 15 = 29, the same
  // as 3 * 5 + (-2) * (-7). This holds only if query_sum is the sum of the same query values.
  return static_cast<int32_t>(2u * s - 15u * static_cast<uint32_t>(query_sum));
}

void bit4_int8_dot_rows_scalar(const int8_t* query, size_t query_len, const uint8_t* codes,
                               size_t codes_len, uint64_t dims, int32_t* out, size_t out_len) {
  if (dims == 0) {
    std::fill(out, out + out_len, 0);
    return;
  }
  const uint64_t row_bytes = dims / 2 + dims % 2;
  const size_t count = std::min<uint64_t>(out_len, codes_len / row_bytes);
  for (size_t r = 0; r < count; ++r)
    out[r] = bit4_int8_dot_scalar(query, query_len, codes + r * row_bytes, row_bytes);
}

float bit4_estimate(int32_t v, const Bit4Factors& factors, double query_scale) {
  // The early return gives a plain +0, where the product could be -0, or NaN with an infinite f2.
  if (factors.f0 == 0.0f) return 0.0f;
  // The product of two f32 values is exact in f64, so rounding starts with query_scale; regrouping
  // the factors could change the last bit.
  const double norm_over_l = static_cast<double>(factors.f0) * static_cast<double>(factors.f2);
  return static_cast<float>((query_scale * norm_over_l) * static_cast<double>(v));
}

void bit4_score_lanes_scalar(const int8_t* query, size_t query_len, int32_t query_sum,
                             const uint8_t* const codes[4], size_t code_len,
                             const Bit4Factors factors[4], double query_scale, float out[4]) {
  for (int lane = 0; lane < 4; ++lane) {
    // Without this case an empty code would score as -15 * query_sum, scaled.
    if (code_len == 0) {
      out[lane] = 0.0f;
      continue;
    }
    const int32_t v =
        bit4_int8_dot_raw_scalar(query, query_len, query_sum, codes[lane], code_len);
    out[lane] = bit4_estimate(v, factors[lane], query_scale);
  }
}

void bit4_score_rows_scalar(const int8_t* query, size_t query_len, int32_t query_sum,
                            const uint8_t* codes, size_t codes_len, uint64_t dims,
                            const Bit4Factors* factors, size_t factors_len, double query_scale,
                            float* out, size_t out_len) {
  if (dims == 0) {
    std::fill(out, out + out_len, 0.0f);
    return;
  }
  const uint64_t f = dims / 2 + dims % 2;
  // Rows without code bytes or factors behind them are not scored.
  const size_t count = std::min<uint64_t>({out_len, codes_len / f, factors_len});
  size_t r = 0;
  // Groups of four and the single-row tail do the same arithmetic, so a row's score does not
  // depend on its position: 10 rows make two groups and two singles.
  for (; r + 4 <= count; r += 4) {
    const uint8_t* lanes[4] = {codes + r * f, codes + (r + 1) * f, codes + (r + 2) * f,
                               codes + (r + 3) * f};
    bit4_score_lanes_scalar(query, query_len, query_sum, lanes, f, factors + r, query_scale,
                            out + r);
  }
  for (; r < count; ++r) {
    const int32_t v = bit4_int8_dot_raw_scalar(query, query_len, query_sum, codes + r * f, f);
    out[r] = bit4_estimate(v, factors[r], query_scale);
  }
}

void f32_neg_squared_l2_rows_scalar(const float* query, size_t dims, const float* const* rows,
                                    size_t row_count, const float* const* ahead, double* out) {
  for (size_t r = 0; r < row_count; ++r) {
    // The head of the row scored next (four cache lines), asked for as each
    // row is scored.
    if (ahead != nullptr) prefetch_read_range(ahead[r], std::min<size_t>(dims, 64) * sizeof(float));
    const float* x = rows[r];
    double sum = 0.0;
    for (size_t i = 0; i < dims; ++i) {
      // Widening before subtracting keeps both operands exact, so the first rounding is that of
      // the f64 difference.
      const double diff = static_cast<double>(query[i]) - static_cast<double>(x[i]);
      sum += diff * diff;
    }
    // Negated so that a nearer row has the larger value: query {1, 2} and row {4, 6} give -25.
    out[r] = -sum;
  }
}

}  // namespace qe
