// AVX2 forms of the Bit4 x Int8 kernels. Integer sums are exact, so every
// result equals the scalar form bit for bit; the float estimate is computed
// by the shared scalar expression.
//
// Nibble products use _mm256_maddubs_epi16 (unsigned nibble x signed code):
// a pair sum is at most 2 * 15 * 128 in magnitude, far from saturation.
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

inline uint32_t hsum_epi32(__m128i s) {
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

inline __m256i load256(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Raw-nibble products of 32 code bytes (two 32-position blocks) with the
// query, whose codes were regrouped so that `q_hi` meets the high nibbles
// (first half of each block) and `q_lo` the low nibbles (second half). The
// result holds sixteen 16-bit sums of at most 4 * 15 * 128 = 7680 in
// magnitude, so four steps can be added in 16 bits before widening.
inline __m256i raw_step16(__m256i code, __m256i q_hi, __m256i q_lo) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(code, 4), mask);
  const __m256i lo = _mm256_and_si256(code, mask);
  return _mm256_add_epi16(_mm256_maddubs_epi16(hi, q_hi), _mm256_maddubs_epi16(lo, q_lo));
}

inline __m256i widen16(__m256i sums16) { return _mm256_madd_epi16(sums16, _mm256_set1_epi16(1)); }

// Steps of 64 positions summed in 16 bits before widening.
constexpr size_t kStepsPerWiden = 4;

// Splits 64 block-layout query codes so that lane 0 serves the first block
// and lane 1 the second: q_hi = both first halves, q_lo = both second halves.
inline void split_query(const int8_t* q, __m256i& q_hi, __m256i& q_lo) {
  const __m256i q0 = load256(q);
  const __m256i q1 = load256(q + 32);
  q_hi = _mm256_permute2x128_si256(q0, q1, 0x20);
  q_lo = _mm256_permute2x128_si256(q0, q1, 0x31);
}

// Number of 64-position steps whose blocks are both full and coded.
inline size_t full_pairs(size_t query_len, size_t code_len) {
  return min_len(query_len / 64, code_len / 32);
}

// The raw sum over blocks first_block, ...: one more full block with 16-byte
// vectors when there is one, then the scalar walk (partial last block and
// the rule that a block without code bytes ends the walk).
inline uint32_t raw_tail(const int8_t* query, size_t query_len, const uint8_t* code,
                         size_t code_len, size_t block) {
  uint32_t sum = 0;
  if (query_len >= 32 * (block + 1) && code_len >= 16 * (block + 1)) {
    const __m128i mask = _mm_set1_epi8(0x0f);
    const __m128i c = load128(code + 16 * block);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(c, 4), mask);
    const __m128i lo = _mm_and_si128(c, mask);
    const __m128i pairs = _mm_add_epi16(_mm_maddubs_epi16(hi, load128(query + 32 * block)),
                                        _mm_maddubs_epi16(lo, load128(query + 32 * block + 16)));
    sum = hsum_epi32(_mm_madd_epi16(pairs, _mm_set1_epi16(1)));
    ++block;
  }
  if (32 * block < query_len)
    sum += bit4_raw_sum_from_block(query, query_len, code, code_len, block);
  return sum;
}

inline uint32_t raw_sum(const int8_t* query, size_t query_len, const uint8_t* code,
                        size_t code_len) {
  const size_t pairs = full_pairs(query_len, code_len);
  __m256i acc = _mm256_setzero_si256();
  for (size_t k = 0; k < pairs;) {
    const size_t end = k + kStepsPerWiden < pairs ? k + kStepsPerWiden : pairs;
    __m256i sums16 = _mm256_setzero_si256();
    for (; k < end; ++k) {
      __m256i q_hi, q_lo;
      split_query(query + 64 * k, q_hi, q_lo);
      sums16 = _mm256_add_epi16(sums16, raw_step16(load256(code + 32 * k), q_hi, q_lo));
    }
    acc = _mm256_add_epi32(acc, widen16(sums16));
  }
  return hsum_epi32(acc) + raw_tail(query, query_len, code, code_len, 2 * pairs);
}

// Raw sums of four rows of one code length, loading the query once per step.
inline void raw_sums4(const int8_t* query, size_t query_len, const uint8_t* const codes[4],
                      size_t code_len, uint32_t sums[4]) {
  const size_t pairs = full_pairs(query_len, code_len);
  const uint8_t* c0 = codes[0];
  const uint8_t* c1 = codes[1];
  const uint8_t* c2 = codes[2];
  const uint8_t* c3 = codes[3];
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  __m256i acc2 = _mm256_setzero_si256(), acc3 = _mm256_setzero_si256();
  for (size_t k = 0; k < pairs;) {
    const size_t end = k + kStepsPerWiden < pairs ? k + kStepsPerWiden : pairs;
    __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
    __m256i s2 = _mm256_setzero_si256(), s3 = _mm256_setzero_si256();
    for (; k < end; ++k) {
      __m256i q_hi, q_lo;
      split_query(query + 64 * k, q_hi, q_lo);
      s0 = _mm256_add_epi16(s0, raw_step16(load256(c0 + 32 * k), q_hi, q_lo));
      s1 = _mm256_add_epi16(s1, raw_step16(load256(c1 + 32 * k), q_hi, q_lo));
      s2 = _mm256_add_epi16(s2, raw_step16(load256(c2 + 32 * k), q_hi, q_lo));
      s3 = _mm256_add_epi16(s3, raw_step16(load256(c3 + 32 * k), q_hi, q_lo));
    }
    acc0 = _mm256_add_epi32(acc0, widen16(s0));
    acc1 = _mm256_add_epi32(acc1, widen16(s1));
    acc2 = _mm256_add_epi32(acc2, widen16(s2));
    acc3 = _mm256_add_epi32(acc3, widen16(s3));
  }
  // Four horizontal sums at once: lane r of the result is row r's total.
  const __m256i h01 = _mm256_hadd_epi32(acc0, acc1);
  const __m256i h23 = _mm256_hadd_epi32(acc2, acc3);
  const __m256i h = _mm256_hadd_epi32(h01, h23);
  const __m128i totals = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), totals);
  if (2 * pairs * 32 < query_len)
    for (int r = 0; r < 4; ++r) sums[r] += raw_tail(query, query_len, codes[r], code_len, 2 * pairs);
}

// The estimate of one row, the same f64 expression as bit4_estimate() (the
// build forbids contraction, so it rounds identically).
inline float estimate(int32_t v, const Bit4Factors& factors, double query_scale) {
  if (factors.f0 == 0.0f) return 0.0f;
  const double norm_over_l = static_cast<double>(factors.f0) * static_cast<double>(factors.f2);
  return static_cast<float>((query_scale * norm_over_l) * static_cast<double>(v));
}

inline int32_t raw_value(uint32_t sum, int32_t query_sum) {
  return static_cast<int32_t>(2u * sum - 15u * static_cast<uint32_t>(query_sum));
}

}  // namespace

int32_t bit4_int8_dot_avx2(const int8_t* query, size_t query_len, const uint8_t* code,
                           size_t code_len) {
  // 32 dimensions per step: 16 code bytes whose nibbles, interleaved, follow
  // dimension order. sum (2n - 15) q = 2 * sum n q - 15 * sum q.
  const size_t chunks = min_len(query_len / 32, code_len / 16);
  const __m128i mask = _mm_set1_epi8(0x0f);
  const __m256i ones8 = _mm256_set1_epi8(1);
  const __m256i ones16 = _mm256_set1_epi16(1);
  __m256i acc_nq = _mm256_setzero_si256();
  __m256i acc_q = _mm256_setzero_si256();
  for (size_t c = 0; c < chunks; ++c) {
    const __m128i bytes = load128(code + 16 * c);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), mask);
    const __m128i lo = _mm_and_si128(bytes, mask);
    const __m256i nibbles = _mm256_set_m128i(_mm_unpackhi_epi8(hi, lo), _mm_unpacklo_epi8(hi, lo));
    const __m256i q = load256(query + 32 * c);
    acc_nq = _mm256_add_epi32(acc_nq, _mm256_madd_epi16(_mm256_maddubs_epi16(nibbles, q), ones16));
    acc_q = _mm256_add_epi32(acc_q, _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, q), ones16));
  }
  const uint32_t head = 2u * hsum_epi32(acc_nq) - 15u * hsum_epi32(acc_q);
  const uint32_t tail = static_cast<uint32_t>(bit4_int8_dot_scalar(
      query + 32 * chunks, query_len - 32 * chunks, code + 16 * chunks, code_len - 16 * chunks));
  return static_cast<int32_t>(head + tail);
}

int32_t bit4_int8_dot_raw_avx2(const int8_t* query, size_t query_len, int32_t query_sum,
                               const uint8_t* code, size_t code_len) {
  return raw_value(raw_sum(query, query_len, code, code_len), query_sum);
}

void bit4_int8_dot_rows_avx2(const int8_t* query, size_t query_len, const uint8_t* codes,
                             size_t codes_len, uint64_t dims, int32_t* out, size_t out_len) {
  if (dims == 0) {
    for (size_t r = 0; r < out_len; ++r) out[r] = 0;
    return;
  }
  const uint64_t row_bytes = dims / 2 + dims % 2;
  const size_t count = min_len(out_len, codes_len / row_bytes);
  for (size_t r = 0; r < count; ++r)
    out[r] = bit4_int8_dot_avx2(query, query_len, codes + r * row_bytes, row_bytes);
}

void bit4_score_lanes_avx2(const int8_t* query, size_t query_len, int32_t query_sum,
                           const uint8_t* const codes[4], size_t code_len,
                           const Bit4Factors factors[4], double query_scale, float out[4]) {
  if (code_len == 0) {
    for (int r = 0; r < 4; ++r) out[r] = 0.0f;
    return;
  }
  uint32_t sums[4];
  raw_sums4(query, query_len, codes, code_len, sums);
  // The four estimates side by side: every lane performs the scalar
  // expression's operations in the same order, so each rounds identically.
  int32_t values[4];
  for (int r = 0; r < 4; ++r) values[r] = raw_value(sums[r], query_sum);
  const __m128 f0 = _mm_setr_ps(factors[0].f0, factors[1].f0, factors[2].f0, factors[3].f0);
  const __m128 f2 = _mm_setr_ps(factors[0].f2, factors[1].f2, factors[2].f2, factors[3].f2);
  const __m256d norm_over_l = _mm256_mul_pd(_mm256_cvtps_pd(f0), _mm256_cvtps_pd(f2));
  const __m256d scaled = _mm256_mul_pd(_mm256_set1_pd(query_scale), norm_over_l);
  const __m256d v = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)));
  const __m128 estimates = _mm256_cvtpd_ps(_mm256_mul_pd(scaled, v));
  const __m128 zero_f0 = _mm_cmpeq_ps(f0, _mm_setzero_ps());
  _mm_storeu_ps(out, _mm_andnot_ps(zero_f0, estimates));
}

void bit4_score_rows_avx2(const int8_t* query, size_t query_len, int32_t query_sum,
                          const uint8_t* codes, size_t codes_len, uint64_t dims,
                          const Bit4Factors* factors, size_t factors_len, double query_scale,
                          float* out, size_t out_len) {
  if (dims == 0) {
    for (size_t r = 0; r < out_len; ++r) out[r] = 0.0f;
    return;
  }
  const uint64_t f = dims / 2 + dims % 2;
  const size_t count = min_len(min_len(out_len, codes_len / f), factors_len);
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const uint8_t* lanes[4] = {codes + r * f, codes + (r + 1) * f, codes + (r + 2) * f,
                               codes + (r + 3) * f};
    bit4_score_lanes_avx2(query, query_len, query_sum, lanes, f, factors + r, query_scale,
                          out + r);
  }
  for (; r < count; ++r) {
    const uint32_t sum = raw_sum(query, query_len, codes + r * f, f);
    out[r] = estimate(raw_value(sum, query_sum), factors[r], query_scale);
  }
}

}  // namespace qe
