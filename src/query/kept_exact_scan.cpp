#include "query/kept_exact_scan.h"

#include <algorithm>
#include <array>
#include <optional>

namespace qe {
namespace {

// Reading a kept score costs a small part of computing it: the
// interruption test runs every 4096 rows instead of every 64.
constexpr uint64_t kPollRows = 4096;
constexpr uint32_t kReadRows = 256;
// Rows sharing the top digit of the w-th best score beyond which the next
// digit is counted too, rather than all of them gathered: another counting
// pass costs less than ranking the rows gathered past the w-th when they
// are more than half as many again.
inline uint64_t few_rows(uint64_t w) { return w / 2 + 64; }

// The order of scores as an unsigned number (higher is better).
inline uint32_t rank_key(float score) { return static_cast<uint32_t>(score_order_key(score)) ^ 0x80000000u; }

// The 11-bit digits the floor of the best rows is found by.
constexpr unsigned kDigitBits = 11;
constexpr uint32_t kDigits = uint32_t{1} << kDigitBits;
using DigitCounts = std::array<uint32_t, kDigits>;

// The highest digit d with at least `wanted` (>= 1, at most the rows
// counted) rows at d or above.
struct DigitCut {
  uint32_t digit = 0;
  uint64_t rows = 0;      // at the digit or above
  uint64_t at_digit = 0;  // of them, at the digit
};
DigitCut cut_digit(const DigitCounts& counts, uint64_t wanted) {
  DigitCut cut;
  for (uint32_t d = kDigits; d-- > 0;) {
    cut.rows += counts[d];
    cut.at_digit = counts[d];
    cut.digit = d;
    if (cut.rows >= wanted) break;
  }
  return cut;
}

// The scores' keys counted by their top digit, or with a `prefix` by the
// next digit of the keys whose top digit it is; an interruption test
// before every block of rows. Near scores share their digits, so two
// tables take turns (the rows at even places in `counts`, the others in a
// second table added in at the end): an increment then seldom waits for
// the one before it to the same counter. A key outside the prefix adds 0
// instead of taking a branch.
Result<void, QueryError> count_digits(std::span<const float> scores, std::optional<uint32_t> prefix,
                                      const DistanceInterruption& interruption, DigitCounts& counts) {
  constexpr unsigned kTopShift = 32 - kDigitBits, kNextShift = 32 - 2 * kDigitBits;
  DigitCounts odd;
  counts.fill(0);
  odd.fill(0);
  const uint32_t wanted = prefix.value_or(0);
  const auto add_top = [](DigitCounts& table, float score) { ++table[rank_key(score) >> kTopShift]; };
  const auto add_next = [wanted](DigitCounts& table, float score) {
    const uint32_t key = rank_key(score);
    table[(key >> kNextShift) & (kDigits - 1)] += static_cast<uint32_t>((key >> kTopShift) == wanted);
  };
  const auto count_rows = [&](size_t first, size_t end, const auto& add) {
    size_t i = first;
    for (; i + 2 <= end; i += 2) {
      add(counts, scores[i]);
      add(odd, scores[i + 1]);
    }
    if (i < end) add(counts, scores[i]);
  };
  for (size_t first = 0; first < scores.size(); first += kPollRows) {
    QE_TRY_VOID(test_distance_interruption(interruption));
    const size_t end = std::min<size_t>(scores.size(), first + kPollRows);
    if (prefix) {
      count_rows(first, end, add_next);
    } else {
      count_rows(first, end, add_top);
    }
  }
  for (uint32_t d = 0; d < kDigits; ++d) counts[d] += odd[d];
  return Ok{};
}

// Every row scoring at least the w-th best score (1 <= w <= the rows), in
// result order: what a scan's collector asking for w keeps.
Result<std::vector<ScoredRow>, QueryError> best_kept_rows(const KeptExactScan& kept, const ::Roaring& selection,
                                                         uint64_t w, const DistanceInterruption& interruption,
                                                         MemoryReservation& charge, uint64_t charged_before) {
  const std::span<const float> scores = kept.scores;
  // A floor at or below the w-th best key which few rows past the w-th
  // reach: that key's top digit, and where many rows share the digit, its
  // next digit too.
  DigitCounts counts;
  QE_TRY_VOID(count_digits(scores, std::nullopt, interruption, counts));
  const DigitCut top = cut_digit(counts, w);
  uint32_t floor = top.digit << (32 - kDigitBits);
  uint64_t gathered = top.rows;
  if (top.at_digit > few_rows(w)) {
    const uint64_t above_top = top.rows - top.at_digit;
    QE_TRY_VOID(count_digits(scores, top.digit, interruption, counts));
    const DigitCut next = cut_digit(counts, w - above_top);
    floor |= next.digit << (32 - 2 * kDigitBits);
    gathered = above_top + next.rows;
  }

  if (auto charged = charge.resize(charged_before + gathered * sizeof(ScoredRow)); !charged.ok())
    return Err(QueryError::from_store(std::move(charged).error()));
  std::vector<ScoredRow> best;
  best.reserve(gathered);
  // Every row of [0, rows) selected: the i-th score is row i's.
  const uint64_t size = scores.size();
  const bool dense = size == 0 || (selection.minimum() == 0 && selection.maximum() == size - 1);
  roaring_uint32_iterator_t it;
  roaring_init_iterator(&selection.roaring, &it);
  uint32_t rows[kReadRows];
  for (uint64_t i = 0; i < size;) {
    if (i % kPollRows == 0) QE_TRY_VOID(test_distance_interruption(interruption));
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(kReadRows, size - i));
    if (dense) {
      for (uint32_t j = 0; j < count; ++j)
        if (rank_key(scores[i + j]) >= floor) best.push_back(ScoredRow{i + j, scores[i + j]});
    } else {
      if (roaring_read_uint32_iterator(&it, rows, count) != count)
        return Err(QueryError::from_scan(ScanError::window_overflow()));
      for (uint32_t j = 0; j < count; ++j)
        if (rank_key(scores[i + j]) >= floor) best.push_back(ScoredRow{rows[j], scores[i + j]});
    }
    i += count;
  }
  if (best.size() > w) {
    const auto better = [](const ScoredRow& a, const ScoredRow& b) { return rank_key(a.score) > rank_key(b.score); };
    std::nth_element(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(w - 1), best.end(), better);
    const uint32_t kth = rank_key(best[w - 1].score);
    best.erase(std::remove_if(best.begin(), best.end(), [kth](const ScoredRow& r) { return rank_key(r.score) < kth; }),
               best.end());
  }
  sort_ranked(best);
  return best;
}

}  // namespace

Result<ExactQueryResult, QueryError> answer_from_kept_exact_scan(KeptExactScan& kept, const ::Roaring& selection,
                                                                 uint64_t n, const DistanceInterruption& interruption,
                                                                 MemoryReservation& charge, uint64_t charged_before) {
  QE_TRY_VOID(test_distance_interruption(interruption));
  const uint64_t count = kept.scores.size();
  if (n > kept.best_reach && kept.best_reach < count) {
    // Wide lists while they stay within a quarter of the rows; past that,
    // sorting rows no pass may ask for costs more than making a list again.
    const uint64_t reach = n <= count / 4 / kKeptListFactor ? n * kKeptListFactor
                           : n <= count / 2                  ? 2 * n
                                                             : count;
    QE_TRY(std::vector<ScoredRow> best, best_kept_rows(kept, selection, reach, interruption, charge, charged_before));
    kept.best = std::move(best);
    kept.best_reach = reach;
  }
  QE_TRY_VOID(test_distance_interruption(interruption));
  ExactQueryResult out;
  const std::vector<ScoredRow>& best = kept.best;
  size_t end = best.size();
  if (n == 0) {
    end = 0;
  } else if (n < best.size()) {
    end = static_cast<size_t>(n);
    while (end < best.size() && scores_tie(best[end].score, best[n - 1].score)) ++end;
  }
  out.hits.assign(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(end));
  out.worker_ids = kept.work.worker_ids;
  out.scanned_elements = kept.work.scanned_elements;
  out.scanned_bytes = kept.work.scanned_bytes;
  out.worker_count = kept.work.worker_count;
  out.lowest_score = kept.work.lowest_score;
  return out;
}

}  // namespace qe
