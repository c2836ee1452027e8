// The two passes that change only neighbour lists: neighbour reorder (each
// list sorted nearest first by the 4-bit score) and connectivity repair
// (every node made reachable from the first entry seed by stitch edges, then
// the stitch hubs filled). Also the exact top-up of a pruned list used by
// alpha re-prune.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph/candidate_pruning.h"
#include "graph/graph_build_resources.h"
#include "graph/refinement_error.h"
#include "graph/refinement_start.h"
#include "sys/result.h"

namespace qe {

// Reorders node c's list by estimated squared distance ascending, ties by
// lower id. `rows` are the segment's exact f32 rows, `bit4` its codes.
[[nodiscard]] Result<void, RefinementError> reorder_neighbors_by_score(const ExactRows& rows,
                                                                      const Bit4BuildView& bit4, uint32_t c,
                                                                      std::vector<uint32_t>& list, uint64_t seed);

// One unit of neighbour reorder: the row cursor's list.
[[nodiscard]] Result<void, RefinementError> run_neighbor_reorder_step(RefinementState& state, const ExactRows& rows,
                                                                     const Bit4BuildView& bit4, uint64_t seed);

// The lowest node with the entry-seed flag.
[[nodiscard]] Result<uint32_t, RefinementError> collect_persisted_entry_seeds(std::span<const uint8_t> flags);

// Stitches the unreached node `a` to the reached part of the graph.
[[nodiscard]] Result<void, RefinementError> run_connectivity_repair_pass(RefinementGraph& graph,
                                                                        std::span<const uint8_t> seen, uint32_t a,
                                                                        uint8_t max_degree);

// Fills a stitch hub's list with the lowest ids not yet present.
[[nodiscard]] Result<void, RefinementError> densify_stitch_hub(RefinementGraph& graph, uint32_t h,
                                                              uint8_t max_degree);

// One unit of connectivity repair (reachability or densification walk).
[[nodiscard]] Result<void, RefinementError> run_connectivity_repair_step(RefinementState& state);

// Appends candidates, farthest from b first (ties lower id), skipping ids
// already present, until the list holds `target_length` ids.
[[nodiscard]] Result<void, RefinementError> top_up_neighbors_by_exact_distance(const ExactRows& rows, uint32_t b,
                                                                              std::span<const uint32_t> candidates,
                                                                              size_t target_length,
                                                                              std::vector<uint32_t>& list);

}  // namespace qe
