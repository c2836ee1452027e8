/*
 * Turns the scored rows of sealed and active segments into entries of one candidate list and
 * defines the order that ranks them. The append functions reserve room first, then push entries in
 * the order given. Nothing here sorts or cuts the list, so the caller does that once its sources
 * are in. A call that fails part way leaves the entries it already pushed, so the list is then
 * partial.
 */
#include "query/vector_candidates.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "scan/topk.h"
#include "store/write_document.h"

namespace qe {
namespace {

// A candidate stores its row in 32 bits, so 2^32 - 1 is the last row that fits. The check before
// each cast keeps a larger row from wrapping onto another one.
constexpr uint64_t kMaxCandidateRow = uint64_t{1} << 32;

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Room for n more candidates, made at once. The list grows by at least half
// its capacity: a search over many small segments appends a few candidates
// per segment, and growing to the exact size each time copied the whole
// list once per segment.
Result<void, QueryError> make_room(std::vector<GlobalVectorCandidate>& list, uint64_t n) {
  uint64_t bytes = 0, total = 0;
  if (__builtin_mul_overflow(n, kGlobalVectorCandidateBytes, &bytes) ||
      __builtin_add_overflow(static_cast<uint64_t>(list.size()), n, &total))
    return Err(QueryError::from_scan(ScanError::window_overflow()));
  if (total <= list.capacity()) return Ok{};
  try {
    // With size and capacity 100 and n = 5, total is 105 but 150 is reserved, so the next 45
    // candidates need no further copy.
    list.reserve(std::max<uint64_t>(total, list.capacity() + list.capacity() / 2));
    return Ok{};
  } catch (const std::exception&) {
  }
  // Without room for the growth, the exact size still serves.
  try {
    list.reserve(total);
  } catch (const std::exception&) {
    // The reported bytes cover the n new candidates only, not the whole list: n = 10 reports 800.
    return Err(QueryError::from_store(StoreError::allocation_failed("vector search global candidates", bytes)));
  }
  return Ok{};
}

}  // namespace

int compare_vector_candidates(const GlobalVectorCandidate& a, const GlobalVectorCandidate& b) {
  // The swapped arguments rank the larger key first. Comparing raw floats with < would make a NaN
  // equal to every score and break the strict order a sort needs.
  if (int c = three_way(score_order_key(b.score), score_order_key(a.score))) return c;
  // Past this line both sides have a version or neither has, so testing a alone is enough before
  // both are dereferenced. The source check below works the same way.
  if (a.version.has_value() != b.version.has_value()) return a.version.has_value() ? -1 : 1;
  if (a.version) {
    const DocId& x = a.version->doc_id;
    const DocId& y = b.version->doc_id;
    if (int c = three_way(doc_id_high(x), doc_id_high(y))) return c;
    if (int c = three_way(doc_id_low(x), doc_id_low(y))) return c;
    // Swapped again: of two revisions of one document with equal scores, 7 ranks before 5.
    if (int c = three_way(b.version->revision, a.version->revision)) return c;
  }
  if (a.source.has_value() != b.source.has_value()) return a.source.has_value() ? 1 : -1;
  if (a.source) {
    // memcmp compares unsigned bytes from the first on, which is big-endian order; its result may
    // have any magnitude, so it is reduced to -1 or 1.
    if (int c = std::memcmp(a.source->bytes.data(), b.source->bytes.data(), a.source->bytes.size()))
      return c < 0 ? -1 : 1;
  }
  return three_way(a.row, b.row);
}

Result<void, QueryError> append_sealed_segment_candidates(const SealedSegment& segment, const SegmentId& id,
                                                          std::span<const ScoredRow> entries,
                                                          std::vector<GlobalVectorCandidate>& list) {
  QE_TRY_VOID(make_room(list, entries.size()));
  // The region is read once per call, even for empty entries, so a region that cannot be read
  // fails the call whether or not there are rows.
  auto region = read_document_versions_region(segment);
  if (!region.ok()) return Err(QueryError::from_store(StoreError::segment(std::move(region).error())));
  for (const ScoredRow& e : entries) {
    if (e.row >= kMaxCandidateRow) return Err(QueryError::from_scan(ScanError::window_overflow()));
    auto version = document_version_at(region.value(), e.row);
    if (!version.ok()) return Err(QueryError::from_store(StoreError::segment(std::move(version).error())));
    list.push_back(GlobalVectorCandidate{version.value(), static_cast<uint32_t>(e.row), id, e.score, true});
  }
  return Ok{};
}

Result<void, QueryError> append_active_segment_candidates(const ActiveSegment& segment,
                                                          std::span<const ScoredRow> entries,
                                                          std::vector<GlobalVectorCandidate>& list, bool exact) {
  QE_TRY_VOID(make_room(list, entries.size()));
  // A row needs both an id and a revision to have a version. With 10 ids and 8 revisions, rows 8
  // and 9 get none and rank after versioned candidates of the same score.
  const uint64_t versioned_rows = std::min(segment.ids.rows(), segment.revisions.rows());
  for (const ScoredRow& e : entries) {
    if (e.row >= kMaxCandidateRow) return Err(QueryError::from_scan(ScanError::window_overflow()));
    std::optional<DocumentVersion> version;
    if (e.row < versioned_rows) version = DocumentVersion{segment.ids[e.row], segment.revisions.row(e.row)[0]};
    list.push_back(GlobalVectorCandidate{version, static_cast<uint32_t>(e.row), std::nullopt, e.score, exact});
  }
  return Ok{};
}

Result<void, QueryError> merge_exact_scan_outcome(std::vector<GlobalVectorCandidate>& list,
                                                  const ExactScanOutcome& outcome, ScanWorkTotals& totals,
                                                  std::vector<uint64_t>& worker_ids, bool exact,
                                                  const ActiveSegment& segment) {
  // Adding on a copy leaves the caller's totals untouched if either sum overflows.
  ScanWorkTotals sum = totals;
  if (__builtin_add_overflow(sum.scanned_elements, outcome.scanned_elements, &sum.scanned_elements) ||
      __builtin_add_overflow(sum.scanned_bytes, outcome.scanned_bytes, &sum.scanned_bytes))
    return Err(QueryError::from_scan(ScanError::window_overflow()));
  totals = sum;
  for (uint64_t id : outcome.worker_ids)
    if (std::find(worker_ids.begin(), worker_ids.end(), id) == worker_ids.end()) worker_ids.push_back(id);
  // The totals and workers are already merged here, so they stay counted even if this append
  // fails.
  return append_active_segment_candidates(segment, outcome.entries, list, exact);
}

}  // namespace qe
