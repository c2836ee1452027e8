// What every refinement pass shares: the in-memory graph a pass works on,
// the pass's working state and its start, the renumber walk (breadth-first
// from the entry seeds), the permutation helpers, the encoding of a refined
// region, and the u32 list codec of the refinement checkpoint.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "graph/graph_node_region.h"
#include "graph/refinement_error.h"
#include "segment/segment_reader.h"
#include "sys/bytes.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

// Stored as codes 1, 2, 3, 5, 6, 4 (see the refinement checkpoint).
enum class RefinementPhase : uint8_t {
  MainWalk = 0,
  MedoidScan = 1,
  FarthestFirstScan = 2,
  ReachabilityWalk = 3,
  DensificationWalk = 4,
  Complete = 5,
};

struct RefinementGraph {
  std::vector<uint8_t> flags;                   // per node
  std::vector<std::vector<uint32_t>> neighbors;  // per node, active slots in slot order
  GraphNodeGeometry geometry;
  uint16_t pass_bits = 0;  // the source passes

  uint32_t node_count() const { return static_cast<uint32_t>(neighbors.size()); }
};

struct RefinementState {
  RefinementPass pass = RefinementPass::Renumber;
  uint8_t target_degree = 0;
  uint8_t max_degree = 0;
  RefinementGraph graph;
  std::vector<uint32_t> order;  // renumber: old row per new row
  std::deque<uint32_t> queue;   // first in, first out
  std::vector<uint8_t> seen;    // one mark per node, or empty
  std::vector<uint32_t> entries;
  std::optional<uint32_t> best_node;
  double best_score = 0.0;
  uint32_t next_row = 0;
  uint64_t work_rows = 0;
  RefinementPhase phase = RefinementPhase::MainWalk;
  // No seen mark below this id is 0 (marks are only ever set); lets the
  // search for the lowest unmarked node resume where it ended. Not saved.
  uint64_t unseen_hint = 0;
  std::optional<MemoryReservation> reservation;  // component "temporary"
};

[[nodiscard]] Result<RefinementGraph, RefinementError> load_refinement_graph(const GraphNodeRegion& region);

// The segment's validated graph region, errors as "refinement segment" /
// "refinement node blocks".
[[nodiscard]] Result<GraphNodeRegion, RefinementError> read_refinement_region(const SealedSegment& segment);

// Per-row scratch bytes of a pass.
[[nodiscard]] uint64_t refinement_scratch_bytes(RefinementPass pass, uint8_t target_degree, uint8_t max_degree);

// Sets the state's reservation to the bytes it holds.
[[nodiscard]] Result<void, RefinementError> charge_refinement_memory(RefinementState& state);

// A fresh state (no checkpoint): graph loaded, pass-specific start, charged.
[[nodiscard]] Result<RefinementState, RefinementError> begin_refinement_state(
    const SealedSegment& segment, RefinementPass pass, uint8_t target_degree, uint8_t max_degree,
    const std::shared_ptr<MemoryAccountant>& accountant);
// The same from a region already read (or made by an earlier pass).
[[nodiscard]] Result<RefinementState, RefinementError> begin_refinement_state(
    const GraphNodeRegion& region, RefinementPass pass, uint8_t target_degree, uint8_t max_degree,
    const std::shared_ptr<MemoryAccountant>& accountant);

// Marks an unseen node and queues it; a seen node is left alone.
[[nodiscard]] Result<void, RefinementError> check_renumber_queue_node(uint32_t node, std::vector<uint8_t>& seen,
                                                                     std::deque<uint32_t>& queue);

// The lowest node whose seen mark is 0, from the state's hint; none when
// every node is marked.
[[nodiscard]] std::optional<uint64_t> lowest_unseen_node(RefinementState& state);

// One unit of the renumber walk (phase main walk).
[[nodiscard]] Result<void, RefinementError> run_renumber_step(RefinementState& state);

// Entry r: the new id of old row r.
[[nodiscard]] Result<std::vector<uint32_t>, RefinementError> invert_renumber_permutation(
    std::span<const uint32_t> order, uint32_t row_count);

[[nodiscard]] Result<RefinementGraph, RefinementError> apply_renumber_permutation(const RefinementGraph& graph,
                                                                                std::span<const uint32_t> order,
                                                                                std::span<const uint32_t> inverse);

// The region after a pass: block j takes the code and factors of source row
// order[j] (or j without an order) and the graph's flags and list of j.
[[nodiscard]] Result<EncodedGraphRegion, RefinementError> encode_refined_graph_region(
    const SealedSegment& segment, const RefinementGraph& graph, const std::vector<uint32_t>* order);
[[nodiscard]] Result<EncodedGraphRegion, RefinementError> encode_refined_graph_region(
    const GraphNodeRegion& region, const RefinementGraph& graph, const std::vector<uint32_t>* order);

// List codec: u32 count, then the values (little-endian).
[[nodiscard]] Result<void, RefinementError> write_refinement_list(Bytes& out, std::span<const uint32_t> values);
[[nodiscard]] Result<std::vector<uint32_t>, RefinementError> read_refinement_values(ByteView bytes, uint64_t& cursor,
                                                                                  uint64_t maximum_count,
                                                                                  const char* label);
// The same checks, then each value below node_count and unrepeated; returns
// the count (nothing copied).
[[nodiscard]] Result<uint32_t, RefinementError> read_refinement_list(ByteView bytes, uint64_t& cursor,
                                                                    uint64_t maximum_count, uint32_t node_count,
                                                                    const char* label);

}  // namespace qe
