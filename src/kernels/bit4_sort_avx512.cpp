// The Bit4 encoder's breakpoint sort, AVX-512 form (used when the processor
// has AVX-512F and AVX-512VL).
//
// A bucket the encoder sweeps holds a dozen breakpoints or so, whose order
// is a coin toss to the branch predictor: an insertion sort mispredicts at
// almost every step. Here each breakpoint's place is instead the number of
// breakpoints before it, counted for all of them at once: its threshold and
// key against every other's in a few vector comparisons and one popcount.
// The (threshold, key) pairs are distinct, so the places are a permutation
// and the order is the scalar form's. Thresholds are positive, so comparing
// them as numbers orders them as their bits do.
#include <immintrin.h>

#include <bit>

#include "kernels/avx2.h"

namespace qe {
namespace {

// The most breakpoints sorted by rank; more take the scalar form.
constexpr size_t kRankedMost = 32;

// Ranks n <= 8 * Chunks breakpoints; the lanes past n take no part.
template <size_t Chunks>
void rank_sort(Bit4Breakpoint* breakpoints, size_t n) {
  alignas(64) double threshold[8 * Chunks];
  alignas(64) uint32_t key[8 * Chunks];
  Bit4Breakpoint copy[8 * Chunks];
  for (size_t i = 0; i < n; ++i) {
    copy[i] = breakpoints[i];
    threshold[i] = breakpoints[i].threshold;
    key[i] = breakpoints[i].key;
  }
  for (size_t i = n; i < 8 * Chunks; ++i) {
    threshold[i] = 0.0;
    key[i] = 0;
  }
  __m512d thresholds[Chunks];
  __m256i keys[Chunks];
  for (size_t c = 0; c < Chunks; ++c) {
    thresholds[c] = _mm512_load_pd(threshold + 8 * c);
    keys[c] = _mm256_load_si256(reinterpret_cast<const __m256i*>(key + 8 * c));
  }
  const uint32_t present = n >= 32 ? ~uint32_t{0} : (uint32_t{1} << n) - 1;
  for (size_t i = 0; i < n; ++i) {
    const __m512d t = _mm512_set1_pd(threshold[i]);
    const __m256i k = _mm256_set1_epi32(static_cast<int>(key[i]));
    uint32_t before = 0;
    for (size_t c = 0; c < Chunks; ++c) {
      const uint32_t below = _mm512_cmp_pd_mask(thresholds[c], t, _CMP_LT_OQ);
      const uint32_t equal = _mm512_cmp_pd_mask(thresholds[c], t, _CMP_EQ_OQ);
      const uint32_t key_below = _mm256_cmplt_epu32_mask(keys[c], k);
      before |= (below | (equal & key_below)) << (8 * c);
    }
    breakpoints[std::popcount(before & present)] = copy[i];
  }
}

}  // namespace

void bit4_sort_breakpoints_avx512(Bit4Breakpoint* breakpoints, size_t n) {
  if (n < 2) return;
  if (n <= 8) return rank_sort<1>(breakpoints, n);
  if (n <= 16) return rank_sort<2>(breakpoints, n);
  if (n <= kRankedMost) return rank_sort<4>(breakpoints, n);
  bit4_sort_breakpoints_scalar(breakpoints, n);
}

}  // namespace qe
