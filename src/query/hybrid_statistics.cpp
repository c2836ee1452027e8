/*
 * Folds each round's work into the running totals of a hybrid query. Scan, graph and rescore sums
 * are checked and end the merge on overflow, while lexical counters and seconds stop at the
 * maximum. The text leg's thread and queue wait come in by a separate call, independent of the
 * merge.
 */
#include "query/hybrid_statistics.h"

#include <algorithm>

#include "fts/pooled_lexical_worker.h"

namespace qe {
namespace {

bool add(uint64_t& total, uint64_t value) { return !__builtin_add_overflow(total, value, &total); }

uint64_t saturating(uint64_t a, uint64_t b) {
  uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

// A linear search, which keeps first-seen order.
void note_worker(std::vector<uint64_t>& ids, uint64_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// An absent duration adds nothing, and two absent ones stay absent. Otherwise whole seconds carry
// over: 1 s 700,000,000 ns plus 2 s 600,000,000 ns gives 4 s 300,000,000 ns.
QueryDuration add_durations(QueryDuration a, QueryDuration b) {
  if (!b.present()) return a;
  if (!a.present()) return b;
  uint64_t ns = uint64_t{a.nanoseconds} + b.nanoseconds;
  QueryDuration out{saturating(saturating(a.seconds, b.seconds), ns / 1'000'000'000ull),
                    static_cast<uint32_t>(ns % 1'000'000'000ull)};
  return out;
}

}  // namespace

void note_text_leg_reply(HybridStatistics& totals, const std::optional<std::string>& thread_name, bool succeeded,
                         QueryDuration queue_wait) {
  // Replaced on every reply, so the last one decides the name, whereas the wait below accumulates.
  totals.text_thread = succeeded && thread_name ? *thread_name : std::string(kLexicalWorkerThreadName);
  totals.text_queue_wait = add_durations(totals.text_queue_wait, queue_wait);
}

// round.vector must not be null. Sums made before an overflow remain in totals, so use them only
// after Ok.
Result<void, HybridQueryError> merge_leg_statistics(HybridStatistics& totals, const HybridRoundWork& round) {
  const VectorLegOutcome& v = *round.vector;
  // Ten distances of dimension 128 add 1280 elements and, at four bytes each, 5120 bytes.
  uint64_t cross_elements = 0, cross_bytes = 0;
  if (__builtin_mul_overflow(round.distances_computed, round.dimension, &cross_elements) ||
      __builtin_mul_overflow(cross_elements, uint64_t{4}, &cross_bytes))
    return Err(hybrid_arithmetic_overflow());
  if (!add(totals.scanned_elements, v.words[kScannedElementsWord]) || !add(totals.scanned_elements, cross_elements) ||
      !add(totals.scanned_bytes, v.words[kScannedBytesWord]) || !add(totals.scanned_bytes, cross_bytes))
    return Err(hybrid_arithmetic_overflow());
  for (uint64_t id : v.worker_ids) note_worker(totals.worker_ids, id);
  if (round.distances_computed > 0) note_worker(totals.worker_ids, round.calling_thread);
  for (size_t i = 0; i < totals.graph_words.size(); ++i)
    if (!add(totals.graph_words[i], v.words[kGraphTraversalsWord + i])) return Err(hybrid_arithmetic_overflow());
  for (size_t i = 0; i < 4; ++i)
    totals.lexical_counters[i] =
        saturating(saturating(totals.lexical_counters[i], round.text_counters[i]), round.scoring_counters[i]);
  if (v.rescore_summary) {
    // Created on the first summary, so absent still means that no round reported one.
    if (!totals.rescore) totals.rescore = RescoreSummaryWords{};
    for (size_t i = 0; i < totals.rescore->size(); ++i)
      if (!add((*totals.rescore)[i], (*v.rescore_summary)[i])) return Err(hybrid_arithmetic_overflow());
  }
  totals.vector_elapsed = add_durations(totals.vector_elapsed, v.elapsed);
  return Ok{};
}

}  // namespace qe
