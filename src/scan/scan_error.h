// ScanError: the error of exact scans, also carried by the query pool and the
// query engine.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "quant/quantization_error.h"
#include "scan/rescore_error.h"
#include "sys/error.h"
#include "sys/template_text.h"

namespace qe {

// The alternatives of a scan error. Two of them wrap a lower-level error and the rest carry their
// own numbers, strings or flag, if they need any. The order of the types in Value is part of the
// contract: Kind below repeats it, and ScanError::kind() relies on the match.
struct ScanErrorVariants {
  // Keeps the rescoring error whole and puts a prefix before its text. The conversion from
  // rescoring errors uses this for the candidate-limit faults and gives the others a scan
  // alternative of their own.
  struct Rescore : HoldsError<RescoreError> {
    std::string message() const { return "scan rescore error: " + error.message(); }
  };
  struct ZeroDimension {
    static std::string message() { return "scan dimension must not be zero"; }
  };
  // Also carries converted rescoring faults: a query dimension or count mismatch puts the expected
  // number in dimension and the actual one in data_length, and a retained row outside the rows
  // puts the row count and the row there.
  struct RowLength {
    uint64_t dimension = 0, data_length = 0;  // the row width and the data's length
    std::string message() const {
      return fill_template("scan row data length {} is not divisible by dimension {}", data_length, dimension);
    }
  };
  struct SchemeMismatch {
    std::string query_scheme, row_scheme;
    std::string message() const {
      return fill_template("scan scheme mismatch: query={}, rows={}", query_scheme, row_scheme);
    }
  };
  struct FactorCount {
    uint64_t expected = 0, got = 0;  // the row count, the factor count
    std::string message() const {
      return fill_template("scan row factor count mismatch: expected {}, got {}", expected, got);
    }
  };
  struct NonFiniteInput {
    uint64_t index = 0;  // the scalar
    std::string message() const { return fill_template("scan input is non-finite at scalar {}", index); }
  };
  // For a converted coarse-score fault the index is the candidate's position, which need not equal
  // its data row when a list of retained rows is in use.
  struct NonFiniteScore {
    uint64_t index = 0;  // the row
    std::string message() const { return fill_template("scan score is non-finite at row {}", index); }
  };
  struct Quantization : HoldsError<QuantizationError> {
    std::string message() const { return "scan quantization error: " + error.message(); }
  };
  // Besides overflow, the rescoring conversion reports a zero top-k, a zero oversample, a pool
  // smaller than top-k and a byte-count overflow as this alternative, so the original numbers are
  // lost.
  struct WindowOverflow {
    static std::string message() { return "scan candidate-window arithmetic overflowed"; }
  };
  struct WorkerPanic {
    static std::string message() { return "a persistent scan worker panicked"; }
  };
  struct CpuCount {
    std::string os_error;
    std::string message() const { return "could not determine scan CPU count: " + os_error; }
  };
  // The first of the three interruptions, which is_interruption() groups together. partial travels
  // with the error so that its receiver can read it as well as see it in the text.
  struct DeadlineExpired {
    bool partial = false;
    std::string message() const { return fill_template("scan deadline expired (partial={})", partial); }
  };
  struct Cancelled {
    bool partial = false;
    std::string message() const { return fill_template("scan was cancelled (partial={})", partial); }
  };
  struct StoreClosing {
    bool partial = false;
    std::string message() const { return fill_template("store close cancelled scan (partial={})", partial); }
  };
  using Value = std::variant<Rescore, ZeroDimension, RowLength, SchemeMismatch, FactorCount, NonFiniteInput,
                             NonFiniteScore, Quantization, WindowOverflow, WorkerPanic, CpuCount, DeadlineExpired,
                             Cancelled, StoreClosing>;
  // Must list the same names in the same order as the alternatives of Value, because kind() casts
  // the variant's index straight to this type. DeadlineExpired, for example, is the twelfth in
  // both, so index 11 gives Kind::DeadlineExpired. Inserting an entry in just one of the lists
  // would shift the later kinds without a compile error. The enum is scoped, which lets its
  // enumerators reuse the struct names.
  enum class Kind : uint8_t {
    Rescore,
    ZeroDimension,
    RowLength,
    SchemeMismatch,
    FactorCount,
    NonFiniteInput,
    NonFiniteScore,
    Quantization,
    WindowOverflow,
    WorkerPanic,
    CpuCount,
    DeadlineExpired,
    Cancelled,
    StoreClosing,
  };
};

// A scan error holding one alternative of ScanErrorVariants. The factories return the alternative
// and the inherited constructors convert it; callers can then ask for the kind, test for an
// interruption or visit the value.
class ScanError final : public ErrorVariant<ScanErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  // Takes the error by value and moves it into the alternative, so a caller that passes a
  // temporary avoids a copy; from_quantization does the same.
  static ScanError from_rescore(RescoreError error) { return Rescore{std::move(error)}; }
  static ScanError zero_dimension() { return ZeroDimension{}; }
  // Filled by position with two numbers of one type, so the dimension must come first both here
  // and in the struct.
  static ScanError row_length(uint64_t dimension, uint64_t data_length) { return RowLength{dimension, data_length}; }
  static ScanError scheme_mismatch(std::string query_scheme, std::string row_scheme) {
    return SchemeMismatch{std::move(query_scheme), std::move(row_scheme)};
  }
  static ScanError factor_count(uint64_t expected, uint64_t got) { return FactorCount{expected, got}; }
  static ScanError non_finite_input(uint64_t scalar) { return NonFiniteInput{scalar}; }
  static ScanError non_finite_score(uint64_t row) { return NonFiniteScore{row}; }
  static ScanError from_quantization(QuantizationError error) { return Quantization{std::move(error)}; }
  static ScanError window_overflow() { return WindowOverflow{}; }
  static ScanError worker_panic() { return WorkerPanic{}; }
  static ScanError cpu_count(std::string os_error) { return CpuCount{std::move(os_error)}; }
  static ScanError deadline_expired(bool partial) { return DeadlineExpired{partial}; }
  static ScanError cancelled(bool partial) { return Cancelled{partial}; }
  static ScanError store_closing(bool partial) { return StoreClosing{partial}; }

  // No table is needed, as the variant's index is the kind's number; this holds as long as Kind
  // and Value keep the same order.
  Kind kind() const { return static_cast<Kind>(value.index()); }
  // DeadlineExpired, Cancelled or StoreClosing.
  bool is_interruption() const { return is<DeadlineExpired>() || is<Cancelled>() || is<StoreClosing>(); }
};

}  // namespace qe
