// The global candidate list of a vector query: the scored rows of every
// source it searched (the active segment and each sealed segment), ranked by
// one order before the list is cut to k.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scan/query_error.h"
#include "scan/topk.h"
#include "segment/document_versions_region.h"
#include "sys/segment_id.h"
#include "segment/segment_reader.h"
#include "store/active_segment.h"
#include "sys/result.h"

namespace qe {

// Bytes charged per candidate.
inline constexpr uint64_t kGlobalVectorCandidateBytes = 80;

struct GlobalVectorCandidate {
  std::optional<DocumentVersion> version;
  uint32_t row = 0;
  std::optional<SegmentId> source;  // none: the active segment
  float score = 0.0f;               // higher is better
  bool exact = false;               // an exact f32-row score
};

// Ranking order, the first difference deciding: score descending (float
// total order); with a version before without; doc_id ascending (as an
// unsigned 128-bit number); revision descending; the active segment before
// sealed segments, those by id (big-endian bytes); row ascending.
// Negative when a ranks before b, positive after, 0 when equal.
[[nodiscard]] int compare_vector_candidates(const GlobalVectorCandidate& a, const GlobalVectorCandidate& b);
inline bool ranks_before(const GlobalVectorCandidate& a, const GlobalVectorCandidate& b) {
  return compare_vector_candidates(a, b) < 0;
}

// The rows of a sealed segment, versions read from its DocumentVersions
// region (none without it); exact = true.
[[nodiscard]] Result<void, QueryError> append_sealed_segment_candidates(const SealedSegment& segment,
                                                                        const SegmentId& id,
                                                                        std::span<const ScoredRow> entries,
                                                                        std::vector<GlobalVectorCandidate>& list);

// The rows of the active segment, versions from its per-row ids and revisions.
[[nodiscard]] Result<void, QueryError> append_active_segment_candidates(const ActiveSegment& segment,
                                                                        std::span<const ScoredRow> entries,
                                                                        std::vector<GlobalVectorCandidate>& list,
                                                                        bool exact);

// What an exact scan of the active segment produced.
struct ExactScanOutcome {
  std::vector<ScoredRow> entries;
  std::vector<uint64_t> worker_ids;
  uint64_t scanned_elements = 0;
  uint64_t scanned_bytes = 0;
};

struct ScanWorkTotals {
  uint64_t scanned_elements = 0;
  uint64_t scanned_bytes = 0;
};

// Adds the outcome's totals, lists its workers not yet listed (first-seen
// order kept) and appends its rows as active-segment candidates.
[[nodiscard]] Result<void, QueryError> merge_exact_scan_outcome(std::vector<GlobalVectorCandidate>& list,
                                                                const ExactScanOutcome& outcome,
                                                                ScanWorkTotals& totals,
                                                                std::vector<uint64_t>& worker_ids, bool exact,
                                                                const ActiveSegment& segment);

}  // namespace qe
