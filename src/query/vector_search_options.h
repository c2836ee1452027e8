// The options of a vector leg (its search tier, an optional exact
// rescoring of code-scan results, the worker limit of its scans) and the
// outcome every vector leg returns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "manifest/epoch_identity.h"
#include "query/query_context.h"
#include "query/segment_plan_entry.h"
#include "query/vector_candidates.h"

namespace qe {

enum class SearchTierKind : uint8_t { NoPreference, Tier0, Tier1, Tier2, Tier3 };

struct SearchTier {
  SearchTierKind kind = SearchTierKind::NoPreference;
  // Tier3 only.
  uint64_t graph_width = 0;  // 0: adaptive
  uint64_t graph_extra = 0;  // the seed of the graph query's quantization
  uint8_t graph_profile = 0;

  // 0 for NoPreference and Tier0, else the tier's number.
  uint8_t route() const {
    switch (kind) {
      case SearchTierKind::Tier1: return 1;
      case SearchTierKind::Tier2: return 2;
      case SearchTierKind::Tier3: return 3;
      default: return 0;
    }
  }
  bool automatic() const { return route() == 0; }
};

struct RescoreOptions {
  uint64_t oversample = 1;
  uint64_t candidate_limit = UINT64_MAX;
};

struct VectorSearchOptions {
  std::optional<RescoreOptions> rescore;
  SearchTier tier;
  uint64_t max_scan_workers = 0;  // 0: 4 for the exact query, all for a scan-tier scan
};

// How a hybrid leg constrains its vector leg; vector-only queries pass
// Unconstrained.
struct HybridLegDisposition {
  enum class Kind : uint8_t { FewerRowsThanRequested = 3, SmallView = 4, Unconstrained = 6 };
  Kind kind = Kind::Unconstrained;
  uint64_t bound = 0;      // SmallView
  uint64_t row_count = 0;  // SmallView
};

// The ten plan-summary words, named.
enum PlanWord : size_t {
  kScannedElementsWord = 0,
  kScannedBytesWord = 1,
  kWorkerThreadsWord = 2,
  kGraphTraversalsWord = 3,
  kGraphRegionsLoadedWord = 4,
  kEntrySeedsLoadedWord = 5,
  kVisitedClearsWord = 6,
  kCodeScoredWord = 7,
  kExactRescoredWord = 8,
  kNormPrunedWord = 9,
};

struct VectorLegOutcome {
  std::vector<GlobalVectorCandidate> candidates;  // ranked, at most k
  std::vector<SegmentPlanEntry> entries;          // visiting order
  std::vector<uint64_t> worker_ids;               // distinct, first-seen order
  PlanWorkWords words{};
  uint64_t k = 0;
  bool partial_rescore = false;
  bool all_exact = false;
  bool exact_fallback = false;
  uint64_t sequence = 0;            // the view's highest log sequence
  double distance_ceiling = 0.0;    // certified squared-distance bound of the view
  QueryDuration elapsed{0, 0};
  std::optional<EpochIdentity> epoch;
  uint64_t generation = 0;
  QueryContext context;
  std::optional<RescoreSummaryWords> rescore_summary;
};

}  // namespace qe
