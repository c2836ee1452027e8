// Signatures of the distance-kernel slots (the thirteenth, the Bit4
// encoder's loops, is declared with the encoder in quant/bits4/encode_loops.h).
//
// Kernels take raw pointers with element counts rather than spans so that the
// AVX2 translation units instantiate no shared template code: an out-of-line
// copy of a template compiled with AVX2 enabled could otherwise be picked by
// the linker for every caller, including those on processors without AVX2.
//
// Operands of two vectors use the shorter length. Every kernel is pure: no
// allocation, no locks, no failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quant/bits4/encode_loops.h"
#include "quant/bits4/factors.h"

namespace qe {

// 0: sum a[i] * b[i] of sign-extended bytes, in wrapping 32-bit arithmetic.
using Int8DotFn = int32_t (*)(const int8_t* a, size_t a_len, const int8_t* b, size_t b_len);
// 1: f32 sum of f32 products.
using F32DotFn = float (*)(const float* a, size_t a_len, const float* b, size_t b_len);
// 2: as 1 on IEEE half-precision bit patterns converted exactly to f32.
using F16DotFn = float (*)(const uint16_t* a, size_t a_len, const uint16_t* b, size_t b_len);
// 3: number of differing bits.
using HammingFn = uint32_t (*)(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len);
// 4: one query against consecutive rows `stride` bytes apart.
using Int8DotRowsFn = void (*)(const int8_t* query, size_t query_len, const int8_t* rows,
                               size_t rows_len, uint64_t stride, int32_t* out, size_t out_len);
// 5: as 4 with Hamming distances.
using HammingRowsFn = void (*)(const uint8_t* query, size_t query_len, const uint8_t* rows,
                               size_t rows_len, uint64_t stride, uint32_t* out, size_t out_len);
// 6: Bit4 code against a query in dimension order, nibble n read as 2n - 15.
using Bit4Int8DotFn = int32_t (*)(const int8_t* query, size_t query_len, const uint8_t* code,
                                  size_t code_len);
// 7: the same value from raw nibbles against a query in block layout:
// 2 * sum(q * n) - 15 * query_sum.
using Bit4Int8DotRawFn = int32_t (*)(const int8_t* query, size_t query_len, int32_t query_sum,
                                     const uint8_t* code, size_t code_len);
// 8: slot 6 against consecutive Bit4 rows of `dims` dimensions.
using Bit4Int8DotRowsFn = void (*)(const int8_t* query, size_t query_len, const uint8_t* codes,
                                   size_t codes_len, uint64_t dims, int32_t* out,
                                   size_t out_len);
// 9: scaled inner-product estimates of consecutive Bit4 rows.
using Bit4ScoreRowsFn = void (*)(const int8_t* query, size_t query_len, int32_t query_sum,
                                 const uint8_t* codes, size_t codes_len, uint64_t dims,
                                 const Bit4Factors* factors, size_t factors_len,
                                 double query_scale, float* out, size_t out_len);
// 10: the same estimate for four independent rows of one common code length.
using Bit4ScoreLanesFn = void (*)(const int8_t* query, size_t query_len, int32_t query_sum,
                                  const uint8_t* const codes[4], size_t code_len,
                                  const Bit4Factors factors[4], double query_scale,
                                  float out[4]);
// 11: negated squared L2 distances, in f64, of `row_count` rows of `dims` f32
// values each (row r starts at rows[r]) to the query of `dims` values:
// out[r] = -sum (q[i] - x[i])^2 in index order, each difference, square and
// partial sum rounded to f64. `ahead` is null or holds `row_count` rows the
// caller scores next: a form may ask for their values from memory while it
// reads the rows it scores (a hint only; it never changes a result).
using F32NegSquaredL2RowsFn = void (*)(const float* query, size_t dims, const float* const* rows,
                                       size_t row_count, const float* const* ahead, double* out);

}  // namespace qe
