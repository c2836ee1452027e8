// AVX2 forms of the dot products and Hamming distances.
//
// Everything here has internal linkage or is a kernel entry point; no
// standard-library template is used, so no AVX2-compiled copy of shared code
// can leak into callers on other processors.
#include <immintrin.h>

#include "kernels/avx2.h"
#include "kernels/scalar.h"

namespace qe {
namespace {

inline size_t min_len(size_t a, size_t b) { return a < b ? a : b; }

inline uint32_t hsum_epi32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// Reduction of the sixteen accumulator lanes of the blocked float dot
// products. `lo` holds the lanes of indices 0..7 (mod 16), `hi` those of
// 8..15. Viewed as four 4-lane accumulators acc0..acc3 (lo = acc0|acc1,
// hi = acc2|acc3), they combine lane-wise as (acc0 + acc1) + (acc2 + acc3),
// and the four lanes as (l0 + l1) + (l2 + l3).
inline float reduce_blocked(__m256 lo, __m256 hi) {
  const __m128 s01 = _mm_add_ps(_mm256_castps256_ps128(lo), _mm256_extractf128_ps(lo, 1));
  const __m128 s23 = _mm_add_ps(_mm256_castps256_ps128(hi), _mm256_extractf128_ps(hi, 1));
  const __m128 s = _mm_add_ps(s01, s23);
  const __m128 pairs = _mm_add_ps(s, _mm_movehdup_ps(s));  // l0+l1, _, l2+l3, _
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

inline __m256 load_half8_f16c(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m256 load_half8_soft(const uint16_t* p) {
  alignas(32) float f[8];
  for (int i = 0; i < 8; ++i) f[i] = half_to_float(p[i]);
  return _mm256_load_ps(f);
}

// The float dot-product shape shared by f32 and f16: over the largest
// multiple of 16 elements, fused multiply-adds into sixteen lanes (lane =
// index mod 16), then the reduction above, then the remaining elements in
// index order with separately rounded products.
template <class Load, class Scalar, class T>
inline float blocked_dot(const T* a, const T* b, size_t n, Load load, Scalar scalar) {
  const size_t blocked = n & ~static_cast<size_t>(15);
  __m256 lo = _mm256_setzero_ps();
  __m256 hi = _mm256_setzero_ps();
  for (size_t i = 0; i < blocked; i += 16) {
    lo = _mm256_fmadd_ps(load(a + i), load(b + i), lo);
    hi = _mm256_fmadd_ps(load(a + i + 8), load(b + i + 8), hi);
  }
  float sum = reduce_blocked(lo, hi);
  for (size_t i = blocked; i < n; ++i) {
    const float product = scalar(a[i]) * scalar(b[i]);
    sum += product;
  }
  return sum;
}

// Per-byte population counts of a 32-byte vector (nibble table lookups).
inline __m256i popcount_bytes(__m256i x) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                                         2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low_mask = _mm256_set1_epi8(0x0f);
  const __m256i lo = _mm256_and_si256(x, low_mask);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low_mask);
  return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}

}  // namespace

int32_t int8_dot_avx2(const int8_t* a, size_t a_len, const int8_t* b, size_t b_len) {
  const size_t n = min_len(a_len, b_len);
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i a_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(va));
    const __m256i a_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(va, 1));
    const __m256i b_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(vb));
    const __m256i b_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(vb, 1));
    // Pairs of 16-bit products fit 32 bits even for -128 * -128.
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a_lo, b_lo));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(a_hi, b_hi));
  }
  uint32_t sum = hsum_epi32(_mm256_add_epi32(acc0, acc1));
  for (; i < n; ++i)
    sum += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]));
  return static_cast<int32_t>(sum);
}

float f32_dot_avx2(const float* a, size_t a_len, const float* b, size_t b_len) {
  return blocked_dot(
      a, b, min_len(a_len, b_len), [](const float* p) { return _mm256_loadu_ps(p); },
      [](float v) { return v; });
}

float f16_dot_avx2_f16c(const uint16_t* a, size_t a_len, const uint16_t* b, size_t b_len) {
  return blocked_dot(a, b, min_len(a_len, b_len), load_half8_f16c,
                     [](uint16_t v) { return _cvtsh_ss(v); });
}

float f16_dot_avx2_soft(const uint16_t* a, size_t a_len, const uint16_t* b, size_t b_len) {
  return blocked_dot(a, b, min_len(a_len, b_len), load_half8_soft, half_to_float);
}

uint32_t hamming_avx2(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  const size_t n = min_len(a_len, b_len);
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(popcount_bytes(x), _mm256_setzero_si256()));
  }
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  uint64_t total = static_cast<uint64_t>(_mm_cvtsi128_si64(s)) +
                   static_cast<uint64_t>(_mm_extract_epi64(s, 1));
  uint32_t sum = static_cast<uint32_t>(total);
  return sum + hamming_scalar(a + i, n - i, b + i, n - i);
}

void int8_dot_rows_avx2(const int8_t* query, size_t query_len, const int8_t* rows,
                        size_t rows_len, uint64_t stride, int32_t* out, size_t out_len) {
  if (stride == 0) {
    for (size_t r = 0; r < out_len; ++r) out[r] = 0;
    return;
  }
  const size_t count = min_len(out_len, rows_len / stride);
  for (size_t r = 0; r < count; ++r) out[r] = int8_dot_avx2(query, query_len, rows + r * stride, stride);
}

void hamming_rows_avx2(const uint8_t* query, size_t query_len, const uint8_t* rows,
                       size_t rows_len, uint64_t stride, uint32_t* out, size_t out_len) {
  if (stride == 0) {
    for (size_t r = 0; r < out_len; ++r) out[r] = 0;
    return;
  }
  const size_t count = min_len(out_len, rows_len / stride);
  for (size_t r = 0; r < count; ++r) out[r] = hamming_avx2(query, query_len, rows + r * stride, stride);
}

}  // namespace qe
