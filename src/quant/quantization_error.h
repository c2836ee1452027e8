// The error of the vector quantizers (Int8 query codes, Bit4 row codes) and of
// the checks made on stored Bit4 codes.
#pragma once

#include <cstdint>
#include <string>

#include "sys/error.h"

namespace qe {

// Largest vector dimension any quantizer accepts.
inline constexpr uint64_t kMaxQuantizationDimension = 65536;

class QuantizationError : public Error {
 public:
  enum class Kind : uint8_t {
    AllocationFailed,
    EmptyVector,
    DimensionTooLarge,       // dimension, maximum
    NonFinite,               // coordinate
    NormalizationTolerance,  // squared_norm, tolerance
    OutputLength,            // expected, got
    PackedLength,            // expected, got
    NonZeroPadding,          // byte, mask
  };

  Kind kind = Kind::EmptyVector;
  uint64_t dimension = 0;
  uint64_t maximum = 0;
  uint64_t coordinate = 0;
  double squared_norm = 0.0;
  double tolerance = 0.0;
  uint64_t expected = 0;
  uint64_t got = 0;
  uint8_t byte = 0;
  uint8_t mask = 0;

  static QuantizationError allocation_failed();
  static QuantizationError empty_vector();
  static QuantizationError dimension_too_large(uint64_t dimension);
  static QuantizationError non_finite(uint64_t coordinate);
  static QuantizationError normalization_tolerance(double squared_norm, double tolerance);
  static QuantizationError output_length(uint64_t expected, uint64_t got);
  static QuantizationError packed_length(uint64_t expected, uint64_t got);
  static QuantizationError non_zero_padding(uint8_t byte, uint8_t mask);

  std::string message() const override;
};

}  // namespace qe
