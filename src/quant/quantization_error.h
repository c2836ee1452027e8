// The error of the vector quantizers (Int8 query codes, Bit4 row codes) and of
// the checks made on stored Bit4 codes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "sys/error.h"

namespace qe {

// Largest vector dimension any quantizer accepts.
inline constexpr uint64_t kMaxQuantizationDimension = 65536;

// Each alternative stores only the raw values of its failure and builds its text when message() is
// called.
struct QuantizationErrorVariants {
  // Holds no string, so int8.cpp can create it in its bad_alloc handler without allocating for the
  // text.
  struct AllocationFailed {
    static std::string message() { return "quantization allocation failed"; }
  };
  struct EmptyVector {
    static std::string message() { return "quantization vector must not be empty"; }
  };
  // The maximum itself is accepted: check_quantization_input passes 65536 and refuses 65537.
  struct DimensionTooLarge {
    uint64_t dimension = 0, maximum = kMaxQuantizationDimension;
    std::string message() const {
      return "quantization dimension " + std::to_string(dimension) + " exceeds supported maximum " +
             std::to_string(maximum);
    }
  };
  // The coordinate counts from 0; check_quantization_input reports the lowest offending index.
  struct NonFinite {
    uint64_t coordinate = 0;
    std::string message() const {
      return "quantization input is non-finite at coordinate " + std::to_string(coordinate);
    }
  };
  // Defined in the .cpp because std::to_string gives doubles six decimals, which would print
  // 1.0000001 as 1.000000.
  struct NormalizationTolerance {
    double squared_norm = 0.0, tolerance = 0.0;
    std::string message() const;
  };
  struct OutputLength {
    uint64_t expected = 0, got = 0;
    std::string message() const {
      return "quantization output length mismatch: expected " + std::to_string(expected) + ", got " +
             std::to_string(got);
    }
  };
  struct PackedLength {
    uint64_t expected = 0, got = 0;
    std::string message() const {
      return "packed quantization code length mismatch: expected " + std::to_string(expected) + ", got " +
             std::to_string(got);
    }
  };
  // Byte 0x1f with mask 0xf0 ends the message with "byte=0x1f, mask=0xf0".
  struct NonZeroPadding {
    uint8_t byte = 0, mask = 0;
    std::string message() const;
  };
  using Value = std::variant<EmptyVector, AllocationFailed, DimensionTooLarge, NonFinite, NormalizationTolerance,
                             OutputLength, PackedLength, NonZeroPadding>;
};

// The alternatives' names are found through the base class, and each factory's return converts its
// alternative implicitly through the inherited constructors.
class QuantizationError : public ErrorVariant<QuantizationErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static QuantizationError allocation_failed() { return AllocationFailed{}; }
  static QuantizationError empty_vector() { return EmptyVector{}; }
  // Only the first field is given, so maximum keeps its default, kMaxQuantizationDimension.
  static QuantizationError dimension_too_large(uint64_t dimension) { return DimensionTooLarge{dimension}; }
  static QuantizationError non_finite(uint64_t coordinate) { return NonFinite{coordinate}; }
  static QuantizationError normalization_tolerance(double squared_norm, double tolerance) {
    return NormalizationTolerance{squared_norm, tolerance};
  }
  // Both arguments have the same type, so swapped ones still compile and the message then reports
  // the lengths the wrong way round; expected comes first, here and in packed_length.
  static QuantizationError output_length(uint64_t expected, uint64_t got) { return OutputLength{expected, got}; }
  static QuantizationError packed_length(uint64_t expected, uint64_t got) { return PackedLength{expected, got}; }
  static QuantizationError non_zero_padding(uint8_t byte, uint8_t mask) { return NonZeroPadding{byte, mask}; }
};

}  // namespace qe
