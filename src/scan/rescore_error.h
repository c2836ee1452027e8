// The errors of exact rescoring (RescoreError) and of gathering Bit4 rows of
// graph neighbours for the four-lane scorer (GatherError).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "sys/error.h"
#include "sys/template_text.h"

namespace qe {

// The alternatives of a rescoring error, one struct per fault, each carrying just the numbers its
// text needs. Faults without numbers have a static message(), which can still be called on an
// object, so code visiting the variant can treat both sorts alike. A new fault needs its struct
// and an entry in Value; convert_rescore_error_to_scan_error must then be checked too, since it
// wraps alternatives it does not name.
struct RescoreErrorVariants {
  struct DimensionZero {
    static std::string message() { return "rescore dimension must not be zero"; }
  };
  struct QueryDimension {
    uint64_t expected = 0, got = 0;
    std::string message() const {
      return fill_template("rescore query dimension mismatch: expected {}, got {}", expected, got);
    }
  };
  // The fields stand in the order data_length_error fills them, dimension first, while the text
  // puts the length first.
  struct DataLength {
    uint64_t dimension = 0, data_length = 0;
    std::string message() const {
      return fill_template("rescore row data length {} is not divisible by dimension {}", data_length, dimension);
    }
  };
  struct CoarseCount {
    uint64_t expected = 0, got = 0;
    std::string message() const {
      return fill_template("rescore coarse score count mismatch: expected {}, got {}", expected, got);
    }
  };
  struct RetainedCount {
    uint64_t expected = 0, got = 0;
    std::string message() const {
      return fill_template("rescore retained row id count mismatch: expected {}, got {}", expected, got);
    }
  };
  // position is the place in the list of retained rows, row the value found there, and rows the
  // row count it was held against. Rows count from zero, so with 40 rows the highest valid row is
  // 39.
  struct RetainedRowOutside {
    uint64_t position = 0, row = 0, rows = 0;
    std::string message() const {
      return fill_template("rescore retained row at position {} is {}, outside {} rows", position, row, rows);
    }
  };
  struct TopKZero {
    static std::string message() { return "rescore top-k must not be zero"; }
  };
  struct OversampleZero {
    static std::string message() { return "rescore oversample must not be zero"; }
  };
  struct CandidateLimitZero {
    static std::string message() { return "rescore candidate limit must not be zero"; }
  };
  // count is the number of candidates asked for and limit the bound it went over. This fault and
  // CandidateLimitZero are the two that keep their own text when turned into a scan error.
  struct CandidateLimit {
    uint64_t count = 0, limit = 0;
    std::string message() const {
      return fill_template("rescore candidate count {} exceeds per-segment limit {}", count, limit);
    }
  };
  struct CoarseNonFinite {
    uint64_t row = 0;  // the candidate's index
    std::string message() const { return fill_template("rescore coarse score is non-finite at row {}", row); }
  };
  struct ExactNonFinite {
    uint64_t row = 0;
    std::string message() const { return fill_template("rescore exact score is non-finite at row {}", row); }
  };
  // With top_k 10 and a pool of 6 there are too few candidates to fill the result list, which is
  // the case this reports.
  struct PoolTooSmall {
    uint64_t top_k = 0, pool = 0;
    std::string message() const {
      return fill_template("rescore pool has {} candidates, fewer than requested top-k {}", pool, top_k);
    }
  };
  struct ByteOverflow {
    static std::string message() { return "rescore byte count overflowed usize"; }
  };
  using Value = std::variant<DimensionZero, QueryDimension, DataLength, CoarseCount, RetainedCount,
                             RetainedRowOutside, TopKZero, OversampleZero, CandidateLimitZero, CandidateLimit,
                             CoarseNonFinite, ExactNonFinite, PoolTooSmall, ByteOverflow>;
};

// A rescoring error holding one alternative of RescoreErrorVariants. The inherited constructors
// turn an alternative into the error, which is why the factories below can simply return a braced
// struct. Faults without numbers have no factory here and are built from their struct directly.
class RescoreError final : public ErrorVariant<RescoreErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  // The braces fill the struct's fields by position. Both numbers have the same type, so
  // reordering the fields of the struct would swap them in the text without a compile error; the
  // same holds for the other factories with several numbers.
  static RescoreError query_dimension(uint64_t expected, uint64_t got) { return QueryDimension{expected, got}; }
  static RescoreError data_length_error(uint64_t dimension, uint64_t data_length) {
    return DataLength{dimension, data_length};
  }
  static RescoreError coarse_count(uint64_t expected, uint64_t got) { return CoarseCount{expected, got}; }
  static RescoreError retained_count(uint64_t expected, uint64_t got) { return RetainedCount{expected, got}; }
  // The parameters follow the field order of the struct: position, row, rows.
  static RescoreError retained_row_outside(uint64_t position, uint64_t row, uint64_t rows) {
    return RetainedRowOutside{position, row, rows};
  }
  static RescoreError candidate_limit(uint64_t count, uint64_t limit) { return CandidateLimit{count, limit}; }
  static RescoreError coarse_non_finite(uint64_t row) { return CoarseNonFinite{row}; }
  static RescoreError exact_non_finite(uint64_t row) { return ExactNonFinite{row}; }
  static RescoreError pool_too_small(uint64_t top_k, uint64_t pool) { return PoolTooSmall{top_k, pool}; }
};

// Largest dimension the neighbour gather supports.
inline constexpr uint64_t kMaxGatherDimension = 65536;

// The alternatives of a gathering error. They follow the same pattern as the rescoring ones: plain
// numbers and a message() that formats them.
struct GatherErrorVariants {
  // maximum defaults to the supported limit, so naming the dimension alone gives a complete error.
  struct GatherDimension {
    uint64_t dimension = 0, maximum = kMaxGatherDimension;
    std::string message() const {
      return fill_template("gather dimension {} exceeds supported maximum {}", dimension, maximum);
    }
  };
  struct GatherWidth {
    uint64_t expected = 0, got = 0;
    std::string message() const {
      return fill_template("gather row width mismatch: expected {}, got {}", expected, got);
    }
  };
  // row tells which row fell short; readable and expected are both in bytes, so for example 48
  // readable against 64 expected means 16 bytes are lacking.
  struct GatherShortRow {
    uint64_t row = 0, readable = 0, expected = 0;
    std::string message() const {
      return fill_template("gather row {} has {} readable bytes, expected {}", row, readable, expected);
    }
  };
  using Value = std::variant<GatherDimension, GatherWidth, GatherShortRow>;
};

// Built like RescoreError: an alternative converts to the error through the inherited
// constructors.
class GatherError final : public ErrorVariant<GatherErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  // Sets the first field and leaves maximum to its default, kMaxGatherDimension.
  static GatherError gather_dimension(uint64_t dimension) { return GatherDimension{dimension}; }
  static GatherError gather_width(uint64_t expected, uint64_t got) { return GatherWidth{expected, got}; }
  static GatherError gather_short_row(uint64_t row, uint64_t readable, uint64_t expected) {
    return GatherShortRow{row, readable, expected};
  }
};

}  // namespace qe
