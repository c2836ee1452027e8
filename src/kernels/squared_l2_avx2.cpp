// Negated squared distances of f32 rows in f64, AVX2 form.
//
// Every row's sum is one chain of f64 additions in index order, exactly as the
// scalar form adds, so the vector form runs rows side by side instead: a
// 4x4 transpose of four rows' next four values puts one row in each f64 lane,
// and each lane then subtracts, squares and adds one value at a time. No step
// is fused (the build forbids contraction), so every lane rounds where the
// scalar loop rounds and the results are bit-identical. Eight rows (two
// groups of four) go together to keep enough independent addition chains in
// flight to stream the rows at memory speed.
#include <immintrin.h>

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

inline __attribute__((always_inline)) __m256d add_square(__m256d sum, __m256d q, __m128 x) {
  const __m256d diff = _mm256_sub_pd(q, _mm256_cvtps_pd(x));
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

void eight_rows(const float* query, size_t dims, const float* const x[8], double* out) {
  __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
  const size_t blocked = dims / 4 * 4;
  for (size_t i = 0; i < blocked; i += 4) {
    __m128 c0[4], c1[4];
    transpose4(x, i, c0);
    transpose4(x + 4, i, c1);
    for (int j = 0; j < 4; ++j) {
      const __m256d q = _mm256_set1_pd(static_cast<double>(query[i + j]));
      s0 = add_square(s0, q, c0[j]);
      s1 = add_square(s1, q, c1[j]);
    }
  }
  finish_rows(query, blocked, dims, x, s0, 4, out);
  finish_rows(query, blocked, dims, x + 4, s1, 4, out + 4);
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
    for (int j = 0; j < 4; ++j) s = add_square(s, _mm256_set1_pd(static_cast<double>(query[i + j])), c[j]);
  }
  finish_rows(query, blocked, dims, x, s, count, out);
}

}  // namespace

void f32_neg_squared_l2_rows_avx2(const float* query, size_t dims, const float* const* rows,
                                  size_t row_count, double* out) {
  size_t r = 0;
  for (; r + 8 <= row_count; r += 8) eight_rows(query, dims, rows + r, out + r);
  for (; r < row_count; r += 4) {
    const size_t count = row_count - r < 4 ? row_count - r : 4;
    four_rows(query, dims, rows + r, count, out + r);
  }
}

}  // namespace qe
