// Exact top-k scans over one segment's vectors in any stored scheme (f32 in
// two storage forms, half precision, Int8 with per-row factors, Bit4 with
// Bit4Factors), with cooperative interruption every 64 rows, and the exact
// score of single rows.
//
// Scores are higher-is-better: dot products for F32 and F16, the scaled Int8
// product, the Bit4 inner-product estimate. An input that asks for squared
// Euclidean ranking gets -max(|q|^2 + |x|^2 - 2 ip, 0) instead, so that rows
// of every norm rank by distance: F32 rows are then scored exactly (in
// double precision), F16 rows from their own squared norm, Int8 rows from
// the norm of their dequantized codes, Bit4 rows from the norm their factors
// encode (f0 * f1).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <roaring/roaring.hh>

#include "quant/bits4/factors.h"
#include "quant/int8.h"
#include "scan/scan_error.h"
#include "scan/topk.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

enum class ScanScheme : uint8_t { F32, F16, Int8, Bit4 };
// "F32", "F16", "Int8", "Bit4": how messages name a scheme.
const char* scan_scheme_name(ScanScheme scheme);

// An f32 buffer checked once when it was prepared: the position of its first
// NaN or infinite value is remembered, so scans need not look again.
struct F32Block {
  std::span<const float> values;
  std::optional<uint64_t> first_non_finite;
};
[[nodiscard]] F32Block prepare_f32_block(std::span<const float> values);

// The per-row factors of Int8 rows: x[i] ~= row_scale * code[i] + row_offset.
struct Int8RowFactors {
  float row_scale = 0.0f;
  float row_offset = 0.0f;
};

// The prepared query; its scheme must match the rows'.
struct ExactScanQuery {
  ScanScheme scheme = ScanScheme::F32;
  std::span<const float> f32;
  std::span<const uint16_t> f16;            // half-precision bit patterns
  const Int8Codes* int8 = nullptr;          // dimension order
  const QuantizedQuery* bit4 = nullptr;     // block layout

  static ExactScanQuery of_f32(std::span<const float> q) { return {ScanScheme::F32, q, {}, nullptr, nullptr}; }
  static ExactScanQuery of_f16(std::span<const uint16_t> q) { return {ScanScheme::F16, {}, q, nullptr, nullptr}; }
  static ExactScanQuery of_int8(const Int8Codes& q) { return {ScanScheme::Int8, {}, {}, &q, nullptr}; }
  static ExactScanQuery of_bit4(const QuantizedQuery& q) { return {ScanScheme::Bit4, {}, {}, nullptr, &q}; }

  // The number of query values or codes.
  uint64_t dimension() const;
};

// The row storage. The data length (scalars for f32 and half, bytes for Int8
// and Bit4) and the factor count are those of the spans.
struct ExactScanRows {
  enum class Storage : uint8_t { F32Block, F32, F16, Int8, Bit4 };
  Storage storage = Storage::F32;
  F32Block block;
  std::span<const float> f32;
  std::span<const uint16_t> f16;
  std::span<const int8_t> int8;
  std::span<const Int8RowFactors> int8_factors;
  std::span<const uint8_t> bit4;               // ceil(d / 2) bytes per row
  std::span<const Bit4Factors> bit4_factors;

  static ExactScanRows of_block(F32Block b) { ExactScanRows r; r.storage = Storage::F32Block; r.block = b; return r; }
  static ExactScanRows of_f32(std::span<const float> v) { ExactScanRows r; r.storage = Storage::F32; r.f32 = v; return r; }
  static ExactScanRows of_f16(std::span<const uint16_t> v) { ExactScanRows r; r.storage = Storage::F16; r.f16 = v; return r; }
  static ExactScanRows of_int8(std::span<const int8_t> codes, std::span<const Int8RowFactors> f) {
    ExactScanRows r; r.storage = Storage::Int8; r.int8 = codes; r.int8_factors = f; return r;
  }
  static ExactScanRows of_bit4(std::span<const uint8_t> codes, std::span<const Bit4Factors> f) {
    ExactScanRows r; r.storage = Storage::Bit4; r.bit4 = codes; r.bit4_factors = f; return r;
  }

  ScanScheme scheme() const;
  uint64_t data_length() const;
  uint64_t factor_count() const;
};

struct ExactScanInput {
  ExactScanQuery query;
  ExactScanRows rows;
  // When set, only rows in it are candidates (rows of 2^32 and above never are).
  const ::Roaring* allow = nullptr;
  // When set, the squared norm of the original f32 query: scores become
  // negated squared distances (see above).
  std::optional<double> squared_l2_query_norm = std::nullopt;
};

// The squared norm of an f32 query, summed in double precision in index order.
[[nodiscard]] double query_squared_norm(std::span<const float> query);

// What a scan checks for interruption: the query's cancel state and the
// store's read-cancel flag (null when no store is involved). The clock is not
// read: a deadline counts once some check has marked the state expired.
struct ScanInterruption {
  const QueryDeadline* deadline = nullptr;
  const std::atomic<bool>* store_read_cancel = nullptr;
};

struct ExactScanOutput {
  std::vector<ScoredRow> hits;  // result order
  uint64_t thread = 0;          // the scanning thread's identity
  uint64_t scanned_scalars = 0; // candidates x d
  uint64_t scanned_bytes = 0;   // candidates x row width in bytes
};

// The calling thread's stable identity number.
uint64_t current_scan_thread_id();

// Checks the input in full and returns its row count.
[[nodiscard]] Result<uint64_t, ScanError> validate_scan_input(const ExactScanInput& input);

// The top k (with ties) of rows first..end-1, numbered first..end-1.
[[nodiscard]] Result<ExactScanOutput, ScanError> scan_row_range_exact(
    const ExactScanInput& input, uint64_t k, uint64_t first, uint64_t end,
    const ScanInterruption* interruption);

// The exact score of one row.
[[nodiscard]] Result<ScoredRow, ScanError> score_row_exact(const ExactScanInput& input,
                                                           uint64_t row);

}  // namespace qe
