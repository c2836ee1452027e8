// The graph build checkpoint ("QEVAMCP1"): the build's parameters, phase,
// next position and whole adjacency, so that a later maintenance call
// resumes where the last one stopped.
//
//   0 magic  8 u16 version 1  10 u8 phase + 1  11 u8 passes (two_pass + 1)
//  12 u8 target degree  13 u8 R  14 u16 0  16 u16 construction width  18 u16 0
//  20 u32 batch  24 u32 n  28 u32 dims  32 u32 next position  36 u32 0
//  40 u64 seed  48 f32 build alpha  52 f32 refine alpha  56 16-byte segment id
//  72 u64 payload length = (4R + 1) n
//  80 n degrees, then n * R u32 slots, then the XXH3-64 of everything before.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph_build_error.h"
#include "segment/file_system.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

enum class BuildPhase : uint8_t { Insertion = 0, Refinement = 1, Complete = 2 };

inline constexpr uint64_t kCheckpointHeaderLen = 80;
inline constexpr uint64_t kCheckpointMinLen = 88;
inline constexpr char kCheckpointMagic[8] = {'Q', 'E', 'V', 'A', 'M', 'C', 'P', '1'};

// The header fields of a checkpoint.
struct BuildCheckpointHeader {
  BuildPhase phase = BuildPhase::Insertion;
  bool two_pass = false;
  uint8_t target_degree = 0;
  uint8_t max_degree = 0;
  uint16_t construction_width = 0;
  uint32_t checkpoint_batch = 0;
  uint32_t node_count = 0;
  uint32_t dims = 0;
  uint32_t next_position = 0;
  uint64_t seed = 0;
  float build_alpha = 1.0f;
  float refine_alpha = 1.0f;
  std::array<uint8_t, 16> identity{};
};

// A read and validated checkpoint: the header and the adjacency (degrees,
// and n * R slots with sentinels past each degree).
struct BuildCheckpoint {
  BuildCheckpointHeader header;
  std::vector<uint8_t> degrees;
  std::vector<uint32_t> slots;
};

[[nodiscard]] Result<BuildPhase, GraphBuildError> decode_build_phase(uint8_t value);
[[nodiscard]] Result<bool, GraphBuildError> decode_build_pass_count(uint8_t value);

// Every check, in file order; failures are "checkpoint is corrupt".
[[nodiscard]] Result<BuildCheckpoint, GraphBuildError> read_build_checkpoint(ByteView bytes);

// The image length of a checkpoint of n nodes with R slots each.
[[nodiscard]] Result<uint64_t, GraphBuildError> build_checkpoint_length(uint32_t node_count, uint8_t max_degree);

// Encodes header, degrees and slots into `out` (cleared first; its capacity
// is used when large enough).
[[nodiscard]] Result<void, GraphBuildError> encode_build_checkpoint(const BuildCheckpointHeader& header,
                                                                   std::span<const uint8_t> degrees,
                                                                   std::span<const uint32_t> slots, Bytes& out);

[[nodiscard]] std::string checkpoint_temporary_path(std::string_view path);

// The image to path + ".tmp", synced, renamed over the path, and the parent
// directory synced (each sync as its mode allows).
[[nodiscard]] Result<void, GraphBuildError> write_checkpoint_file(StoreFileSystem& fs, std::string_view path,
                                                                 ByteView image, SyncMode file_sync,
                                                                 SyncMode directory_sync);

// Removes path + ".tmp", then the path; a missing file is no failure.
[[nodiscard]] Result<void, GraphBuildError> remove_build_checkpoint_files(StoreFileSystem& fs,
                                                                         std::string_view path);

}  // namespace qe
