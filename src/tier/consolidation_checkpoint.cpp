/*
 * Stores a consolidation checkpoint as one little file of fixed layout, closed by a checksum over
 * everything before it. Writing encodes the checkpoint, puts the bytes in a temporary file, syncs
 * it, renames it over the target and syncs the directory, so the target name is not given to a
 * half-written file. Reading decodes the target alone and treats its absence as no checkpoint,
 * while damaged content is an error. Encoder and decoder share the length formula and must change
 * together.
 */
#include "tier/consolidation_checkpoint.h"

#include <cstdio>
#include <cstring>

#include "sys/checksum.h"
#include "tier/tier_ids.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

constexpr char kMagic[8] = {'Q', 'E', 'C', 'O', 'N', 'C', 'P', '1'};
constexpr uint16_t kVersion = 1;
// The layout length for one input, 80 + 16, since a checkpoint with no inputs is refused.
constexpr uint64_t kMinimumLength = 96;

std::string hex64(uint64_t value) {
  // Room for "0x", 16 digits and the terminating null.
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The fixed 80 bytes are a 16-byte header, 56 bytes after the input ids and an 8-byte checksum;
// two inputs give 112.
uint64_t layout_length(uint64_t inputs) { return 80 + 16 * inputs; }

std::string temporary_name() { return std::string(kConsolidationCheckpointName) + ".tmp"; }

}  // namespace

Result<Bytes, ConsolidationError> encode_consolidation_checkpoint(const ConsolidationCheckpoint& checkpoint) {
  const uint64_t n = checkpoint.inputs.size();
  if (n > UINT32_MAX) return Err(ConsolidationError::geometry("checkpoint input count exceeds u32"));
  if (n < 1 || n > kConsolidationCheckpointMaxInputs)
    return Err(ConsolidationError::geometry("checkpoint input count " + std::to_string(n) + " is outside 1..=" +
                                            std::to_string(kConsolidationCheckpointMaxInputs)));
  Bytes out;
  out.reserve(layout_length(n));
  out.insert(out.end(), kMagic, kMagic + 8);
  append_u16(out, kVersion);
  append_u16(out, 0);
  append_u32(out, static_cast<uint32_t>(n));
  // Ids are written in the order given. The decoder accepts only strictly ascending ids, so the
  // caller must supply them sorted and without duplicates.
  for (const SegmentId& id : checkpoint.inputs) out.insert(out.end(), id.bytes.begin(), id.bytes.end());
  out.insert(out.end(), checkpoint.staged_id.bytes.begin(), checkpoint.staged_id.bytes.end());
  out.insert(out.end(), checkpoint.output_id.bytes.begin(), checkpoint.output_id.bytes.end());
  append_u64(out, checkpoint.staged_rows);
  // The cursor is always written as (n, 0), whatever the checkpoint's own cursor fields hold,
  // because the decoder accepts no other position.
  append_u32(out, static_cast<uint32_t>(n));
  append_u32(out, 0);
  append_u64(out, checkpoint.staged_digest);
  // The hash is taken before the append, so it covers every byte except itself.
  append_u64(out, xxh3_64(out.data(), out.size()));
  if (out.size() != layout_length(n))
    return Err(ConsolidationError::geometry("checkpoint encoded " + std::to_string(out.size()) +
                                            " bytes, expected " + std::to_string(layout_length(n))));
  return out;
}

Result<ConsolidationCheckpoint, ConsolidationError> decode_consolidation_checkpoint(ByteView bytes) {
  using CE = ConsolidationError;
  const uint64_t length = bytes.size();
  if (length < kMinimumLength)
    return Err(CE::checkpoint_corrupt("truncated: need at least " + std::to_string(kMinimumLength) +
                                      " bytes, got " + std::to_string(length)));
  if (std::memcmp(bytes.data(), kMagic, 8) != 0) return Err(CE::checkpoint_corrupt("magic does not match QECONCP1"));
  // The checksum sits in the last 8 bytes whatever the input count, so it can be verified before
  // any length field is believed.
  const uint64_t stored = load_u64(bytes.data() + length - 8);
  const uint64_t computed = xxh3_64(bytes.data(), length - 8);
  if (stored != computed)
    return Err(CE::checkpoint_corrupt("xxh3-64 expected " + hex64(stored) + ", computed " + hex64(computed)));
  const uint16_t version = load_u16(bytes.data() + 8);
  if (version != kVersion)
    return Err(CE::checkpoint_corrupt("version " + std::to_string(version) + ", expected " +
                                      std::to_string(kVersion)));
  if (load_u16(bytes.data() + 10) != 0) return Err(CE::checkpoint_corrupt("reserved bytes are non-zero"));
  const uint32_t n = load_u32(bytes.data() + 12);
  if (n < 1 || n > kConsolidationCheckpointMaxInputs)
    return Err(CE::checkpoint_corrupt("input count " + std::to_string(n) + " is outside 1..=" +
                                      std::to_string(kConsolidationCheckpointMaxInputs)));
  // The count must account for the exact file size, which keeps the reads below in bounds and
  // rules out trailing bytes. A count of 3 needs 128 bytes.
  if (length != layout_length(n))
    return Err(CE::checkpoint_corrupt("length " + std::to_string(length) + " bytes, declared layout needs " +
                                      std::to_string(layout_length(n))));
  ConsolidationCheckpoint checkpoint;
  checkpoint.inputs.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(checkpoint.inputs[i].bytes.data(), bytes.data() + 16 + 16 * uint64_t{i}, 16);
    // Comparing neighbours is enough to prove the whole list ascending, and the strict test also
    // rejects duplicates.
    if (i > 0 && !segment_id_less(checkpoint.inputs[i - 1], checkpoint.inputs[i]))
      return Err(CE::checkpoint_corrupt("input ids are not strictly ascending"));
  }
  // Offsets from here mirror the encoder: ids at 0 and 16, rows at 32, cursor at 40 and 44, digest
  // at 48.
  const uint8_t* tail = bytes.data() + 16 + 16 * uint64_t{n};
  std::memcpy(checkpoint.staged_id.bytes.data(), tail, 16);
  std::memcpy(checkpoint.output_id.bytes.data(), tail + 16, 16);
  checkpoint.staged_rows = load_u64(tail + 32);
  checkpoint.cursor_input = load_u32(tail + 40);
  checkpoint.cursor_row = load_u32(tail + 44);
  checkpoint.staged_digest = load_u64(tail + 48);
  if (checkpoint.cursor_input != n || checkpoint.cursor_row != 0)
    return Err(CE::checkpoint_corrupt("cursor (" + std::to_string(checkpoint.cursor_input) + ", " +
                                      std::to_string(checkpoint.cursor_row) + ") is not terminal for " +
                                      std::to_string(n) + " inputs"));
  return checkpoint;
}

Result<void, ConsolidationError> write_consolidation_checkpoint(StoreFileSystem& fs, std::string_view store_path,
                                                                const ConsolidationCheckpoint& checkpoint,
                                                                SyncMode file_sync, SyncMode directory_sync) {
  QE_TRY(Bytes bytes, encode_consolidation_checkpoint(checkpoint));
  const std::string target = join_store_path(store_path, kConsolidationCheckpointName);
  const std::string temporary = join_store_path(store_path, temporary_name());
  // Cleanup for failures up to and including the rename. The removal's own result is dropped so
  // that the first error is the one reported, under the temporary path.
  auto fail = [&](const IoError& error) {
    (void)fs.remove_file(temporary);
    return ConsolidationError::checkpoint_io(temporary, error);
  };
  if (auto written = fs.write_file(temporary, ByteView(bytes)); !written.ok()) return Err(fail(written.error()));
  // The contents are synced before the rename; otherwise a crash could leave the target name on
  // data that never reached the disk. How strong this is depends on the mode passed in.
  if (auto synced = sync_file_with_mode(fs, temporary, file_sync); !synced.ok()) return Err(fail(synced.error()));
  if (auto renamed = fs.rename(temporary, target); !renamed.ok()) return Err(fail(renamed.error()));
  // The temporary name is gone by now, so there is nothing to clean up. An error here leaves the
  // new checkpoint in place, with only the durability of its name in doubt.
  if (auto synced = sync_directory_with_mode(fs, store_path, directory_sync); !synced.ok())
    return Err(ConsolidationError::checkpoint_io(std::string(store_path), synced.error()));
  return Ok{};
}

Result<std::optional<ConsolidationCheckpoint>, ConsolidationError> read_consolidation_checkpoint(
    StoreFileSystem& fs, std::string_view store_path) {
  const std::string target = join_store_path(store_path, kConsolidationCheckpointName);
  auto bytes = fs.read_file(target);
  if (!bytes.ok()) {
    // Only a missing file means no checkpoint; other read errors are passed on so that they are
    // not mistaken for a fresh start.
    if (bytes.error().kind() == IoErrorKind::NotFound) return std::optional<ConsolidationCheckpoint>();
    return Err(ConsolidationError::checkpoint_io(target, bytes.error()));
  }
  QE_TRY(ConsolidationCheckpoint checkpoint, decode_consolidation_checkpoint(ByteView(*bytes)));
  return std::optional<ConsolidationCheckpoint>(std::move(checkpoint));
}

Result<void, ConsolidationError> remove_consolidation_checkpoint(StoreFileSystem& fs, std::string_view store_path) {
  // The temporary file goes first, and a failure there returns before the checkpoint itself is
  // touched. Missing files are accepted, so the call can be repeated after a partial removal.
  for (const std::string& name : {temporary_name(), std::string(kConsolidationCheckpointName)}) {
    const std::string path = join_store_path(store_path, name);
    auto removed = fs.remove_file(path);
    if (!removed.ok() && removed.error().kind() != IoErrorKind::NotFound)
      return Err(ConsolidationError::checkpoint_io(path, removed.error()));
  }
  return Ok{};
}

}  // namespace qe
