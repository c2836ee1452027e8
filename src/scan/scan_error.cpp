/*
 * Builds scan errors, formats them and exposes the error they wrap. A factory starts from unit()
 * and sets the fields of its kind; message() and cause() look at the kind first and then read
 * those fields. Rescoring and quantization errors are stored whole inside the scan error, so their
 * text becomes part of its message and cause() can hand them out.
 */
#include "scan/scan_error.h"

#include "sys/template_text.h"

namespace qe {

// Leaves the other fields at their defaults; it is the full error for kinds with a fixed text,
// such as ZeroDimension and WorkerPanic.
ScanError ScanError::unit(Kind kind) {
  ScanError e;
  e.kind = kind;
  return e;
}
// Sets both the kind and the wrapped error; cause() needs the two together and returns null if
// either is absent.
ScanError ScanError::from_rescore(RescoreError error) {
  ScanError e = unit(Kind::Rescore);
  e.rescore = std::move(error);
  return e;
}
ScanError ScanError::row_length(uint64_t dimension, uint64_t data_length) {
  ScanError e = unit(Kind::RowLength);
  e.dimension = dimension;
  e.data_length = data_length;
  return e;
}
ScanError ScanError::scheme_mismatch(std::string query_scheme, std::string row_scheme) {
  ScanError e = unit(Kind::SchemeMismatch);
  e.query_scheme = std::move(query_scheme);
  e.row_scheme = std::move(row_scheme);
  return e;
}
ScanError ScanError::factor_count(uint64_t expected, uint64_t got) {
  ScanError e = unit(Kind::FactorCount);
  e.expected = expected;
  e.got = got;
  return e;
}
// Shares the index field with non_finite_score: here it is a scalar's position, there a row. The
// kind tells which one is meant.
ScanError ScanError::non_finite_input(uint64_t scalar) {
  ScanError e = unit(Kind::NonFiniteInput);
  e.index = scalar;
  return e;
}
ScanError ScanError::non_finite_score(uint64_t row) {
  ScanError e = unit(Kind::NonFiniteScore);
  e.index = row;
  return e;
}
ScanError ScanError::from_quantization(QuantizationError error) {
  ScanError e = unit(Kind::Quantization);
  e.quantization = std::move(error);
  return e;
}
ScanError ScanError::cpu_count(std::string os_error) {
  ScanError e = unit(Kind::CpuCount);
  e.os_error = std::move(os_error);
  return e;
}
// partial is stored as given and shown in the message; cancelled and store_closing use the same
// field.
ScanError ScanError::deadline_expired(bool partial) {
  ScanError e = unit(Kind::DeadlineExpired);
  e.partial = partial;
  return e;
}
ScanError ScanError::cancelled(bool partial) {
  ScanError e = unit(Kind::Cancelled);
  e.partial = partial;
  return e;
}
ScanError ScanError::store_closing(bool partial) {
  ScanError e = unit(Kind::StoreClosing);
  e.partial = partial;
  return e;
}

// Picks the template by kind. The row-length text names the length before the dimension, the
// reverse of the factory's order.
std::string ScanError::message() const {
  switch (kind) {
    case Kind::Rescore:
      // The wrapped error is tested before use, so an error of this kind without one still yields
      // the prefix with nothing after it.
      return fill_template("scan rescore error: {}", rescore ? rescore->message() : "");
    case Kind::ZeroDimension:
      return "scan dimension must not be zero";
    case Kind::RowLength:
      return fill_template("scan row data length {} is not divisible by dimension {}", data_length,
                           dimension);
    case Kind::SchemeMismatch:
      return fill_template("scan scheme mismatch: query={}, rows={}", query_scheme, row_scheme);
    case Kind::FactorCount:
      return fill_template("scan row factor count mismatch: expected {}, got {}", expected, got);
    case Kind::NonFiniteInput:
      return fill_template("scan input is non-finite at scalar {}", index);
    case Kind::NonFiniteScore:
      return fill_template("scan score is non-finite at row {}", index);
    case Kind::Quantization:
      return fill_template("scan quantization error: {}",
                           quantization ? quantization->message() : "");
    case Kind::WindowOverflow:
      return "scan candidate-window arithmetic overflowed";
    case Kind::WorkerPanic:
      return "a persistent scan worker panicked";
    case Kind::CpuCount:
      return fill_template("could not determine scan CPU count: {}", os_error);
    case Kind::DeadlineExpired:
      return fill_template("scan deadline expired (partial={})", partial);
    case Kind::Cancelled:
      return fill_template("scan was cancelled (partial={})", partial);
    case Kind::StoreClosing:
      return fill_template("store close cancelled scan (partial={})", partial);
  }
  return "scan error";
}

// The pointer refers to a member of this object, so it must not be used after the scan error is
// destroyed or its wrapped error is replaced. Kinds that wrap nothing give null.
const Error* ScanError::cause() const {
  if (kind == Kind::Rescore && rescore) return &*rescore;
  if (kind == Kind::Quantization && quantization) return &*quantization;
  return nullptr;
}

}  // namespace qe
