// The scalar reference kernels: they define every slot's result. The AVX2
// family reproduces them bit for bit except for the two float dot products.
// (The negated squared distances are reproduced bit for bit: they rank the
// exact tier, whose results must not depend on the processor.)
#pragma once

#include "kernels/kernel_signatures.h"

namespace qe {

int32_t int8_dot_scalar(const int8_t* a, size_t a_len, const int8_t* b, size_t b_len);
float f32_dot_scalar(const float* a, size_t a_len, const float* b, size_t b_len);
float f16_dot_scalar(const uint16_t* a, size_t a_len, const uint16_t* b, size_t b_len);
uint32_t hamming_scalar(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len);
void int8_dot_rows_scalar(const int8_t* query, size_t query_len, const int8_t* rows,
                          size_t rows_len, uint64_t stride, int32_t* out, size_t out_len);
void hamming_rows_scalar(const uint8_t* query, size_t query_len, const uint8_t* rows,
                         size_t rows_len, uint64_t stride, uint32_t* out, size_t out_len);
int32_t bit4_int8_dot_scalar(const int8_t* query, size_t query_len, const uint8_t* code,
                             size_t code_len);
int32_t bit4_int8_dot_raw_scalar(const int8_t* query, size_t query_len, int32_t query_sum,
                                 const uint8_t* code, size_t code_len);
void bit4_int8_dot_rows_scalar(const int8_t* query, size_t query_len, const uint8_t* codes,
                               size_t codes_len, uint64_t dims, int32_t* out, size_t out_len);
void bit4_score_rows_scalar(const int8_t* query, size_t query_len, int32_t query_sum,
                            const uint8_t* codes, size_t codes_len, uint64_t dims,
                            const Bit4Factors* factors, size_t factors_len, double query_scale,
                            float* out, size_t out_len);
void bit4_score_lanes_scalar(const int8_t* query, size_t query_len, int32_t query_sum,
                             const uint8_t* const codes[4], size_t code_len,
                             const Bit4Factors factors[4], double query_scale, float out[4]);

void f32_neg_squared_l2_rows_scalar(const float* query, size_t dims, const float* const* rows,
                                    size_t row_count, const float* const* ahead, double* out);

// Exact conversion of an IEEE binary16 bit pattern (subnormals, signed zeros,
// infinities and NaN payloads preserved).
float half_to_float(uint16_t h);

// The raw-nibble sum S = sum q[position] * nibble of slot 7 over blocks
// first_block, first_block + 1, ... (wrapping 32-bit). Shared by the SIMD
// forms for the blocks their vector loops leave over.
uint32_t bit4_raw_sum_from_block(const int8_t* query, size_t query_len, const uint8_t* code,
                                 size_t code_len, size_t first_block);

// The Bit4 estimate of one row from its slot-7 value v = 2S - 15 * query_sum:
// 0 when f0 is 0, else f32((scale * (f0 * f2)) * v) evaluated in f64.
float bit4_estimate(int32_t v, const Bit4Factors& factors, double query_scale);

}  // namespace qe
