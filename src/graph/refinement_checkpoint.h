// The refinement checkpoint ("QEREFCP1"): the whole working state of one
// refinement pass, written after every batch so a later call resumes it.
//
//   0 magic  8 u16 version 1  10 u8 pass  11 u8 phase code  12 u8 target degree
//  13 u8 R  14 u16 0  16 u32 batch  20 u32 n  24 u32 dims  28 u32 next row
//  32 u32 0  36 u64 seed  44 f32 alpha  48 16-byte segment id  64 u16 source
//  passes  66 u16 0  68 u64 source generation  76 u64 work rows
//  84 u64 graph bytes = (4R + 2) n  92 u64 aux bytes  100 u32 0
// then n flags, n degrees, n * R u32 slots (sentinel past the degree), the
// aux payload (permutation, queue first, queue second, seen, entries, best
// node, best score) and the XXH3-64 of everything before it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "graph/refinement_error.h"
#include "graph/refinement_request.h"
#include "graph/refinement_start.h"
#include "segment/file_system.h"
#include "sys/segment_id.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

inline constexpr uint64_t kRefinementCheckpointHeaderLen = 104;
inline constexpr uint64_t kRefinementCheckpointMinLen = 112;
inline constexpr char kRefinementCheckpointMagic[8] = {'Q', 'E', 'R', 'E', 'F', 'C', 'P', '1'};

struct RefinementCheckpoint {
  RefinementPass pass = RefinementPass::Renumber;
  RefinementPhase phase = RefinementPhase::MainWalk;
  uint8_t target_degree = 0;
  uint8_t max_degree = 0;
  uint32_t checkpoint_batch = 0;
  uint32_t node_count = 0;
  uint32_t dims = 0;
  uint32_t next_row = 0;
  uint64_t seed = 0;
  float alpha = 1.0f;
  std::array<uint8_t, 16> identity{};
  uint16_t source_passes = 0;
  uint64_t source_generation = 0;
  uint64_t work_rows = 0;
  std::vector<uint8_t> flags;
  std::vector<std::vector<uint32_t>> neighbors;
  std::vector<uint32_t> permutation;
  std::vector<uint32_t> queue;  // queue first, then queue second
  std::vector<uint8_t> seen;
  std::vector<uint32_t> entries;
  std::optional<uint32_t> best_node;
  double best_score = 0.0;
};

struct RefinementAuxState {
  std::vector<uint32_t> permutation;
  std::vector<uint32_t> queue;
  std::vector<uint8_t> seen;
  std::vector<uint32_t> entries;
  std::optional<uint32_t> best_node;
  double best_score = 0.0;
};

// Stored phase code -> phase: 1 main walk, 2 medoid scan, 3 farthest-first,
// 5 reachability walk, 6 densification walk, 4 complete.
[[nodiscard]] Result<RefinementPhase, TextError> decode_refinement_phase(uint8_t code);
[[nodiscard]] uint8_t refinement_phase_code(RefinementPhase phase);

// The image of the state; the queue is written as "queue first" and
// "queue second" split at `queue_split` (clamped to the queue length).
[[nodiscard]] Result<Bytes, RefinementError> encode_refinement_checkpoint(const RefinementState& state,
                                                                         const RefinementRequest& request,
                                                                         const SegmentId& identity, uint32_t dims,
                                                                         size_t queue_split = SIZE_MAX);

// Every check in file order; failures are "graph" carrying "checkpoint is corrupt".
[[nodiscard]] Result<RefinementCheckpoint, RefinementError> read_refinement_checkpoint(ByteView bytes);

[[nodiscard]] Result<RefinementAuxState, RefinementError> decode_refinement_aux_state(
    ByteView bytes, uint64_t aux_start, uint64_t aux_end, uint32_t node_count, RefinementPass pass,
    RefinementPhase phase);

// Writes the image through the temporary file, syncs, renames.
[[nodiscard]] Result<void, RefinementError> write_refinement_checkpoint_file(StoreFileSystem& fs,
                                                                            std::string_view path, ByteView image,
                                                                            SyncMode file_sync,
                                                                            SyncMode directory_sync);

// Removes the temporary file, then the checkpoint; missing files are no failure.
[[nodiscard]] Result<void, RefinementError> remove_refinement_checkpoint_files(StoreFileSystem& fs,
                                                                              std::string_view path);

}  // namespace qe
