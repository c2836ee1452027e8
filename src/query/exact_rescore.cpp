/*
 * Gives one segment's candidates exact scores and cuts the list to the best k plus ties. It checks
 * the shapes, charges the candidates' storage, builds row views in candidate order, has them
 * scored, and then adds the work to the statistics shared with the preceding scan. Candidates and
 * statistics are changed in place and may already differ when an error is returned.
 */
#include "query/exact_rescore.h"

#include <algorithm>

#include "scan/exact_scan.h"
#include "scan/rescore.h"
#include "scan/rescore_scan_error.h"

namespace qe {
namespace {

// For entries of up to 16 bytes, a capacity below 2^60 keeps the byte count under 2^64.
constexpr uint64_t kMaxCandidateCapacity = uint64_t{1} << 60;
constexpr uint64_t kMaxScalars = uint64_t{1} << 62;

QueryError scan(ScanError e) { return QueryError::from_scan(std::move(e)); }

// Unwraps a rescoring fault from its graph error into the matching scan error; other errors pass
// unchanged.
QueryError converted(QueryError e) {
  const auto* graph = e.as<QueryError::Graph>();
  if (graph == nullptr) return e;
  if (const auto* rescore = graph->error.as<GraphSearchError::Rescore>())
    return scan(convert_rescore_error_to_scan_error(rescore->error));
  return e;
}

}  // namespace

Result<RescoreSummary, QueryError> run_rescore_workers(std::vector<ScoredRow>& candidates,
                                                       SegmentScanStatistics& statistics,
                                                       const ExactRescoreInput& input,
                                                       MemoryReservation& reservation) {
  const DistanceInterruption interruption{input.deadline, input.close_cancel};
  QE_TRY_VOID(test_distance_interruption(interruption));
  const uint64_t d = input.d, length = input.rows.size();
  if (d == 0) return Err(scan(ScanError::zero_dimension()));
  // A block of 1000 values at d 128 is refused, as 104 values would be left over.
  if (length % d != 0) return Err(scan(ScanError::row_length(d, length)));
  const uint64_t rows = length / d;
  const uint64_t count = candidates.size();
  if (count > input.candidate_limit)
    return Err(scan(ScanError::from_rescore(RescoreError::candidate_limit(count, input.candidate_limit))));
  // The charge follows the vector's capacity, which is what it occupies, not its size.
  const uint64_t capacity = candidates.capacity();
  if (capacity >= kMaxCandidateCapacity) return Err(scan(ScanError::window_overflow()));
  if (auto grown = reservation.resize(capacity * sizeof(ScoredRow)); !grown.ok())
    return Err(QueryError::from_store(std::move(grown).error()));
  auto items = AccountedVec<RescoreCandidate>::create(input.accountant, count, MemoryComponent::Temporary,
                                                      CapacityOverflow::AllocationFailed);
  if (!items.ok()) return Err(QueryError::from_store(std::move(items).error()));

  for (uint64_t i = 0; i < count; ++i) {
    if (i % 64 == 0) QE_TRY_VOID(test_distance_interruption(interruption));
    const uint64_t r = candidates[i].row;
    uint64_t begin = 0, end = 0;
    // Row 5 at d 128 covers values 640 up to 768. Overflow is refused because a wrapped end could
    // pass the bound test below.
    if (__builtin_mul_overflow(r, d, &begin) || __builtin_add_overflow(begin, d, &end))
      return Err(scan(ScanError::window_overflow()));
    if (end > length) return Err(scan(ScanError::from_rescore(RescoreError::retained_row_outside(i, r, rows))));
    // Pushed in candidate order, so that item i and candidates[i] describe the same row.
    if (auto pushed = items.value().push(RescoreCandidate{input.rows.subspan(begin, d), r}); !pushed.ok())
      return Err(QueryError::from_store(std::move(pushed).error()));
  }

  std::optional<float> lowest;
  std::optional<OverflowBest> overflow;
  auto scored = rescore_candidate_rows_squared_l2(input.query, d, items.value().span(), candidates, lowest, overflow,
                                                  interruption);
  if (!scored.ok()) return Err(converted(std::move(scored).error()));
  if (auto stop = poll_query_interruption(*input.deadline, input.close_cancel))
    return Err(QueryError::interrupted(*stop, false));
  if (overflow) return Err(scan(ScanError::non_finite_score(overflow->row)));

  RescoreSummary summary;
  // Read before the additions below, while the statistics still hold the scan's work alone.
  summary.scanned_rows = statistics.scanned_elements / d;
  summary.selected_rows = input.selected_rows;
  summary.rescored_candidates = count;
  summary.scan_bytes = statistics.scanned_bytes;
  uint64_t scalars = 0, bytes = 0;
  // 200 candidates at d 128 add 25600 elements and 102400 bytes.
  if (__builtin_mul_overflow(count, d, &scalars) || scalars >= kMaxScalars ||
      __builtin_mul_overflow(scalars, uint64_t{4}, &bytes) ||
      __builtin_add_overflow(statistics.scanned_elements, scalars, &statistics.scanned_elements) ||
      __builtin_add_overflow(statistics.scanned_bytes, bytes, &statistics.scanned_bytes))
    return Err(scan(ScanError::window_overflow()));
  summary.rescore_bytes = bytes;

  const uint64_t me = current_scan_thread_id();
  // The calling thread may already be listed from the scan, and distinct_workers must not count it
  // twice.
  if (std::find(statistics.worker_ids.begin(), statistics.worker_ids.end(), me) == statistics.worker_ids.end()) {
    try {
      statistics.worker_ids.push_back(me);
    } catch (const std::exception&) {
      return Err(QueryError::from_store(StoreError::allocation_failed("rescore worker IDs", 8)));
    }
  }
  statistics.distinct_workers = statistics.worker_ids.size();

  // The cut compares entries with the k-th best, so the list has to be ranked first.
  sort_ranked(candidates);
  truncate_ranked_keeping_ties(candidates, input.k);
  // count predates the cut. With 50 of 50 selected rows rescored, lowest covers the whole
  // selection; with 50 of 80 it would describe the candidates alone and is left out.
  summary.all_selected_rescored = count == input.selected_rows;
  if (summary.all_selected_rescored) summary.lowest_exact_score = lowest;
  return summary;
}

}  // namespace qe
