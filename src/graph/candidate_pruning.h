// Which edges the graph keeps: exact squared distances between rows,
// RobustPrune with the alpha rule, and reciprocal edges that re-prune a
// neighbour whose row is full. All work on the exact f32 rows, in f64 and in
// index order, so the same inputs always give the same decisions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph/build_adjacency.h"
#include "graph/graph_build_error.h"
#include "graph/graph_build_resources.h"
#include "sys/result.h"

namespace qe {

// n rows of d values each, row r at r * d.
struct ExactRows {
  std::span<const float> values;
  uint32_t dims = 0;
  uint32_t node_count = 0;
};

// Reused buffers of one pruning caller (the build keeps one for all rows).
struct PruneScratch {
  std::vector<uint32_t> kept;              // "prune"; later the positions of a block's measured entries
  std::vector<ScoredCandidate> distances;  // "distance"
  std::vector<uint32_t> reciprocal;        // "reciprocal"
  std::vector<uint32_t> others;
  std::vector<double> values;
  std::vector<uint64_t> keys;    // long pools: (id, position), sorted
  std::vector<uint8_t> first;    // long pools: position holds an id's first occurrence; later the dropped entries
};

[[nodiscard]] Result<double, GraphBuildError> exact_squared_distance_between_rows(std::span<const float> rows,
                                                                                 uint32_t dims, uint32_t a, uint32_t b);

// Squared distances from row a to each listed row (ids checked by the
// caller), each summed in index order in its own accumulator: the same bits
// as exact_squared_distance_between_rows, several rows at a time.
void exact_squared_distances_to_rows(const ExactRows& rows, uint32_t a, std::span<const uint32_t> ids,
                                     std::span<double> out);
// The same without the AVX2 path (the reference the tests compare against).
void exact_squared_distances_scalar(const ExactRows& rows, uint32_t a, std::span<const uint32_t> ids,
                                    std::span<double> out);

// At most `target` ids chosen from `candidates` for node v, closest first.
[[nodiscard]] Result<std::vector<uint32_t>, GraphBuildError> robust_prune_neighbors(
    const ExactRows& rows, uint32_t v, std::span<const uint32_t> candidates, float alpha, uint32_t target,
    PruneScratch& scratch);
[[nodiscard]] Result<std::vector<uint32_t>, GraphBuildError> robust_prune_neighbors(
    const ExactRows& rows, uint32_t v, std::span<const uint32_t> candidates, float alpha, uint32_t target);

// Gives each chosen neighbour u of v the edge u -> v, re-pruning u to
// `target` when its row already holds `max_degree` ids.
[[nodiscard]] Result<void, GraphBuildError> add_reciprocal_edges(const ExactRows& rows, BuildAdjacency& adjacency,
                                                                uint32_t v, std::span<const uint32_t> chosen,
                                                                uint32_t target, uint32_t max_degree, float alpha,
                                                                PruneScratch& scratch);

}  // namespace qe
