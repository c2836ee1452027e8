/*
 * Ranks stored rows against a query in one of four row schemes and returns the best k of a row
 * range, or the score of a single row. scan_row_range_exact polls for interruption, validates the
 * input, and lets scan_scheme pick the loop: row by row for F32, F16 and Int8, in groups of four
 * for Bit4. Both loops feed a TopKWithTies, after which the allowed rows are counted for the work
 * figures. Scores are inner products, or negated squared distances when squared_l2_query_norm is
 * set, so higher is better either way. A non-finite score of an allowed row fails the call instead
 * of being ranked.
 */
#include "scan/exact_scan.h"

#include <algorithm>
#include <cmath>

#include "kernels/dispatch.h"
#include "scan/norm_bounds.h"
#include "scan/rescore.h"

namespace qe {
namespace {

// The Bit4 loop advances four rows at a time and tests i % 64, so this must stay a multiple of
// four for the checks to come at the stated spacing.
constexpr uint64_t kRowsPerInterruptionCheck = 64;
constexpr uint64_t kMaxRowSetRow = uint64_t{1} << 32;

// Both helpers return true when the result fits; on false, *out holds a wrapped value that must
// not be used.
bool checked_mul(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool checked_add(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

// Two codes share a byte and an odd last code takes a byte of its own: d = 5 gives 2 + 1 = 3.
// Written without d + 1, which would wrap at the largest d.
uint64_t bit4_width(uint64_t d) { return d / 2 + d % 2; }

// Row width in the storage's own units (scalars, or bytes for Int8 and Bit4).
uint64_t row_width(ScanScheme scheme, uint64_t d) {
  // These units match data_length, so the two can be divided and compared directly. For d = 5 an
  // F32 row is 5 here but 20 in row_width_bytes, while a Bit4 row is 3 in both.
  return scheme == ScanScheme::Bit4 ? bit4_width(d) : d;
}

// Row width in bytes, none on overflow.
std::optional<uint64_t> row_width_bytes(ScanScheme scheme, uint64_t d) {
  uint64_t bytes = 0;
  switch (scheme) {
    case ScanScheme::F32:
      if (!checked_mul(d, 4, &bytes)) return std::nullopt;
      return bytes;
    case ScanScheme::F16:
      if (!checked_mul(d, 2, &bytes)) return std::nullopt;
      return bytes;
    case ScanScheme::Int8:
      return d;
    case ScanScheme::Bit4:
      return bit4_width(d);
  }
  return std::nullopt;
}

// The interruption test of the exact scans: the store's read-cancel flag
// first, then the shared cancel state. Never reads the clock.
std::optional<ScanError> test_interruption(const ScanInterruption& in) {
  if (in.store_read_cancel != nullptr && in.store_read_cancel->load(std::memory_order_acquire))
    return ScanError::store_closing(false);
  if (in.deadline != nullptr && in.deadline->cancel_state) {
    // Since no clock is read here, a passed deadline stops the scan only once other code has
    // stored DeadlineExpired in this state.
    switch (in.deadline->cancel_state->load()) {
      case CancelValue::Cancelled: return ScanError::cancelled(false);
      case CancelValue::DeadlineExpired: return ScanError::deadline_expired(false);
      case CancelValue::Live: break;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> first_non_finite(std::span<const float> values) {
  for (size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i])) return i;
  return std::nullopt;
}

// A null set allows every row. The range test must come before the cast: row 2^32 + 5 would
// otherwise be narrowed to 5 and answer for the wrong row.
bool in_allow(const ::Roaring* allow, uint64_t row) {
  return allow == nullptr || (row < kMaxRowSetRow && allow->contains(static_cast<uint32_t>(row)));
}

// Pushes unless the full heap's worst entry is already better (the common
// case of a long scan, decided without a call).
inline void offer(TopKWithTies& topk, uint64_t row, float score) {
  // With k = 0 the heap is empty and its size equals k, so the k == 0 test must precede front(). A
  // score equal to the worst kept one is still passed on, because the tie is settled in
  // push_topk_with_ties.
  if (topk.heap.size() == topk.k &&
      (topk.k == 0 || score_order_key(score) < score_order_key(topk.heap.front().score)))
    return;
  push_topk_with_ties(topk, row, score);
}

// An inner product turned into a negated squared distance.
inline float distance_score(double query_norm, double row_norm, double ip) {
  // The arithmetic stays in double until the negated result is narrowed, so the cancellation
  // between norms and product does not happen in f32.
  return static_cast<float>(-squared_l2_from_inner_product(query_norm, row_norm, ip));
}

// Decodes each code as scale * code + offset and sums the squares. With scale 0.5, offset 1 and
// codes 2 and -4 the values are 2 and -1, giving 5. It costs a pass over the row, made only for
// distance scores.
double int8_row_squared_norm(const int8_t* row, uint64_t d, const Int8RowFactors& f) {
  const double s = f.row_scale, o = f.row_offset;
  double sum = 0.0;
  for (uint64_t i = 0; i < d; ++i) {
    const double x = s * static_cast<double>(row[i]) + o;
    sum += x * x;
  }
  return sum;
}

// The scan of the F32, F16 and Int8 schemes over rows first..first+n-1;
// score(r) scores absolute row r.
template <class Score>
Result<std::vector<ScoredRow>, ScanError> scan_scored_rows(uint64_t first, uint64_t n, uint64_t k,
                                                           const ::Roaring* allow,
                                                           const ScanInterruption* interruption,
                                                           Score&& score) {
  // The sum is needed only for its overflow test: once first + n fits, first + i below cannot
  // wrap.
  uint64_t end = 0;
  if (!checked_add(first, n, &end)) return Err(ScanError::window_overflow());
  // Capping k at n keeps a huge k from asking for more places than there are rows: k = 10 over 3
  // rows keeps 3.
  TopKWithTies topk(std::min(k, n), n);
  for (uint64_t i = 0; i < n; ++i) {
    // The test goes by position, before the filter, so a long run of excluded rows can still be
    // interrupted.
    if (interruption != nullptr && i % kRowsPerInterruptionCheck == 0) {
      if (auto stop = test_interruption(*interruption)) return Err(std::move(*stop));
    }
    const uint64_t row = first + i;
    // Excluded rows are skipped before scoring, so a non-finite score they might give cannot fail
    // the scan.
    if (!in_allow(allow, row)) continue;
    const float s = score(row);
    if (!std::isfinite(s)) return Err(ScanError::non_finite_score(row));
    offer(topk, row, s);
  }
  return finish_topk_with_ties(topk);
}

// With odd d the last byte holds one code in its high four bits, and the low four must be zero.
// For d = 5 a last byte of 0x70 passes and 0x71 fails. Even d has no spare bits to check.
Result<void, ScanError> check_bit4_padding(const uint8_t* row, uint64_t width, uint64_t d) {
  if (d % 2 == 0) return Ok{};
  const uint8_t last = row[width - 1];
  if ((last & 0x0f) != 0) return Err(ScanError::from_quantization(QuantizationError::non_zero_padding(last, 0x0f)));
  return Ok{};
}

// Scores up to four consecutive rows per kernel call; n = 10 makes groups of 4, 4 and 2. The
// filter is applied after scoring, so excluded rows are scored too, but their scores are neither
// checked nor offered.
Result<std::vector<ScoredRow>, ScanError> scan_bit4_rows(const ExactScanInput& input, uint64_t first,
                                                         uint64_t n, uint64_t k,
                                                         const ScanInterruption* interruption) {
  const QuantizedQuery& q = *input.query.bit4;
  const uint64_t d = q.codes.size();
  if (d == 0) return Err(ScanError::zero_dimension());
  const uint64_t width = bit4_width(d);
  const KernelTable& kernels = distance_kernels();
  TopKWithTies topk(std::min(k, n), n);
  float scores[4];
  for (uint64_t i = 0; i < n; i += 4) {
    if (interruption != nullptr && i % kRowsPerInterruptionCheck == 0) {
      if (auto stop = test_interruption(*interruption)) return Err(std::move(*stop));
    }
    const uint64_t group = std::min<uint64_t>(4, n - i);
    uint64_t row0 = 0, offset = 0, group_end = 0;
    // The whole group must lie inside both the codes and the factors before any pointer is formed.
    // The size is compared as size / width, which avoids another multiplication that could
    // overflow.
    if (!checked_add(first, i, &row0) || !checked_mul(row0, width, &offset) ||
        !checked_add(row0, group, &group_end) || group_end > input.rows.bit4_factors.size() ||
        group_end > input.rows.bit4.size() / width)
      return Err(ScanError::window_overflow());
    const uint8_t* codes = input.rows.bit4.data() + offset;
    // Padding is checked for the whole group ahead of the filter, so a bad last byte fails the
    // scan even in an excluded row.
    for (uint64_t j = 0; j < group; ++j) QE_TRY_VOID(check_bit4_padding(codes + j * width, width, d));
    kernels.bit4_score_rows(q.codes.data(), q.codes.size(), q.code_sum, codes, group * width, d,
                            input.rows.bit4_factors.data() + row0, group, q.scale, scores, group);
    if (input.squared_l2_query_norm) {
      // The kernel left inner products in scores; each is overwritten with its distance, using the
      // norm derived from that row's factors.
      for (uint64_t j = 0; j < group; ++j)
        scores[j] = distance_score(*input.squared_l2_query_norm,
                                   bit4_squared_norm(input.rows.bit4_factors[row0 + j]), scores[j]);
    }
    for (uint64_t j = 0; j < group; ++j) {
      const uint64_t row = row0 + j;
      if (!in_allow(input.allow, row)) continue;
      if (!std::isfinite(scores[j])) return Err(ScanError::non_finite_score(row));
      offer(topk, row, scores[j]);
    }
  }
  return finish_topk_with_ties(topk);
}

// Expands the product of the decoded vectors so that the integer dot does the per-component work:
// query scale * (dot * row scale + code_sum * row offset). Query codes 1, 2 at scale 0.5 and row
// codes 3, 4 with scale 2 and offset 1 give dot 11 and code_sum 3, so 0.5 * (22 + 3) = 12.5, the
// same as 0.5 * 7 + 1 * 9.
double int8_row_product(const KernelTable& kernels, const Int8Codes& q, const int8_t* row,
                        const Int8RowFactors& f) {
  const size_t d = q.codes.size();
  const int32_t dot = kernels.int8_dot(q.codes.data(), d, row, d);
  const double sum = static_cast<double>(dot) * static_cast<double>(f.row_scale) +
                     static_cast<double>(q.code_sum) * static_cast<double>(f.row_offset);
  return q.scale * sum;
}

// The score of one row of the F32, F16 or Int8 schemes (`at` = row * width).
float score_scalar_row(const KernelTable& kernels, const ExactScanInput& input, uint64_t row, uint64_t at,
                       uint64_t d) {
  // No bounds are tested here: the caller must have shown that the row's data, and for Int8 its
  // factors, exist.
  const ExactScanRows& rows = input.rows;
  const std::optional<double>& qn = input.squared_l2_query_norm;
  switch (rows.storage) {
    case ExactScanRows::Storage::F32Block:
    case ExactScanRows::Storage::F32: {
      const float* x = (rows.storage == ExactScanRows::Storage::F32 ? rows.f32.data() : rows.block.values.data()) + at;
      // F32 distances are computed from the values themselves; the query norm serves only as the
      // switch between distance and inner product.
      if (qn) return static_cast<float>(rescore_detail::negated_squared_l2(input.query.f32.data(), x, d));
      return kernels.f32_dot(input.query.f32.data(), d, x, d);
    }
    case ExactScanRows::Storage::F16: {
      const uint16_t* x = rows.f16.data() + at;
      const float ip = kernels.f16_dot(input.query.f16.data(), d, x, d);
      if (!qn) return ip;
      // The row's squared norm is its dot product with itself, a second kernel call made only for
      // distances.
      return distance_score(*qn, kernels.f16_dot(x, d, x, d), ip);
    }
    case ExactScanRows::Storage::Int8: {
      const int8_t* x = rows.int8.data() + at;
      const double ip = int8_row_product(kernels, *input.query.int8, x, rows.int8_factors[row]);
      if (!qn) return static_cast<float>(ip);
      return distance_score(*qn, int8_row_squared_norm(x, d, rows.int8_factors[row]), ip);
    }
    // Both callers send Bit4 rows to bit4_score_rows before reaching this function, so the 0.0f
    // below is not used as a score.
    case ExactScanRows::Storage::Bit4:
      break;
  }
  return 0.0f;
}

// Rows first..first+n-1 scored by their scheme.
Result<std::vector<ScoredRow>, ScanError> scan_scheme(const ExactScanInput& input, uint64_t first,
                                                      uint64_t n, uint64_t k,
                                                      const ScanInterruption* interruption) {
  const ExactScanRows& rows = input.rows;
  const uint64_t d = input.query.dimension();
  if (d == 0) return Err(ScanError::zero_dimension());
  const KernelTable& kernels = distance_kernels();
  switch (rows.storage) {
    case ExactScanRows::Storage::F32Block:
    case ExactScanRows::Storage::F32:
    case ExactScanRows::Storage::F16:
    case ExactScanRows::Storage::Int8:
      // r * d cannot overflow, because scan_row_range_exact has already checked end * width and r
      // stays below end.
      return scan_scored_rows(first, n, k, input.allow, interruption, [&](uint64_t r) {
        return score_scalar_row(kernels, input, r, r * d, d);
      });
    case ExactScanRows::Storage::Bit4:
      return scan_bit4_rows(input, first, n, k, interruption);
  }
  return Err(ScanError::window_overflow());
}

}  // namespace

const char* scan_scheme_name(ScanScheme scheme) {
  switch (scheme) {
    case ScanScheme::F32: return "F32";
    case ScanScheme::F16: return "F16";
    case ScanScheme::Int8: return "Int8";
    case ScanScheme::Bit4: return "Bit4";
  }
  return "F32";
}

double query_squared_norm(std::span<const float> query) { return squared_norm_f64(query); }

// Finds the first bad value once, so that validate_scan_input can read the stored index on each
// scan of the block instead of passing over all its values again.
F32Block prepare_f32_block(std::span<const float> values) {
  return F32Block{values, first_non_finite(values)};
}

// A missing Int8 or Bit4 query counts as dimension 0, which the callers turn into zero_dimension
// before they dereference the pointer. Bit4 query codes are counted one per dimension, although
// the rows pack two per byte.
uint64_t ExactScanQuery::dimension() const {
  switch (scheme) {
    case ScanScheme::F32: return f32.size();
    case ScanScheme::F16: return f16.size();
    case ScanScheme::Int8: return int8 == nullptr ? 0 : int8->codes.size();
    case ScanScheme::Bit4: return bit4 == nullptr ? 0 : bit4->codes.size();
  }
  return 0;
}

ScanScheme ExactScanRows::scheme() const {
  switch (storage) {
    case Storage::F32Block:
    case Storage::F32: return ScanScheme::F32;
    case Storage::F16: return ScanScheme::F16;
    case Storage::Int8: return ScanScheme::Int8;
    case Storage::Bit4: return ScanScheme::Bit4;
  }
  return ScanScheme::F32;
}

uint64_t ExactScanRows::data_length() const {
  switch (storage) {
    case Storage::F32Block: return block.values.size();
    case Storage::F32: return f32.size();
    case Storage::F16: return f16.size();
    case Storage::Int8: return int8.size();
    case Storage::Bit4: return bit4.size();
  }
  return 0;
}

uint64_t ExactScanRows::factor_count() const {
  switch (storage) {
    case Storage::Int8: return int8_factors.size();
    case Storage::Bit4: return bit4_factors.size();
    default: return 0;
  }
}

// A thread takes its id on its first call and keeps it; numbering starts at 1. Relaxed order is
// enough, since the increment alone makes the ids distinct and no other data depends on it.
uint64_t current_scan_thread_id() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

// Returns the number of whole rows. The zero-dimension test must come before the division by
// width, which is nonzero for any d above 0.
Result<uint64_t, ScanError> validate_scan_input(const ExactScanInput& input) {
  const ScanScheme query_scheme = input.query.scheme;
  const ScanScheme row_scheme = input.rows.scheme();
  if (query_scheme != row_scheme)
    return Err(ScanError::scheme_mismatch(scan_scheme_name(query_scheme), scan_scheme_name(row_scheme)));
  const uint64_t d = input.query.dimension();
  if (d == 0) return Err(ScanError::zero_dimension());
  const ExactScanRows& rows = input.rows;
  const uint64_t width = row_width(row_scheme, d);
  const uint64_t length = rows.data_length();
  if (length % width != 0) return Err(ScanError::row_length(width, length));
  const uint64_t count = length / width;
  switch (rows.storage) {
    case ExactScanRows::Storage::F32Block: {
      if (auto at = first_non_finite(input.query.f32)) return Err(ScanError::non_finite_input(*at));
      if (rows.block.first_non_finite) {
        uint64_t at = 0;
        // Positions in the error count the query first and the rows after it. With d = 4, a bad
        // value at index 6 of the rows is reported as 10.
        if (!checked_add(d, *rows.block.first_non_finite, &at)) return Err(ScanError::window_overflow());
        return Err(ScanError::non_finite_input(at));
      }
      break;
    }
    case ExactScanRows::Storage::F32: {
      if (auto at = first_non_finite(input.query.f32)) return Err(ScanError::non_finite_input(*at));
      if (auto at = first_non_finite(rows.f32)) return Err(ScanError::non_finite_input(d + *at));
      break;
    }
    // F16 values are not examined here; a non-finite one shows up when the score it produces is
    // tested.
    case ExactScanRows::Storage::F16:
      break;
    case ExactScanRows::Storage::Int8:
    case ExactScanRows::Storage::Bit4:
      if (rows.factor_count() != count) return Err(ScanError::factor_count(count, rows.factor_count()));
      break;
  }
  return count;
}

Result<ExactScanOutput, ScanError> scan_row_range_exact(const ExactScanInput& input, uint64_t k,
                                                        uint64_t first, uint64_t end,
                                                        const ScanInterruption* interruption) {
  if (interruption != nullptr) {
    // Checked ahead of validation, which for plain F32 storage reads all the row values, not just
    // the range asked for.
    if (auto stop = test_interruption(*interruption)) return Err(std::move(*stop));
  }
  QE_TRY(const uint64_t row_count, validate_scan_input(input));
  if (end < first || end > row_count) return Err(ScanError::window_overflow());
  const ScanScheme scheme = input.rows.scheme();
  const uint64_t d = input.query.dimension();
  const uint64_t width = row_width(scheme, d);
  uint64_t needed = 0;
  // Besides keeping the range inside the data, this proves that the offset of each row below end
  // fits in 64 bits.
  if (!checked_mul(end, width, &needed) || needed > input.rows.data_length())
    return Err(ScanError::window_overflow());
  if ((scheme == ScanScheme::Int8 || scheme == ScanScheme::Bit4) && input.rows.factor_count() < end)
    return Err(ScanError::window_overflow());

  const uint64_t n = end - first;
  QE_TRY(auto hits, scan_scheme(input, first, n, k, interruption));

  // Counts the allowed rows in a pass of their own, since the scoring loops return only hits. It
  // polls at the same spacing, so an interruption here discards finished hits.
  uint64_t candidates = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (interruption != nullptr && i % kRowsPerInterruptionCheck == 0) {
      if (auto stop = test_interruption(*interruption)) return Err(std::move(*stop));
    }
    if (input.allow == nullptr) {
      // Every row is a candidate: the remaining checks are all that is left.
      if (interruption != nullptr) {
        // Keeps the number of polls the counting loop would make: for n = 200, position 0 was
        // tested above and 64, 128 and 192 follow here.
        for (uint64_t j = i + kRowsPerInterruptionCheck; j < n; j += kRowsPerInterruptionCheck) {
          if (auto stop = test_interruption(*interruption)) return Err(std::move(*stop));
        }
      }
      candidates = n;
      break;
    }
    if (in_allow(input.allow, first + i)) ++candidates;
  }

  ExactScanOutput out;
  out.hits = std::move(hits);
  out.thread = current_scan_thread_id();
  const std::optional<uint64_t> bytes = row_width_bytes(scheme, d);
  // The figures cover allowed rows only and leave out the factors: 3 candidates of Bit4 at d = 5
  // give 15 scalars and 9 bytes.
  if (!bytes || !checked_mul(candidates, d, &out.scanned_scalars) ||
      !checked_mul(candidates, *bytes, &out.scanned_bytes))
    return Err(ScanError::window_overflow());
  return out;
}

// Scores one row without validate_scan_input, so the cost does not grow with the stored data; the
// bounds are checked here instead. The allow set is not consulted, and bad input values are caught
// only through a non-finite score.
Result<ScoredRow, ScanError> score_row_exact(const ExactScanInput& input, uint64_t row) {
  const ScanScheme query_scheme = input.query.scheme;
  const ScanScheme scheme = input.rows.scheme();
  if (query_scheme != scheme)
    return Err(ScanError::scheme_mismatch(scan_scheme_name(query_scheme), scan_scheme_name(scheme)));
  const uint64_t d = input.query.dimension();
  // A zero-width row would place every row number inside the data.
  if (d == 0) return Err(ScanError::zero_dimension());
  const uint64_t width = row_width(scheme, d);
  uint64_t next = 0, end = 0;
  // Tests the row's end, not its start, so a partly stored row is refused and the largest row
  // number fails instead of wrapping. At width 3, row 2 needs 9 units and starts at 6.
  if (!checked_add(row, 1, &next) || !checked_mul(next, width, &end) || end > input.rows.data_length())
    return Err(ScanError::window_overflow());
  // With no earlier validation, this is what keeps the factor lookups below within their array.
  if ((scheme == ScanScheme::Int8 || scheme == ScanScheme::Bit4) && row >= input.rows.factor_count())
    return Err(ScanError::window_overflow());
  const KernelTable& kernels = distance_kernels();
  const uint64_t at = row * width;
  float score = 0.0f;
  if (input.rows.storage == ExactScanRows::Storage::Bit4) {
    const uint8_t* code = input.rows.bit4.data() + at;
    QE_TRY_VOID(check_bit4_padding(code, width, d));
    const QuantizedQuery& q = *input.query.bit4;
    // A group of one through the kernel the range scan uses, followed by the same conversion to a
    // distance.
    kernels.bit4_score_rows(q.codes.data(), q.codes.size(), q.code_sum, code, width, d,
                            input.rows.bit4_factors.data() + row, 1, q.scale, &score, 1);
    if (input.squared_l2_query_norm)
      score = distance_score(*input.squared_l2_query_norm, bit4_squared_norm(input.rows.bit4_factors[row]), score);
  } else {
    score = score_scalar_row(kernels, input, row, at, d);
  }
  if (!std::isfinite(score)) return Err(ScanError::non_finite_score(row));
  return ScoredRow{row, score};
}

}  // namespace qe
