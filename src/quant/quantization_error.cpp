#include "quant/quantization_error.h"

#include <charconv>
#include <cstdio>

namespace qe {
namespace {

// Shortest decimal text that reads back as the same double, never in
// exponent form ("1", "0.001", "1.0000000000000002").
std::string format_f64(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string format_byte(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(v));
  return buf;
}

QuantizationError make(QuantizationError::Kind kind) {
  QuantizationError e;
  e.kind = kind;
  return e;
}

}  // namespace

QuantizationError QuantizationError::allocation_failed() { return make(Kind::AllocationFailed); }
QuantizationError QuantizationError::empty_vector() { return make(Kind::EmptyVector); }
QuantizationError QuantizationError::dimension_too_large(uint64_t dimension) {
  auto e = make(Kind::DimensionTooLarge);
  e.dimension = dimension;
  e.maximum = kMaxQuantizationDimension;
  return e;
}
QuantizationError QuantizationError::non_finite(uint64_t coordinate) {
  auto e = make(Kind::NonFinite);
  e.coordinate = coordinate;
  return e;
}
QuantizationError QuantizationError::normalization_tolerance(double squared_norm,
                                                             double tolerance) {
  auto e = make(Kind::NormalizationTolerance);
  e.squared_norm = squared_norm;
  e.tolerance = tolerance;
  return e;
}
QuantizationError QuantizationError::output_length(uint64_t expected, uint64_t got) {
  auto e = make(Kind::OutputLength);
  e.expected = expected;
  e.got = got;
  return e;
}
QuantizationError QuantizationError::packed_length(uint64_t expected, uint64_t got) {
  auto e = make(Kind::PackedLength);
  e.expected = expected;
  e.got = got;
  return e;
}
QuantizationError QuantizationError::non_zero_padding(uint8_t byte, uint8_t mask) {
  auto e = make(Kind::NonZeroPadding);
  e.byte = byte;
  e.mask = mask;
  return e;
}

std::string QuantizationError::message() const {
  switch (kind) {
    case Kind::AllocationFailed:
      return "quantization allocation failed";
    case Kind::EmptyVector:
      return "quantization vector must not be empty";
    case Kind::DimensionTooLarge:
      return "quantization dimension " + std::to_string(dimension) +
             " exceeds supported maximum " + std::to_string(maximum);
    case Kind::NonFinite:
      return "quantization input is non-finite at coordinate " + std::to_string(coordinate);
    case Kind::NormalizationTolerance:
      return "declared L2-normalized vector has squared norm " + format_f64(squared_norm) +
             "; expected 1 within " + format_f64(tolerance);
    case Kind::OutputLength:
      return "quantization output length mismatch: expected " + std::to_string(expected) +
             ", got " + std::to_string(got);
    case Kind::PackedLength:
      return "packed quantization code length mismatch: expected " + std::to_string(expected) +
             ", got " + std::to_string(got);
    case Kind::NonZeroPadding:
      return "packed quantization code has non-zero padding: byte=" + format_byte(byte) +
             ", mask=" + format_byte(mask);
  }
  return "quantization error";
}

}  // namespace qe
