// Score fusion of one hybrid round: the two candidate lists that cross-fill
// produced (every candidate of the round in both, one with its squared
// distance, one with its BM25 score) are checked, normalized into [0, 1] and
// mixed with the weight alpha:
//
//   fused = a * (dmax - d) / dmax + (1 - a) * s / bmax
//
// The k best are kept, and the round is certified final when the k-th fused
// score beats the best score a candidate outside both windows could reach.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "query/hybrid_query_error.h"
#include "segment/doc_id.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

// The fusion fields of a two-leg query request.
struct FusionOptions {
  bool has_alpha = false;
  double alpha = 0.0;
  bool rules_enabled = false;
  bool quoted_phrase = false;
  bool identifier_token = false;
  bool has_rarest_exact_document_frequency = false;
  uint64_t rarest_exact_document_frequency = 0;
  uint64_t k = 0;
  uint64_t max_rounds = 8;
};

// An entry of either list handed to fusion.
struct HybridCandidate {
  bool has_identity = false;
  DocId doc_id{};
  double score = 0.0;  // squared distance (vector list) or BM25 score (lexical list)
  bool not_exactly_rescored = false;  // vector list only
};

// A leg's score range over the round and its bound for unseen candidates.
// Vector: low = dmin, high = dmax (the view's squared-distance ceiling).
// Lexical: low = bmin, high = bmax (the best BM25 score).
struct LegExtremes {
  enum class Tag : uint8_t { Exhaustive = 0, UnseenBound = 1, NoCandidates = 2 };
  Tag tag = Tag::NoCandidates;
  double unseen = 0.0;
  double low = 0.0;
  double high = 0.0;
};

struct FusedHit {
  bool has_vector_score = false;
  double distance = 0.0;
  bool has_lexical_score = false;
  double bm25 = 0.0;
  DocId doc_id{};
  double fused = 0.0;
};

enum class FusionTermination : uint8_t {
  CertifiedByBound = 0,
  NothingUnseen = 1,
  FullWindowForced = 2,  // set by the driver only
  Undecided = 3,
  NotCertifiable = 4,
};

// Why a leg cannot discriminate: 0 no leg or no candidates, 1 a single
// candidate and nothing unseen, 2 all candidates scored alike.
struct DegenerateLeg {
  HybridLeg leg = HybridLeg::Vector;
  uint8_t reason = 0;
  bool operator==(const DegenerateLeg&) const = default;
};

struct FusionResult {
  std::vector<FusedHit> hits;  // at most k, best first
  double alpha = 0.0;          // the effective weight a
  std::vector<uint8_t> fired_rules;
  std::vector<DegenerateLeg> degenerate_legs;
  uint64_t count = 1;  // the driver replaces it with its number of rounds
  FusionTermination termination = FusionTermination::Undecided;
};

struct FusionInput {
  std::vector<HybridCandidate> vector_list;   // squared distance ascending
  std::vector<HybridCandidate> lexical_list;  // BM25 score descending
  LegExtremes vector_extremes;
  LegExtremes lexical_extremes;
  // The round's cross-fill work: text window size, vector candidates needing
  // a BM25 score, distances computed, candidates handed to BM25 scoring.
  uint64_t text_window = 0;
  uint64_t needing_lexical_score = 0;
  uint64_t distances_computed = 0;
  uint64_t lexical_scored = 0;
  std::array<uint64_t, 4> scoring_counters{};  // the lexical scorer's work
};

// The query's temporary bytes held by cross-fill and fusion.
struct TemporaryByteCount {
  uint64_t current = 0;
  uint64_t peak = 0;
};

// alpha and the codes of the fired rules (0 quoted phrase, 1 a rare exact
// term, 2 an identifier token); an explicit alpha must lie in [0, 1].
[[nodiscard]] Result<std::pair<double, std::vector<uint8_t>>, HybridQueryError> choose_fusion_alpha(
    const FusionOptions& options);

struct FusionRound {
  const FusionOptions* options = nullptr;
  const FusionInput* input = nullptr;
  bool all_exact = false;        // the round's vector leg
  bool partial_rescore = false;  // the round's vector leg
  std::shared_ptr<MemoryAccountant> accountant;  // the union is charged to "temporary"
  TemporaryByteCount* temporary = nullptr;
};

[[nodiscard]] Result<FusionResult, HybridQueryError> fuse_hybrid_scores(const FusionRound& round);

// The failure every overflow of the hybrid counters reports.
[[nodiscard]] HybridQueryError hybrid_arithmetic_overflow();

}  // namespace qe
