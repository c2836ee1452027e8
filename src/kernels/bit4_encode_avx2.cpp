// AVX2 forms of the Bit4 encoder's loops (quant/bits4/encode_loops.h). The
// bucket of a threshold is exact by construction (an uncertain lane takes
// the scalar quotient), the rest is integer work, so every result equals
// the scalar form's.
#include <immintrin.h>

#include "kernels/avx2.h"

namespace qe {
namespace {

// One 4-lane step of the bucket table: magnitudes `a` (0 for zero lanes,
// which get count + 1), written for `lanes` lanes of dimension i onwards.
inline void assign_four(__m256d a, size_t i, size_t lanes, size_t d, double low, double scale, uint32_t count,
                        uint16_t* buckets) {
  const __m256d reciprocal = _mm256_div_pd(_mm256_set1_pd(1.0), a);
  const __m256d low_v = _mm256_set1_pd(low), scale_v = _mm256_set1_pd(scale);
  const __m256d count_v = _mm256_set1_pd(static_cast<double>(count));
  const __m256d above_v = _mm256_set1_pd(static_cast<double>(count) + 1.0);
  // A lane past the buckets takes count; a zero lane, whose thresholds are
  // infinite and so past them too, count + 1.
  const __m256d past_v = _mm256_blendv_pd(count_v, above_v, _mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_EQ_OQ));
  // A fraction within the margin of a whole number lies more than
  // 1/2 - margin away from 1/2.
  const __m256d half = _mm256_set1_pd(0.5), edge = _mm256_set1_pd(0.5 - kBit4BucketMargin);
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  for (uint32_t t = 1; t <= 7; ++t) {
    const __m256d threshold = _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(t)), reciprocal);
    const __m256d position = _mm256_mul_pd(_mm256_sub_pd(threshold, low_v), scale_v);
    const __m256d whole = _mm256_floor_pd(position);
    // Infinite positions (zero lanes) are not inside.
    const __m256d inside = _mm256_cmp_pd(position, above_v, _CMP_LT_OQ);
    const __m256d off_half = _mm256_and_pd(_mm256_sub_pd(_mm256_sub_pd(position, whole), half), abs_mask);
    const __m256d unsure = _mm256_and_pd(inside, _mm256_cmp_pd(off_half, edge, _CMP_GT_OQ));
    const __m256d bucket = _mm256_blendv_pd(past_v, _mm256_min_pd(whole, count_v), inside);
    __m128i b32 = _mm256_cvttpd_epi32(bucket);
    int uncertain = _mm256_movemask_pd(unsure);
    if (uncertain) {
      alignas(16) uint32_t out[4];
      alignas(32) double magnitudes[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(out), b32);
      _mm256_store_pd(magnitudes, a);
      while (uncertain) {
        const int lane = __builtin_ctz(static_cast<unsigned>(uncertain));
        uncertain &= uncertain - 1;
        out[lane] = bit4_exact_bucket(t, magnitudes[lane], low, scale, count);
      }
      b32 = _mm_load_si128(reinterpret_cast<const __m128i*>(out));
    }
    uint16_t* row = buckets + (t - 1) * d + i;
    const __m128i b16 = _mm_packus_epi32(b32, _mm_setzero_si128());
    if (lanes == 4) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(row), b16);
    } else {
      alignas(16) uint16_t out16[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(out16), b16);
      for (size_t k = 0; k < lanes; ++k) row[k] = out16[k];
    }
  }
}

}  // namespace

void bit4_assign_buckets_avx2(const float* x, size_t d, double low, double scale, uint32_t count,
                              uint16_t* buckets) {
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  size_t i = 0;
  for (; i + 4 <= d; i += 4) {
    const __m256d a = _mm256_and_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + i)), abs_mask);
    assign_four(a, i, 4, d, low, scale, count, buckets);
  }
  if (i < d) {
    alignas(16) float tail[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (size_t k = i; k < d; ++k) tail[k - i] = x[k];
    const __m256d a = _mm256_and_pd(_mm256_cvtps_pd(_mm_load_ps(tail)), abs_mask);
    assign_four(a, i, d - i, d, low, scale, count, buckets);
  }
}

size_t bit4_find_buckets_avx2(const uint16_t* buckets, size_t n, uint32_t low, uint32_t high, uint32_t* places) {
  // Entries are at most kBit4MaxBuckets + 1, so signed 16-bit comparisons
  // hold.
  const __m256i below = _mm256_set1_epi16(static_cast<int16_t>(low));
  const __m256i above = _mm256_set1_epi16(static_cast<int16_t>(high));
  size_t found = 0, k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buckets + k));
    const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi16(below, b), _mm256_cmpgt_epi16(b, above));
    // One bit per entry: the even bits of the byte mask.
    uint32_t hits = ~static_cast<uint32_t>(_mm256_movemask_epi8(outside)) & 0x55555555u;
    while (hits) {
      places[found++] = static_cast<uint32_t>(k + (static_cast<unsigned>(__builtin_ctz(hits)) >> 1));
      hits &= hits - 1;
    }
  }
  for (; k < n; ++k)
    if (buckets[k] >= low && buckets[k] <= high) places[found++] = static_cast<uint32_t>(k);
  return found;
}

void bit4_pack_levels_avx2(const float* x, size_t d, const uint16_t* buckets, uint32_t limit, uint8_t* code) {
  const __m256i limit_v = _mm256_set1_epi16(static_cast<int16_t>(limit));
  const __m256i eight = _mm256_set1_epi16(8), seven = _mm256_set1_epi16(7);
  size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    // minus_c = -(number of t with entry < limit), in 16-bit lanes.
    __m256i minus_c = _mm256_setzero_si256();
    for (size_t t = 0; t < 7; ++t) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buckets + t * d + i));
      minus_c = _mm256_add_epi16(minus_c, _mm256_cmpgt_epi16(limit_v, b));
    }
    // x >= 0 (both zeros included) as 16-bit lane masks in dimension order.
    const __m256 zero = _mm256_setzero_ps();
    const __m256i ge_lo = _mm256_castps_si256(_mm256_cmp_ps(_mm256_loadu_ps(x + i), zero, _CMP_GE_OQ));
    const __m256i ge_hi = _mm256_castps_si256(_mm256_cmp_ps(_mm256_loadu_ps(x + i + 8), zero, _CMP_GE_OQ));
    const __m256i ge = _mm256_permute4x64_epi64(_mm256_packs_epi32(ge_lo, ge_hi), _MM_SHUFFLE(3, 1, 2, 0));
    // nibble = c + 8 where x >= 0, 7 - c elsewhere.
    const __m256i nibble =
        _mm256_blendv_epi8(_mm256_add_epi16(seven, minus_c), _mm256_sub_epi16(eight, minus_c), ge);
    // Pairs (2j, 2j + 1) share a 32-bit lane: byte = even << 4 | odd.
    const __m256i packed = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(nibble, _mm256_set1_epi32(0xffff)), 4),
                                           _mm256_srli_epi32(nibble, 16));
    // Eight 32-bit lanes of bytes to eight bytes.
    const __m256i words = _mm256_packus_epi32(packed, packed);  // per 128-bit half: 4 words twice
    const __m256i bytes = _mm256_packus_epi16(words, words);    // per half: 4 bytes repeated
    const uint32_t low_half = static_cast<uint32_t>(_mm256_extract_epi32(bytes, 0));
    const uint32_t high_half = static_cast<uint32_t>(_mm256_extract_epi32(bytes, 4));
    const uint64_t eight_bytes = static_cast<uint64_t>(high_half) << 32 | low_half;
    __builtin_memcpy(code + i / 2, &eight_bytes, 8);
  }
  bit4_pack_levels_from(x, d, buckets, limit, i, code);
}

}  // namespace qe
