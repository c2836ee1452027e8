// ".consolidate.checkpoint": the record that the merge of one input set is
// finished and which staged segment file it produced, so that a later
// maintenance call skips the merge and goes on with the staged file's graph.
//
// Layout (little-endian, n inputs, 80 + 16n bytes): "QECONCP1", u16 version
// 1, u16 0, u32 n, the n input ids (strictly ascending), staged id, output
// id, u64 staged row count, u32 cursor input (n), u32 cursor row (0), u64
// XXH3-64 of the staged file, u64 XXH3-64 of every byte before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "segment/file_system.h"
#include "sys/bytes.h"
#include "sys/result.h"
#include "sys/segment_id.h"
#include "tier/consolidation_error.h"

namespace qe {

inline constexpr std::string_view kConsolidationCheckpointName = ".consolidate.checkpoint";
inline constexpr uint32_t kConsolidationCheckpointMaxInputs = 65536;

struct ConsolidationCheckpoint {
  std::vector<SegmentId> inputs;
  SegmentId staged_id;
  SegmentId output_id;
  uint64_t staged_rows = 0;
  uint32_t cursor_input = 0;  // the input count once the merge is finished
  uint32_t cursor_row = 0;
  uint64_t staged_digest = 0;
  bool operator==(const ConsolidationCheckpoint&) const = default;
};

// Encodes with the terminal cursor (n, 0), whatever the record's cursor says.
[[nodiscard]] Result<Bytes, ConsolidationError> encode_consolidation_checkpoint(
    const ConsolidationCheckpoint& checkpoint);
[[nodiscard]] Result<ConsolidationCheckpoint, ConsolidationError> decode_consolidation_checkpoint(ByteView bytes);

[[nodiscard]] Result<void, ConsolidationError> write_consolidation_checkpoint(StoreFileSystem& fs,
                                                                             std::string_view store_path,
                                                                             const ConsolidationCheckpoint& checkpoint,
                                                                             SyncMode file_sync,
                                                                             SyncMode directory_sync);
// None when the file does not exist.
[[nodiscard]] Result<std::optional<ConsolidationCheckpoint>, ConsolidationError> read_consolidation_checkpoint(
    StoreFileSystem& fs, std::string_view store_path);
// Removes the temporary, then the checkpoint; missing files count as removed.
[[nodiscard]] Result<void, ConsolidationError> remove_consolidation_checkpoint(StoreFileSystem& fs,
                                                                              std::string_view store_path);

}  // namespace qe
