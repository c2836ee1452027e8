/*
 * Builds the rescoring and gathering errors and turns them into text. A factory sets the kind and
 * the numbers that belong to it; message() later switches on that kind and reads the same fields
 * back, so the two must agree on which fields a kind uses. Fields that a factory does not set keep
 * their defaults and play no part in the text.
 */
#include "scan/rescore_error.h"

#include "sys/template_text.h"

namespace qe {

// The first step of the RescoreError factories below, which then add their numbers. For kinds with
// a fixed text, such as TopKZero or ByteOverflow, the kind alone is enough.
RescoreError RescoreError::unit(Kind kind) {
  RescoreError e;
  e.kind = kind;
  return e;
}
RescoreError RescoreError::query_dimension(uint64_t expected, uint64_t got) {
  RescoreError e = unit(Kind::QueryDimension);
  e.expected = expected;
  e.got = got;
  return e;
}
// The dimension comes first here but second in the text: dimension 4 and data length 10 read
// "rescore row data length 10 is not divisible by dimension 4".
RescoreError RescoreError::data_length_error(uint64_t dimension, uint64_t data_length) {
  RescoreError e = unit(Kind::DataLength);
  e.dimension = dimension;
  e.data_length = data_length;
  return e;
}
RescoreError RescoreError::coarse_count(uint64_t expected, uint64_t got) {
  RescoreError e = unit(Kind::CoarseCount);
  e.expected = expected;
  e.got = got;
  return e;
}
RescoreError RescoreError::retained_count(uint64_t expected, uint64_t got) {
  RescoreError e = unit(Kind::RetainedCount);
  e.expected = expected;
  e.got = got;
  return e;
}
// All three arguments have one type, so a swap compiles silently. Position 2, row 50 and 40 rows
// read "rescore retained row at position 2 is 50, outside 40 rows".
RescoreError RescoreError::retained_row_outside(uint64_t position, uint64_t row, uint64_t rows) {
  RescoreError e = unit(Kind::RetainedRowOutside);
  e.position = position;
  e.row = row;
  e.rows = rows;
  return e;
}
RescoreError RescoreError::candidate_limit(uint64_t count, uint64_t limit) {
  RescoreError e = unit(Kind::CandidateLimit);
  e.count = count;
  e.limit = limit;
  return e;
}
RescoreError RescoreError::coarse_non_finite(uint64_t row) {
  RescoreError e = unit(Kind::CoarseNonFinite);
  e.row = row;
  return e;
}
RescoreError RescoreError::exact_non_finite(uint64_t row) {
  RescoreError e = unit(Kind::ExactNonFinite);
  e.row = row;
  return e;
}
// Argument order is the reverse of the text: top_k 10 and pool 6 read "rescore pool has 6
// candidates, fewer than requested top-k 10".
RescoreError RescoreError::pool_too_small(uint64_t top_k, uint64_t pool) {
  RescoreError e = unit(Kind::PoolTooSmall);
  e.top_k = top_k;
  e.pool = pool;
  return e;
}

// The placeholders are filled by position, so the arguments must follow the order of the words in
// the template, not that of the factory's parameters.
std::string RescoreError::message() const {
  switch (kind) {
    case Kind::DimensionZero:
      return "rescore dimension must not be zero";
    case Kind::QueryDimension:
      return fill_template("rescore query dimension mismatch: expected {}, got {}", expected, got);
    case Kind::DataLength:
      return fill_template("rescore row data length {} is not divisible by dimension {}",
                         data_length, dimension);
    case Kind::CoarseCount:
      return fill_template("rescore coarse score count mismatch: expected {}, got {}", expected, got);
    case Kind::RetainedCount:
      return fill_template("rescore retained row id count mismatch: expected {}, got {}", expected,
                         got);
    case Kind::RetainedRowOutside:
      return fill_template("rescore retained row at position {} is {}, outside {} rows", position,
                         row, rows);
    case Kind::TopKZero:
      return "rescore top-k must not be zero";
    case Kind::OversampleZero:
      return "rescore oversample must not be zero";
    case Kind::CandidateLimitZero:
      return "rescore candidate limit must not be zero";
    case Kind::CandidateLimit:
      return fill_template("rescore candidate count {} exceeds per-segment limit {}", count, limit);
    case Kind::CoarseNonFinite:
      return fill_template("rescore coarse score is non-finite at row {}", row);
    case Kind::ExactNonFinite:
      return fill_template("rescore exact score is non-finite at row {}", row);
    case Kind::PoolTooSmall:
      return fill_template("rescore pool has {} candidates, fewer than requested top-k {}", pool,
                         top_k);
    case Kind::ByteOverflow:
      return "rescore byte count overflowed usize";
  }
  // Reached when kind equals none of the cases above; it gives such a value a text instead of
  // running off the end of the function.
  return "rescore error";
}

// The caller passes just the rejected dimension; the limit is copied from kMaxGatherDimension so
// that the message shows both. A dimension of 70000 reads "gather dimension 70000 exceeds
// supported maximum 65536".
GatherError GatherError::gather_dimension(uint64_t dimension) {
  GatherError e;
  e.kind = Kind::GatherDimension;
  e.dimension = dimension;
  e.maximum = kMaxGatherDimension;
  return e;
}
GatherError GatherError::gather_width(uint64_t expected, uint64_t got) {
  GatherError e;
  e.kind = Kind::GatherWidth;
  e.expected = expected;
  e.got = got;
  return e;
}
// readable and expected are byte counts, not numbers of values, as the message text states.
GatherError GatherError::gather_short_row(uint64_t row, uint64_t readable, uint64_t expected) {
  GatherError e;
  e.kind = Kind::GatherShortRow;
  e.row = row;
  e.readable = readable;
  e.expected = expected;
  return e;
}

// Works as the rescoring message does: the kind picks the template, and a kind outside the three
// cases falls through to the general text.
std::string GatherError::message() const {
  switch (kind) {
    case Kind::GatherDimension:
      return fill_template("gather dimension {} exceeds supported maximum {}", dimension, maximum);
    case Kind::GatherWidth:
      return fill_template("gather row width mismatch: expected {}, got {}", expected, got);
    case Kind::GatherShortRow:
      return fill_template("gather row {} has {} readable bytes, expected {}", row, readable,
                         expected);
  }
  return "gather error";
}

}  // namespace qe
