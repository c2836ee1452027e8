// ScanError: the error of exact scans, also carried by the query pool and the
// query engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quant/quantization_error.h"
#include "scan/rescore_error.h"
#include "sys/error.h"

namespace qe {

class ScanError final : public Error {
 public:
  enum class Kind : uint8_t {
    Rescore,          // rescore
    ZeroDimension,
    RowLength,        // dimension (row width), data_length
    SchemeMismatch,   // query_scheme, row_scheme
    FactorCount,      // expected (row count), got (factor count)
    NonFiniteInput,   // index (scalar)
    NonFiniteScore,   // index (row)
    Quantization,     // quantization
    WindowOverflow,
    WorkerPanic,
    CpuCount,         // os_error
    DeadlineExpired,  // partial
    Cancelled,        // partial
    StoreClosing,     // partial
  };

  Kind kind = Kind::ZeroDimension;
  uint64_t dimension = 0, data_length = 0;
  std::string query_scheme, row_scheme;
  uint64_t expected = 0, got = 0;
  uint64_t index = 0;
  bool partial = false;
  std::string os_error;
  std::optional<RescoreError> rescore;
  std::optional<QuantizationError> quantization;

  static ScanError unit(Kind kind);
  static ScanError from_rescore(RescoreError error);
  static ScanError row_length(uint64_t dimension, uint64_t data_length);
  static ScanError scheme_mismatch(std::string query_scheme, std::string row_scheme);
  static ScanError factor_count(uint64_t expected, uint64_t got);
  static ScanError non_finite_input(uint64_t scalar);
  static ScanError non_finite_score(uint64_t row);
  static ScanError from_quantization(QuantizationError error);
  static ScanError window_overflow() { return unit(Kind::WindowOverflow); }
  static ScanError cpu_count(std::string os_error);
  static ScanError deadline_expired(bool partial);
  static ScanError cancelled(bool partial);
  static ScanError store_closing(bool partial);

  // DeadlineExpired, Cancelled or StoreClosing.
  bool is_interruption() const {
    return kind == Kind::DeadlineExpired || kind == Kind::Cancelled || kind == Kind::StoreClosing;
  }

  std::string message() const override;
  const Error* cause() const override;
};

}  // namespace qe
