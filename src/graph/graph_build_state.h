// The state of one flat graph build and the two steps that shape the graph:
// initialisation (seeded shuffled build order, medoid, up to four entry
// seeds put first, working memory) and the insertion of one row (its
// stochastic 8-bit query, greedy search over the 4-bit codes of the rows
// inserted so far, RobustPrune and reciprocal edges). Both are
// deterministic, so a resumed build recomputes what its checkpoint omits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/build_adjacency.h"
#include "graph/candidate_pruning.h"
#include "graph/graph_build_checkpoint.h"
#include "graph/graph_build_error.h"
#include "graph/graph_build_request.h"
#include "graph/graph_build_resources.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

inline constexpr uint32_t kMedoidSampleLimit = 1000;
inline constexpr uint32_t kMaxEntrySeeds = 4;
inline constexpr uint64_t kRefinementSeedMask = 0xA1FA120000000002ull;

// The segment's rows as the build reads them.
struct GraphBuildInputs {
  Bit4BuildView bit4;
  ExactRows exact;
};

struct GraphBuildState {
  std::vector<uint32_t> order;    // "build order": a permutation, entry seeds first
  std::vector<uint32_t> entries;  // "entry": the medoid, then farthest-first seeds
  std::vector<uint8_t> inserted;  // "inserted"
  std::vector<uint32_t> visited;  // "visited" stamps
  uint32_t visit_epoch = 0;
  BuildAdjacency adjacency;
  BuildPhase phase = BuildPhase::Insertion;
  uint32_t next_position = 0;
  uint64_t start_progress = 0;
  MemoryReservation reservation;  // working memory, component "temporary"

  // Working lists of the insertion, sized once.
  std::vector<ScoredCandidate> result;    // "result": L + 1
  std::vector<ScoredCandidate> frontier;  // "frontier": n, kept as a binary min-heap
  std::vector<uint32_t> candidates;       // "candidate id": L + R
  std::vector<uint32_t> pending;          // neighbours of one expanded node to score: R
  PruneScratch prune;

  explicit GraphBuildState(MemoryReservation r) : reservation(std::move(r)) {}
};

// Bytes reserved at initialisation: max(88 (L + R), 16000) + (4R + 10) n + 16
// for the order, marks, stamps, adjacency and small lists, plus 16 n for the
// frontier, whose capacity is n candidates.
[[nodiscard]] Result<uint64_t, GraphBuildError> graph_build_working_bytes(uint32_t node_count,
                                                                         const GraphBuildRequest& request);

// A fresh state in phase insertion at position 0. `restored` (from a
// checkpoint) takes the place of a new empty adjacency.
[[nodiscard]] Result<GraphBuildState, GraphBuildError> initialise_graph_build_state(
    const GraphBuildInputs& inputs, const GraphBuildRequest& request, std::shared_ptr<MemoryAccountant> accountant,
    std::optional<BuildAdjacency> restored);

// The seeded Fisher-Yates shuffle of 0..n-1 (SplitMix64 from `seed`).
[[nodiscard]] std::vector<uint32_t> shuffled_build_order(uint32_t node_count, uint64_t seed);

// Inserts row v with the phase's alpha and seed.
[[nodiscard]] Result<void, GraphBuildError> insert_graph_row(GraphBuildState& state, const GraphBuildInputs& inputs,
                                                            const GraphBuildRequest& request, uint32_t v, float alpha,
                                                            uint64_t phase_seed);

}  // namespace qe
