// Int8 quantizers for query vectors.
//
// The symmetric quantizer rounds to nearest and serves queries against Int8
// rows. The stochastic quantizer rounds randomly but reproducibly (from a
// caller's seed) and lays its codes out in the block order the Bit4 kernels
// read, so one 16-byte run of code bytes meets two contiguous runs of codes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quant/quantization_error.h"
#include "sys/result.h"

namespace qe {

// Codes in dimension order, each in -127..127; x[i] ~= scale * codes[i].
struct Int8Codes {
  std::vector<int8_t> codes;
  double scale = 0.0;  // max|x| / 127, 0 for the zero vector
  int32_t code_sum = 0;
};

// Codes in block layout (see lay_out_query_blocks); x[i] ~= 2 * scale * code.
struct QuantizedQuery {
  std::vector<int8_t> codes;
  double scale = 0.0;  // half of max|x| / 127, 0 for the zero vector
  int32_t code_sum = 0;
};

// The checks every quantizer makes first, in this order: empty, too many
// dimensions, first non-finite coordinate.
[[nodiscard]] Result<void, QuantizationError> check_quantization_input(std::span<const float> x);

[[nodiscard]] Result<Int8Codes, QuantizationError> quantize_int8_symmetric(
    std::span<const float> x);

[[nodiscard]] Result<QuantizedQuery, QuantizationError> quantize_query_int8_stochastic(
    std::span<const float> x, uint64_t seed);

// The stochastic rounding of one position: v = x / (max|x| / 127) rounded
// down, or up when u = ((draw >> 11) + 0.5) / 2^53 < v - floor(v), clamped
// to -127..127. Needs |v| < 2^31.
[[nodiscard]] int8_t stochastic_round_to_code(double v, uint64_t draw);

// The same quantization into `out`, reusing the capacity of its codes (no
// allocation once they hold x.size() codes).
[[nodiscard]] Result<void, QuantizationError> quantize_query_int8_stochastic_into(
    std::span<const float> x, uint64_t seed, QuantizedQuery& out);

// Block layout: positions are cut into blocks of m = min(32, n - 32b) starting
// at 32b; each block lists the codes of its even offsets, then its odd ones.
// `in` is in dimension order; `out` must have the same length.
void lay_out_query_blocks(std::span<const int8_t> in, std::span<int8_t> out);

}  // namespace qe
