// The controlled Bit4 encoder.
//
// Each coordinate becomes a sign and a 3-bit level c in 0..7 standing for the
// magnitude (c + 1/2) * delta. One scale per vector is chosen so that the
// reconstruction u_i = sign(x_i) * (c_i + 1/2) points as close as possible to
// x: among all uniform scalings it maximises (sum |x_i|(c_i + 1/2))^2 /
// sum (c_i + 1/2)^2, the squared cosine up to the constant |x|^2.
//
// Code layout: byte j holds dimension 2j in its high nibble and 2j + 1 in its
// low nibble (0 for the padding of odd d). A nibble is c + 8 for x >= 0 (both
// zeros included) and 7 - c for x < 0, so 2 * nibble - 15 = +-(2c + 1).
#pragma once

#include <cstdint>
#include <span>

#include "quant/bits4/encode_loops.h"
#include "quant/bits4/factors.h"
#include "quant/quantization_error.h"
#include "sys/result.h"

namespace qe {

// Bytes of the Bit4 code of a d-dimensional vector.
inline constexpr uint64_t bit4_code_bytes(uint64_t d) { return d / 2 + d % 2; }

// Fills `out` (exactly bit4_code_bytes(x.size()) bytes) and returns the
// factors; on error `out` is left untouched. `loops` are the inner loops to
// run (the distance-kernel table's bit4_encode for vectorized ones); the
// result is the same with any. Working memory is kept per thread, so a
// thread's encodes allocate only when a vector is larger than any before.
[[nodiscard]] Result<Bit4Factors, QuantizationError> encode_bit4_controlled(
    std::span<const float> x, std::span<uint8_t> out, const Bit4EncodeLoops& loops = kScalarBit4EncodeLoops);

}  // namespace qe
