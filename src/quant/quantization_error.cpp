/*
 * Builds the two quantization error messages that std::to_string would not serve well: doubles
 * keep every digit needed to tell them apart, and bytes print as two hex digits.
 */
#include "quant/quantization_error.h"

#include <charconv>
#include <cstdio>

namespace qe {
namespace {

// Shortest decimal text that reads back as the same double, never in
// exponent form ("1", "0.001", "1.0000000000000002").
std::string format_f64(double v) {
  // Without an exponent the longest finite doubles, tiny negative ones, take under 330 characters,
  // so the conversion fits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string format_byte(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

std::string QuantizationErrorVariants::NormalizationTolerance::message() const {
  return "declared L2-normalized vector has squared norm " + format_f64(squared_norm) + "; expected 1 within " +
         format_f64(tolerance);
}

std::string QuantizationErrorVariants::NonZeroPadding::message() const {
  return "packed quantization code has non-zero padding: byte=" + format_byte(byte) + ", mask=" +
         format_byte(mask);
}

}  // namespace qe
