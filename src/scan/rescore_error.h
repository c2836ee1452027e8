// The errors of exact rescoring (RescoreError) and of gathering Bit4 rows of
// graph neighbours for the four-lane scorer (GatherError).
#pragma once

#include <cstdint>
#include <string>

#include "sys/error.h"

namespace qe {

class RescoreError final : public Error {
 public:
  enum class Kind : uint8_t {
    DimensionZero,
    QueryDimension,      // expected, got
    DataLength,          // dimension, data_length
    CoarseCount,         // expected, got
    RetainedCount,       // expected, got
    RetainedRowOutside,  // position, row, rows
    TopKZero,
    OversampleZero,
    CandidateLimitZero,
    CandidateLimit,      // count, limit
    CoarseNonFinite,     // row (candidate index)
    ExactNonFinite,      // row
    PoolTooSmall,        // top_k, pool
    ByteOverflow,
  };

  Kind kind = Kind::DimensionZero;
  uint64_t expected = 0, got = 0;
  uint64_t dimension = 0, data_length = 0;
  uint64_t position = 0, row = 0, rows = 0;
  uint64_t count = 0, limit = 0;
  uint64_t top_k = 0, pool = 0;

  static RescoreError unit(Kind kind);
  static RescoreError query_dimension(uint64_t expected, uint64_t got);
  static RescoreError data_length_error(uint64_t dimension, uint64_t data_length);
  static RescoreError coarse_count(uint64_t expected, uint64_t got);
  static RescoreError retained_count(uint64_t expected, uint64_t got);
  static RescoreError retained_row_outside(uint64_t position, uint64_t row, uint64_t rows);
  static RescoreError candidate_limit(uint64_t count, uint64_t limit);
  static RescoreError coarse_non_finite(uint64_t row);
  static RescoreError exact_non_finite(uint64_t row);
  static RescoreError pool_too_small(uint64_t top_k, uint64_t pool);

  std::string message() const override;
};

// Largest dimension the neighbour gather supports.
inline constexpr uint64_t kMaxGatherDimension = 65536;

class GatherError final : public Error {
 public:
  enum class Kind : uint8_t {
    GatherDimension,  // dimension, maximum
    GatherWidth,      // expected, got
    GatherShortRow,   // row, readable, expected
  };

  Kind kind = Kind::GatherDimension;
  uint64_t dimension = 0, maximum = 0;
  uint64_t expected = 0, got = 0;
  uint64_t row = 0, readable = 0;

  static GatherError gather_dimension(uint64_t dimension);
  static GatherError gather_width(uint64_t expected, uint64_t got);
  static GatherError gather_short_row(uint64_t row, uint64_t readable, uint64_t expected);

  std::string message() const override;
};

}  // namespace qe
