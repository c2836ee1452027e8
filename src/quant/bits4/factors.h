// The three f32 values stored beside each Bit4 code (12 bytes, little-endian,
// in field order). Scorers read f0 and f2: f0 * f2 = |x|^2 / L.
#pragma once

namespace qe {

struct Bit4Factors {
  float f0 = 0.0f;  // max |x_i|
  float f1 = 0.0f;  // |x| / f0
  float f2 = 0.0f;  // |x|^2 / (f0 * L), L = sum |x_i| * (c_i + 1/2)
};
static_assert(sizeof(Bit4Factors) == 12, "factors are stored as three packed f32");

}  // namespace qe
