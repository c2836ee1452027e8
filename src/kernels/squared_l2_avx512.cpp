// Negated squared distances of f32 rows in f64, AVX-512 form of the AVX2
// family's slot (used when the processor has AVX-512F and AVX-512VL).
//
// As in the AVX2 form every row is one chain of f64 additions in index order,
// one row per lane, so the results are bit-identical to the scalar form. A
// 512-bit register holds eight rows' values, which an 8x8 transpose of eight
// rows' next eight values gives without the half extractions the four-lane
// form pays for, and each step (widen, subtract, square, add) then covers
// eight rows in one instruction instead of two.
#include <immintrin.h>

#include "kernels/avx2.h"

namespace qe {
namespace {

// t[j] holds value i + j of rows 0..7.
inline __attribute__((always_inline)) void transpose8(const float* const x[8], size_t i, __m256 t[8]) {
  const __m256 a0 = _mm256_loadu_ps(x[0] + i), a1 = _mm256_loadu_ps(x[1] + i);
  const __m256 a2 = _mm256_loadu_ps(x[2] + i), a3 = _mm256_loadu_ps(x[3] + i);
  const __m256 a4 = _mm256_loadu_ps(x[4] + i), a5 = _mm256_loadu_ps(x[5] + i);
  const __m256 a6 = _mm256_loadu_ps(x[6] + i), a7 = _mm256_loadu_ps(x[7] + i);
  const __m256 b0 = _mm256_unpacklo_ps(a0, a1), b1 = _mm256_unpackhi_ps(a0, a1);
  const __m256 b2 = _mm256_unpacklo_ps(a2, a3), b3 = _mm256_unpackhi_ps(a2, a3);
  const __m256 b4 = _mm256_unpacklo_ps(a4, a5), b5 = _mm256_unpackhi_ps(a4, a5);
  const __m256 b6 = _mm256_unpacklo_ps(a6, a7), b7 = _mm256_unpackhi_ps(a6, a7);
  const __m256 c0 = _mm256_shuffle_ps(b0, b2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 c1 = _mm256_shuffle_ps(b0, b2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 c2 = _mm256_shuffle_ps(b1, b3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 c3 = _mm256_shuffle_ps(b1, b3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 c4 = _mm256_shuffle_ps(b4, b6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 c5 = _mm256_shuffle_ps(b4, b6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 c6 = _mm256_shuffle_ps(b5, b7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 c7 = _mm256_shuffle_ps(b5, b7, _MM_SHUFFLE(3, 2, 3, 2));
  t[0] = _mm256_permute2f128_ps(c0, c4, 0x20);
  t[1] = _mm256_permute2f128_ps(c1, c5, 0x20);
  t[2] = _mm256_permute2f128_ps(c2, c6, 0x20);
  t[3] = _mm256_permute2f128_ps(c3, c7, 0x20);
  t[4] = _mm256_permute2f128_ps(c0, c4, 0x31);
  t[5] = _mm256_permute2f128_ps(c1, c5, 0x31);
  t[6] = _mm256_permute2f128_ps(c2, c6, 0x31);
  t[7] = _mm256_permute2f128_ps(c3, c7, 0x31);
}

// The query in f64 (exact), a chunk at a time, so that each value is one
// broadcast operand of the subtraction instead of a conversion and a shuffle
// per use.
constexpr size_t kQueryChunk = 256;

// How far ahead in each row its values are asked for into the first-level
// cache (four cache lines): sixteen rows read side by side are more streams
// than the hardware prefetcher follows in time. A request past a row's end
// is harmless (a prefetch never faults).
constexpr size_t kRowAhead = 64;

inline void widen(const float* q, size_t count, double* out) {
  for (size_t i = 0; i < count; i += 8) _mm512_store_pd(out + i, _mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(q + i)));
}

// G groups of eight rows, each group's sums one register: the groups are
// independent chains, so one group's addition latency hides behind the
// others'. The difference is a plain subtraction, which runs on the adder
// ports and leaves the multiplier ports to the squares (the fused q - 1 * x
// rounds the same, but competes with them); square and sum are not fused
// (the build forbids contraction). The conversion is the zero-masked form
// with every lane kept: the same result, without a pass-through operand.
template <int G>
void grouped_rows(const float* query, size_t dims, const float* const* x, const float* const* ahead, double* out) {
  alignas(64) double qd[kQueryChunk];
  __m512d s[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) s[g] = _mm512_setzero_pd();
  const size_t blocked = dims / 8 * 8;
  for (size_t i = 0; i < blocked;) {
    const size_t count = blocked - i < kQueryChunk ? blocked - i : kQueryChunk;  // a multiple of 8
    widen(query + i, count, qd);
    for (size_t k = 0; k < count; k += 8) {
      if ((k & 8) == 0) {  // once per cache line of each row
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g)
#pragma GCC unroll 8
          for (int r = 0; r < 8; ++r)
            _mm_prefetch(reinterpret_cast<const char*>(x[8 * g + r] + i + k + kRowAhead), _MM_HINT_T0);
        // The rows the caller scores next, at the place read here, into the
        // second-level cache: their requests spread over the whole call, so
        // the next call starts on data already near instead of waiting for
        // memory, and the first-level cache keeps the rows being read.
        if (ahead != nullptr) {
#pragma GCC unroll 4
          for (int g = 0; g < G; ++g)
#pragma GCC unroll 8
            for (int r = 0; r < 8; ++r)
              _mm_prefetch(reinterpret_cast<const char*>(ahead[8 * g + r] + i + k), _MM_HINT_T1);
        }
      }
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        __m256 t[8];
        transpose8(x + 8 * g, i + k, t);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
          const __m512d diff = _mm512_sub_pd(_mm512_set1_pd(qd[k + j]), _mm512_maskz_cvtps_pd(0xff, t[j]));
          s[g] = _mm512_add_pd(s[g], _mm512_mul_pd(diff, diff));
        }
      }
    }
    i += count;
  }
  // The values left over (dims mod 8) continue each lane's chain in order.
  for (int g = 0; g < G; ++g) {
    alignas(64) double lanes[8];
    _mm512_store_pd(lanes, s[g]);
    for (int r = 0; r < 8; ++r) {
      double sum = lanes[r];
      const float* row = x[8 * g + r];
      for (size_t k = blocked; k < dims; ++k) {
        const double diff = static_cast<double>(query[k]) - static_cast<double>(row[k]);
        sum += diff * diff;
      }
      out[8 * g + r] = -sum;
    }
  }
}

}  // namespace

void f32_neg_squared_l2_rows_avx512(const float* query, size_t dims, const float* const* rows, size_t row_count,
                                    const float* const* ahead, double* out) {
  size_t r = 0;
  for (; r + 16 <= row_count; r += 16) grouped_rows<2>(query, dims, rows + r, ahead ? ahead + r : nullptr, out + r);
  for (; r + 8 <= row_count; r += 8) grouped_rows<1>(query, dims, rows + r, ahead ? ahead + r : nullptr, out + r);
  if (r < row_count) f32_neg_squared_l2_rows_avx2(query, dims, rows + r, row_count - r, nullptr, out + r);
}

}  // namespace qe
