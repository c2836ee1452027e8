// The graph node region (kind GraphNodeBlocks): one fixed-stride block per
// segment row holding its 4-bit code, its Bit4 factors, its degree, flags and
// neighbour slots, followed by a 128-byte trailer ("QEGRNB01") with the
// geometry, the refinement passes applied and an XXH3-64 over the blocks and
// trailer bytes 0..31.
//
// Block layout (C = P / 2 code bytes, R neighbour slots, stride S):
//   0      C      code, dimension 2k in the high nibble of byte k
//   C      12     f32 factors f0, f1, f2
//   C+12   1      degree          C+13  1  flags (bit 0 entry seed, bit 1 stitch hub)
//   C+14   2      reserved (0)    C+16  4R neighbour slots (unused: 0xFFFFFFFF)
//   then zeros up to S, a multiple of 128.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph/graph_node_region_error.h"
#include "sys/bytes.h"
#include "sys/error.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

inline constexpr uint64_t kGraphTrailerLen = 128;
inline constexpr uint64_t kGraphHashedTrailerLen = 32;
inline constexpr uint32_t kGraphPaddingMultiple = 128;
inline constexpr uint16_t kGraphRegionVersion = 1;
inline constexpr uint32_t kEmptyNeighbourSlot = 0xFFFFFFFFu;
inline constexpr uint8_t kNodeFlagEntrySeed = 0x01;
inline constexpr uint8_t kNodeFlagStitchHub = 0x02;
inline constexpr char kGraphRegionMagic[8] = {'Q', 'E', 'G', 'R', 'N', 'B', '0', '1'};

struct GraphNodeGeometry {
  uint32_t logical_dims = 0;  // d
  uint32_t padded_dims = 0;   // P
  uint32_t stride = 0;        // S
  uint8_t max_degree = 0;     // R

  uint32_t code_bytes() const { return padded_dims / 2; }
  bool operator==(const GraphNodeGeometry&) const = default;
};

// Refinement passes, by their bit in the trailer word.
enum class RefinementPass : uint8_t {
  Renumber = 0,
  AlphaReprune = 1,
  SeedRefit = 2,
  NeighborReorder = 3,
  ConnectivityRepair = 4,
};
// "renumber", "alpha-reprune", "seed-refit", "neighbor-reorder", "connectivity-repair".
const char* refinement_pass_name(RefinementPass pass);

// The validated view of a region (borrows its bytes).
struct GraphNodeRegion {
  ByteView bytes;
  GraphNodeGeometry geometry;
  uint64_t node_area_len = 0;  // bytes.size() - 128
  uint32_t node_count = 0;
  uint16_t refinement_bits = 0;
};

// One block, borrowed.
struct NodeBlockView {
  ByteView code;
  float factors[3] = {0, 0, 0};
  uint8_t degree = 0;
  uint8_t flags = 0;
  uint16_t reserved = 0;
  ByteView slots;    // 4 * R bytes
  ByteView padding;  // up to the stride

  uint32_t slot(uint32_t i) const { return load_u32(slots.data() + 4 * size_t{i}); }
};

struct NodeAdjacencyView {
  uint8_t degree = 0;
  ByteView slots;  // 4 * R bytes

  uint32_t slot(uint32_t i) const { return load_u32(slots.data() + 4 * size_t{i}); }
};

// Encoder input, one per node in node order (borrows its spans).
struct GraphNodeRecord {
  ByteView code;  // ceil(P / 2) bytes
  float factors[3] = {0, 0, 0};
  std::span<const uint32_t> neighbours;
  uint8_t flags = 0;
};

struct EncodedGraphRegion {
  Bytes bytes;  // n * S + 128
  GraphNodeGeometry geometry;
  uint32_t node_count = 0;
};

[[nodiscard]] Result<GraphNodeGeometry, GraphNodeRegionError> compute_graph_node_geometry(uint32_t logical_dims,
                                                                                        uint32_t padded_dims,
                                                                                        uint8_t max_degree);

// The full check every reader runs before using a region; the first failing
// rule, in a fixed order, is reported.
[[nodiscard]] Result<GraphNodeRegion, GraphNodeRegionError> validate_graph_node_blocks(ByteView bytes);

[[nodiscard]] Result<NodeBlockView, GraphNodeRegionError> view_node_block(const GraphNodeRegion& region,
                                                                          uint32_t node_id);
[[nodiscard]] Result<NodeBlockView, GraphNodeRegionError> view_node_block_bytes(const GraphNodeGeometry& geometry,
                                                                                uint32_t node_id, ByteView block);
[[nodiscard]] Result<NodeAdjacencyView, GraphNodeRegionError> view_node_adjacency(const GraphNodeRegion& region,
                                                                                  uint64_t block_offset,
                                                                                  uint32_t node_id);

// After a flat build (refinement bits 0).
[[nodiscard]] Result<EncodedGraphRegion, GraphNodeRegionError> encode_graph_node_region(
    std::span<const GraphNodeRecord> records, const GraphNodeGeometry& geometry);
// After a refinement pass, with the region's new refinement bits.
[[nodiscard]] Result<EncodedGraphRegion, GraphNodeRegionError> encode_renumbered_graph_region(
    std::span<const GraphNodeRecord> records, const GraphNodeGeometry& geometry, uint16_t refinement_bits);

// A stored pass number; above 4 fails with "unknown refinement pass {}".
[[nodiscard]] Result<RefinementPass, TextError> decode_refinement_pass(uint8_t value);

// Installs the validator behind the segment reader's and writer's graph
// seam (idempotent). Store open and anything that reads or writes segments
// with graphs calls it once.
void install_graph_node_region_support();

}  // namespace qe
