// The scan-tier input of one sealed segment: its stored codes (F32, Int8 or
// Bit4) against the call's query form of that scheme, ranked by squared
// Euclidean distance. The query forms are computed once per call, the first
// time a segment needs them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quant/int8.h"
#include "scan/exact_scan.h"
#include "scan/query_error.h"
#include "segment/query_caches.h"
#include "segment/segment_reader.h"
#include "sys/result.h"

namespace qe {

class CallQueryForms {
 public:
  explicit CallQueryForms(std::span<const float> query) : query_(query), squared_norm_(query_squared_norm(query)) {}

  std::span<const float> query() const { return query_; }
  double squared_norm() const { return squared_norm_; }
  // Stochastic 8-bit form with seed 0 (Bit4 codes); symmetric form (Int8 codes).
  [[nodiscard]] Result<const QuantizedQuery*, QueryError> bit4();
  [[nodiscard]] Result<const Int8Codes*, QueryError> int8();

 private:
  std::span<const float> query_;
  double squared_norm_ = 0.0;
  std::optional<QuantizedQuery> bit4_;
  std::optional<Int8Codes> int8_;
};

struct SealedCodeScan {
  ExactScanInput input;
  // The segment's checked factor copy an Int8 input points into.
  std::shared_ptr<const Int8FactorsQueryCache> int8_factors;
  bool exact_scores = false;                 // F32 codes: the scores are exact distances

  SealedCodeScan() = default;
  SealedCodeScan(const SealedCodeScan&) = delete;
  SealedCodeScan& operator=(const SealedCodeScan&) = delete;
};

// `unsupported` is the message of a scheme without a scan ("... {}" filled
// with the scheme number). Views and factor checks fail as store errors.
[[nodiscard]] Result<void, QueryError> open_sealed_code_scan(SealedSegment& segment, CallQueryForms& forms,
                                                             const std::string& unsupported, SealedCodeScan& out);

}  // namespace qe
