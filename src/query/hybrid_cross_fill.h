// Cross-fill of one hybrid round: the union of the two legs' windows becomes
// two candidate lists over the same candidates. A text hit the vector leg did
// not rank gets its exact squared distance from its stored f32 vector; a
// vector candidate the text leg did not rank gets an exact BM25 score from
// the lexical scorer. Scores computed while a larger window may still follow
// are kept in a cache so later rounds do not compute them again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fts/control.h"
#include "fts/lexical_index_error.h"
#include "query/hybrid_fusion.h"
#include "query/vector_candidates.h"
#include "segment/document_versions_region.h"
#include "store/active_segment.h"
#include "store/store_snapshot.h"
#include "sys/hashed_index.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

// Where a candidate's row lives: the active segment (no id) or a sealed
// segment, the row, and the version ranked there.
struct RoutingKey {
  std::optional<SegmentId> segment;
  uint32_t row = 0;
  std::optional<DocumentVersion> version;
};
[[nodiscard]] bool same_routing_key(const RoutingKey& a, const RoutingKey& b);
[[nodiscard]] uint64_t hash_routing_key(const RoutingKey& key);

// A ranked hit of the text leg.
struct HybridTextHit {
  std::optional<DocumentVersion> version;
  uint32_t source = 0;  // ordinal in the lexical view
  uint32_t row = 0;
  double score = 0.0;
};

enum class ScorePolicy : uint8_t { SquaredDistance = 0, Bm25 = 1 };

struct CrossScoreEntry {
  RoutingKey key;
  ScorePolicy policy = ScorePolicy::SquaredDistance;
  double score = 0.0;
};

// Exact scores of earlier rounds, in "temporary". Lookups find the entries
// indexed by the last check(); entries pushed since are not yet visible.
class CrossScoreCache {
 public:
  explicit CrossScoreCache(std::shared_ptr<MemoryAccountant> accountant) : accountant_(std::move(accountant)) {}

  [[nodiscard]] std::optional<double> lookup(const RoutingKey& key, ScorePolicy policy) const;
  // Room for `extra` more entries (the entries move to the new buffer).
  [[nodiscard]] Result<void, HybridQueryError> grow(uint64_t extra);
  // Fails when the buffer is full.
  [[nodiscard]] Result<void, HybridQueryError> push(const CrossScoreEntry& entry);
  // Makes the entries pushed since the last check visible, and refuses a
  // repeated (key, policy).
  [[nodiscard]] Result<void, HybridQueryError> check();
  uint64_t size() const { return entries_.size(); }

 private:
  std::shared_ptr<MemoryAccountant> accountant_;
  AccountedVec<CrossScoreEntry> entries_;
  HashedIndex index_;  // of entries [0, checked_)
  uint64_t checked_ = 0;
};

// The BM25 scores of vector candidates the text leg did not rank, one per
// candidate in input order, and four work counters.
struct CrossLexicalScores {
  std::vector<double> scores;
  std::array<uint64_t, 4> counters{};
};
using LexicalCrossScorer =
    std::function<Result<CrossLexicalScores, HybridQueryError>(std::span<const RoutingKey> candidates)>;

// The working buffers of cross-fill, kept across rounds and charged to
// "temporary" as they grow.
struct CrossFillBuffers {
  // Each window's distinct keys in rank order, and their indices by hash.
  std::vector<RoutingKey> vector_window;
  std::vector<RoutingKey> text_window;
  HashedIndex vector_keys;
  HashedIndex text_keys;
  std::vector<RoutingKey> needs_score;
  std::vector<RoutingKey> to_score;
  std::optional<MemoryReservation> reservation;
};

struct CrossFillRound {
  const StoreSnapshot* snapshot = nullptr;
  const ActiveSegment* active = nullptr;
  std::span<const LexicalSourcePin> lexical_sources;  // the text leg's view
  std::span<const float> query;
  std::span<const GlobalVectorCandidate> vector_candidates;  // best first
  std::span<const HybridTextHit> text_hits;                  // best first
  uint64_t window = 0;                                       // W
  std::optional<double> distance_ceiling;  // the view's largest squared distance
  const LexicalCrossScorer* scorer = nullptr;
  CrossScoreCache* cache = nullptr;
  CrossFillBuffers* buffers = nullptr;
  const QueryControl* control = nullptr;
  std::shared_ptr<MemoryAccountant> accountant;
  TemporaryByteCount* temporary = nullptr;
  bool check_document_versions = false;  // the snippet driver
};

[[nodiscard]] Result<FusionInput, HybridQueryError> cross_fill_hybrid_candidates(const CrossFillRound& round);

// The routing key of a text hit: "hybrid lexical source ordinal is absent"
// for an ordinal beyond the sources, "hybrid sealed source is absent" for a
// sealed source beyond the view's segments.
[[nodiscard]] Result<RoutingKey, HybridQueryError> route_lexical_hit(const CrossFillRound& round,
                                                                     const HybridTextHit& hit);

// A failure of cross-fill's own invariants (category Invariant).
[[nodiscard]] HybridQueryError hybrid_invariant(HybridLeg leg, std::string detail);
// A poll of the query's interruption, as the hybrid error it stops with.
[[nodiscard]] Result<void, HybridQueryError> poll_hybrid_interruption(const QueryControl* control);
// A store failure as the hybrid error of `leg`, with its kind as category.
[[nodiscard]] HybridQueryError hybrid_store_failure(HybridLeg leg, const StoreError& error);

}  // namespace qe
