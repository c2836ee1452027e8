/*
 * Measures one row against a list of rows in groups of up to 16, widening each float to double
 * before subtracting. The entry point fills a table of row pointers, picks the kernel
 * instantiation with just enough four-lane accumulators, and copies only the used lanes out. Ids
 * and row bounds are not checked here, so the caller must have done that.
 */
#include "graph/exact_distance_avx2.h"

#include <immintrin.h>

namespace qe {

namespace {

constexpr size_t kGroup = 16;  // four accumulators of four lanes

// Distances of the rows of the first `Groups` groups of four (row pointers
// given; unused lanes repeat a row).
template <int Groups>
void distance_group(const float* a, const float* const rows[kGroup], uint32_t dims, double out[kGroup]) {
  __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  uint32_t i = 0;
  for (; i + 4 <= dims; i += 4) {
    const __m256d a0 = _mm256_set1_pd(static_cast<double>(a[i]));
    const __m256d a1 = _mm256_set1_pd(static_cast<double>(a[i + 1]));
    const __m256d a2 = _mm256_set1_pd(static_cast<double>(a[i + 2]));
    const __m256d a3 = _mm256_set1_pd(static_cast<double>(a[i + 3]));
    for (int g = 0; g < Groups; ++g) {
      // The loop bound i + 4 <= dims keeps each four-float load inside its row.
      __m128 r0 = _mm_loadu_ps(rows[4 * g] + i);
      __m128 r1 = _mm_loadu_ps(rows[4 * g + 1] + i);
      __m128 r2 = _mm_loadu_ps(rows[4 * g + 2] + i);
      __m128 r3 = _mm_loadu_ps(rows[4 * g + 3] + i);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // r_j holds dimension i + j of the four rows
      __m256d d = _mm256_sub_pd(a0, _mm256_cvtps_pd(r0));
      // Separate multiply and add round twice, as the scalar sum does; a fused form rounds once
      // and could change the bits.
      acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(d, d));
      d = _mm256_sub_pd(a1, _mm256_cvtps_pd(r1));
      acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(d, d));
      d = _mm256_sub_pd(a2, _mm256_cvtps_pd(r2));
      acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(d, d));
      d = _mm256_sub_pd(a3, _mm256_cvtps_pd(r3));
      acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(d, d));
    }
  }
  for (; i < dims; ++i) {
    const __m256d ai = _mm256_set1_pd(static_cast<double>(a[i]));
    for (int g = 0; g < Groups; ++g) {
      // The intrinsic takes the highest lane first, so row 4g lands in lane 0, the lane the
      // transpose gave it.
      const __m256d b = _mm256_set_pd(static_cast<double>(rows[4 * g + 3][i]), static_cast<double>(rows[4 * g + 2][i]),
                                      static_cast<double>(rows[4 * g + 1][i]), static_cast<double>(rows[4 * g][i]));
      const __m256d d = _mm256_sub_pd(ai, b);
      acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(d, d));
    }
  }
  for (int g = 0; g < Groups; ++g) _mm256_storeu_pd(out + 4 * g, acc[g]);
}

}  // namespace

void exact_squared_distances_avx2(const float* a, const float* base, const uint32_t* ids, size_t count, uint32_t dims,
                                  double* out) {
  const float* rows[kGroup];
  double values[kGroup];
  for (size_t start = 0; start < count; start += kGroup) {
    const size_t used = count - start < kGroup ? count - start : kGroup;
    // Spare lanes repeat the group's first id so that every pointer is valid. With count 21 the
    // second group has used = 5, lanes 5 to 15 point at ids[16], and (5 + 3) / 4 = 2 accumulators
    // run.
    for (size_t k = 0; k < kGroup; ++k) rows[k] = base + uint64_t{ids[start + (k < used ? k : 0)]} * dims;
    switch ((used + 3) / 4) {
      case 1: distance_group<1>(a, rows, dims, values); break;
      case 2: distance_group<2>(a, rows, dims, values); break;
      case 3: distance_group<3>(a, rows, dims, values); break;
      default: distance_group<4>(a, rows, dims, values); break;
    }
    for (size_t k = 0; k < used; ++k) out[start + k] = values[k];
  }
}

}  // namespace qe
