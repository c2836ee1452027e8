// The AVX2 kernel family (AVX2 + FMA, F16C for the half-precision slot).
//
// Defined in *_avx2.cpp files, the only files built with AVX2 code
// generation. Call them only after the processor was found to support AVX2
// and FMA (see dispatch.h); the F16C form of the half-precision dot product
// only when F16C is present as well, the AVX-512 form of the squared
// distances only with AVX-512F and AVX-512VL.
#pragma once

#include "kernels/kernel_signatures.h"

namespace qe {

int32_t int8_dot_avx2(const int8_t* a, size_t a_len, const int8_t* b, size_t b_len);
float f32_dot_avx2(const float* a, size_t a_len, const float* b, size_t b_len);
float f16_dot_avx2_f16c(const uint16_t* a, size_t a_len, const uint16_t* b, size_t b_len);
float f16_dot_avx2_soft(const uint16_t* a, size_t a_len, const uint16_t* b, size_t b_len);
uint32_t hamming_avx2(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len);
void int8_dot_rows_avx2(const int8_t* query, size_t query_len, const int8_t* rows,
                        size_t rows_len, uint64_t stride, int32_t* out, size_t out_len);
void hamming_rows_avx2(const uint8_t* query, size_t query_len, const uint8_t* rows,
                       size_t rows_len, uint64_t stride, uint32_t* out, size_t out_len);
int32_t bit4_int8_dot_avx2(const int8_t* query, size_t query_len, const uint8_t* code,
                           size_t code_len);
int32_t bit4_int8_dot_raw_avx2(const int8_t* query, size_t query_len, int32_t query_sum,
                               const uint8_t* code, size_t code_len);
void bit4_int8_dot_rows_avx2(const int8_t* query, size_t query_len, const uint8_t* codes,
                             size_t codes_len, uint64_t dims, int32_t* out, size_t out_len);
void bit4_score_rows_avx2(const int8_t* query, size_t query_len, int32_t query_sum,
                          const uint8_t* codes, size_t codes_len, uint64_t dims,
                          const Bit4Factors* factors, size_t factors_len, double query_scale,
                          float* out, size_t out_len);
void bit4_score_lanes_avx2(const int8_t* query, size_t query_len, int32_t query_sum,
                           const uint8_t* const codes[4], size_t code_len,
                           const Bit4Factors factors[4], double query_scale, float out[4]);

void f32_neg_squared_l2_rows_avx2(const float* query, size_t dims, const float* const* rows,
                                  size_t row_count, const float* const* ahead, double* out);
// The same slot's AVX-512 form (in squared_l2_avx512.cpp): call only when
// the processor has AVX-512F and AVX-512VL as well.
void f32_neg_squared_l2_rows_avx512(const float* query, size_t dims, const float* const* rows,
                                    size_t row_count, const float* const* ahead, double* out);

void bit4_assign_buckets_avx2(const float* x, size_t d, double low, double scale, uint32_t count,
                              uint16_t* buckets);
size_t bit4_find_buckets_avx2(const uint16_t* buckets, size_t n, uint32_t low, uint32_t high, uint32_t* places);
void bit4_pack_levels_avx2(const float* x, size_t d, const uint16_t* buckets, uint32_t limit, uint8_t* code);
// The AVX-512 form of the breakpoint sort (in bit4_sort_avx512.cpp): call
// only when cpu_features().avx512 holds.
void bit4_sort_breakpoints_avx512(Bit4Breakpoint* breakpoints, size_t n);
inline constexpr Bit4EncodeLoops kAvx2Bit4EncodeLoops{bit4_assign_buckets_avx2, bit4_find_buckets_avx2,
                                                      bit4_pack_levels_avx2, bit4_sort_breakpoints_scalar};

}  // namespace qe
