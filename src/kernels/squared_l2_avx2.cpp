// Negated squared distances of f32 rows in f64, AVX2 form.
//
// Every row's sum is one chain of f64 additions in index order, exactly as the
// scalar form adds, so the vector form runs rows side by side instead: a
// 4x4 transpose of four rows' next four values puts one row in each f64 lane,
// and each lane then subtracts, squares and adds one value at a time. The
// square and the sum are not fused (the build forbids contraction), so every
// lane rounds where the scalar loop rounds and the results are bit-identical. Eight rows (two
// groups of four) go together to keep enough independent addition chains in
// flight and to share each query value between them.
#include <immintrin.h>

#include <cstdint>

#include "kernels/avx2.h"

namespace qe {
namespace {

// The 4x4 transpose of four rows' values i..i+3: c[j] holds value i+j of
// rows 0..3.
inline __attribute__((always_inline)) void transpose4(const float* const x[4], size_t i, __m128 c[4]) {
  const __m128 a = _mm_loadu_ps(x[0] + i), b = _mm_loadu_ps(x[1] + i);
  const __m128 e = _mm_loadu_ps(x[2] + i), f = _mm_loadu_ps(x[3] + i);
  const __m128 t0 = _mm_unpacklo_ps(a, b), t1 = _mm_unpackhi_ps(a, b);
  const __m128 t2 = _mm_unpacklo_ps(e, f), t3 = _mm_unpackhi_ps(e, f);
  c[0] = _mm_movelh_ps(t0, t2);
  c[1] = _mm_movehl_ps(t2, t0);
  c[2] = _mm_movelh_ps(t1, t3);
  c[3] = _mm_movehl_ps(t3, t1);
}

// The difference is q - 1 * x in one fused step: the product is exact, so
// it rounds exactly as the subtraction does, but runs on the multiply pipes,
// leaving the add pipes to the conversion and the sum.
inline __attribute__((always_inline)) __m256d add_square(__m256d sum, __m256d q, __m128 x) {
  const __m256d diff = _mm256_fnmadd_pd(_mm256_cvtps_pd(x), _mm256_set1_pd(1.0), q);
  return _mm256_add_pd(sum, _mm256_mul_pd(diff, diff));
}

// The values the vector loop leaves over (dims mod 4), continuing each
// lane's chain in the same order, then the negation.
inline void finish_rows(const float* query, size_t from, size_t dims, const float* const x[4], __m256d sum,
                        size_t count, double* out) {
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, sum);
  for (size_t r = 0; r < count; ++r) {
    double s = lanes[r];
    for (size_t i = from; i < dims; ++i) {
      const double diff = static_cast<double>(query[i]) - static_cast<double>(x[r][i]);
      s += diff * diff;
    }
    out[r] = -s;
  }
}

// The query in f64 (exact), a chunk at a time, so that each value is one
// broadcast load instead of a conversion and a shuffle per use.
constexpr size_t kQueryChunk = 256;

inline void widen(const float* q, size_t count, double* out) {
  for (size_t i = 0; i < count; i += 4) _mm256_store_pd(out + i, _mm256_cvtps_pd(_mm_loadu_ps(q + i)));
}

// The in-lane transpose of four rows' values i..i+7: c[j] holds value i+j of
// rows 0..3 in its low half and value i+j+4 in its high half.
inline __attribute__((always_inline)) void transpose4x8(const float* const x[4], size_t i, __m256 c[4]) {
  const __m256 a = _mm256_loadu_ps(x[0] + i), b = _mm256_loadu_ps(x[1] + i);
  const __m256 e = _mm256_loadu_ps(x[2] + i), f = _mm256_loadu_ps(x[3] + i);
  const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
  const __m256 t2 = _mm256_unpacklo_ps(e, f), t3 = _mm256_unpackhi_ps(e, f);
  c[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  c[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  c[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  c[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// G groups of four rows (x holds 4 * G rows). The groups' sums are
// independent chains, so the addition latency of one is hidden behind the
// others.
//
// The loops over groups and over the four values of a block are unrolled in
// full, so that the sums and the transposed values stay in registers: a sum
// kept in memory would put a store and a reload into every link of its chain.
//
// The rows the caller scores next (`ahead`, when given) are asked for into
// the second-level cache, a cache line of each row per step: their requests
// spread over the whole call, so the next call starts on data already near
// instead of waiting for memory. Where those rows lie one after another in
// memory (a scan of every row), the step asks for the next lines of that
// one block in address order instead: the requests then form a single
// stream, which the cache's own prefetcher follows and runs ahead of, where
// lines spread over 4 * G rows keep the miss queue full for less. Both forms
// cover the rows' lines alike, a line per row per step.
inline bool consecutive_rows(const float* const* ahead, size_t count, size_t dims) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(ahead[0]);
  for (size_t r = 1; r < count; ++r)
    if (reinterpret_cast<uintptr_t>(ahead[r]) != first + r * dims * sizeof(float)) return false;
  return true;
}

template <int G>
void grouped_rows(const float* query, size_t dims, const float* const* x, const float* const* ahead, double* out) {
  constexpr size_t kRows = 4 * G;
  constexpr size_t kLineFloats = 64 / sizeof(float);
  // An address, not a pointer: the block's last lines may lie past the rows,
  // which a prefetch may name but a pointer may not point to.
  const uintptr_t block = ahead != nullptr && consecutive_rows(ahead, kRows, dims)
                              ? reinterpret_cast<uintptr_t>(ahead[0])
                              : 0;
  alignas(32) double qd[kQueryChunk];
  __m256d s[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) s[g] = _mm256_setzero_pd();
  const size_t blocked = dims / 4 * 4;
  for (size_t i = 0; i < blocked;) {
    const size_t count = blocked - i < kQueryChunk ? blocked - i : kQueryChunk;  // a multiple of 4
    widen(query + i, count, qd);
    size_t k = 0;
    for (; k + 8 <= count; k += 8) {
      if ((k & 8) == 0 && block != 0) {  // once per cache line of each row; i + k is a multiple of a line
        const uintptr_t step = block + (i + k) / kLineFloats * kRows * 64;
#pragma GCC unroll 16
        for (size_t line = 0; line < kRows; ++line)
          _mm_prefetch(reinterpret_cast<const char*>(step + line * 64), _MM_HINT_T1);
      } else if ((k & 8) == 0 && ahead != nullptr) {
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
          for (int r = 0; r < 4; ++r)
            _mm_prefetch(reinterpret_cast<const char*>(ahead[4 * g + r] + i + k), _MM_HINT_T1);
      }
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        __m256 c[4];
        transpose4x8(x + 4 * g, i + k, c);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
          s[g] = add_square(s[g], _mm256_broadcast_sd(qd + k + j), _mm256_castps256_ps128(c[j]));
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
          s[g] = add_square(s[g], _mm256_broadcast_sd(qd + k + 4 + j), _mm256_extractf128_ps(c[j], 1));
      }
    }
    if (k < count) {  // one block of four left
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        __m128 c[4];
        transpose4(x + 4 * g, i + k, c);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) s[g] = add_square(s[g], _mm256_broadcast_sd(qd + k + j), c[j]);
      }
    }
    i += count;
  }
  for (int g = 0; g < G; ++g) finish_rows(query, blocked, dims, x + 4 * g, s[g], 4, out + 4 * g);
}

// Up to four rows; missing lanes repeat the first row and are dropped.
void four_rows(const float* query, size_t dims, const float* const* rows, size_t count, double* out) {
  const float* x[4] = {rows[0], rows[0], rows[0], rows[0]};
  for (size_t r = 1; r < count; ++r) x[r] = rows[r];
  __m256d s = _mm256_setzero_pd();
  const size_t blocked = dims / 4 * 4;
  for (size_t i = 0; i < blocked; i += 4) {
    __m128 c[4];
    transpose4(x, i, c);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) s = add_square(s, _mm256_set1_pd(static_cast<double>(query[i + j])), c[j]);
  }
  finish_rows(query, blocked, dims, x, s, count, out);
}

}  // namespace

void f32_neg_squared_l2_rows_avx2(const float* query, size_t dims, const float* const* rows,
                                  size_t row_count, const float* const* ahead, double* out) {
  size_t r = 0;
  for (; r + 16 <= row_count; r += 16) grouped_rows<4>(query, dims, rows + r, ahead ? ahead + r : nullptr, out + r);
  for (; r + 8 <= row_count; r += 8) grouped_rows<2>(query, dims, rows + r, ahead ? ahead + r : nullptr, out + r);
  for (; r < row_count; r += 4) {
    const size_t count = row_count - r < 4 ? row_count - r : 4;
    four_rows(query, dims, rows + r, count, out + r);
  }
}

}  // namespace qe
