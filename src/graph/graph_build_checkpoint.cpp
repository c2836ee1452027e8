/*
 * Turns the state of a graph build into one checksummed byte image and back, and puts that image
 * on disk. Reading checks size, magic, checksum and version first, then the header values, then
 * the lengths, and last the slots of the nodes; the first failed check returns an error in place
 * of the checkpoint. Encoding takes its size from build_checkpoint_length, fills the same fixed
 * offsets that the reader uses, and computes the checksum last because it covers the bytes before
 * it. Writing goes through a temporary sibling and a rename, and removal clears both names.
 */
#include "graph/graph_build_checkpoint.h"

#include <cmath>
#include <cstring>
#include <new>

#include "graph/graph_node_region.h"
#include "sys/checksum.h"
#include "sys/io_error.h"
#include "sys/path_pieces.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }
GraphBuildError corrupt(std::string text) { return GraphBuildError::checkpoint_corrupt(std::move(text)); }

// Copies the bits because p need not be aligned for a float, and reading the bytes through a float
// pointer would break the aliasing rules.
float load_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
void store_f32(uint8_t* p, float v) { std::memcpy(p, &v, 4); }

// A position equal to the size is already past the last byte, so it fails too.
Result<uint8_t, GraphBuildError> read_checkpoint_prefix(ByteView bytes, uint64_t position, const char* name) {
  if (position >= bytes.size()) return Err(corrupt(std::string(name) + " is truncated at byte " + num(position)));
  return bytes[static_cast<size_t>(position)];
}

// The end is computed with an overflow check, since a position near 2^64 would otherwise wrap to a
// small end and pass: 2^64 - 2 plus 4 gives 2.
Result<uint32_t, GraphBuildError> read_checkpoint_range(ByteView bytes, uint64_t position, const char* name) {
  uint64_t end = 0;
  if (__builtin_add_overflow(position, uint64_t{4}, &end)) return Err(corrupt(std::string(name) + " offset overflow"));
  if (end > bytes.size()) return Err(corrupt(std::string(name) + " is truncated"));
  return load_u32(bytes.data() + position);
}

// Subtracts only after position is known to be within the size, so nothing can wrap. In an 88-byte
// image position 80 leaves 8 bytes and passes, while 81 leaves 7 and fails.
Result<uint64_t, GraphBuildError> read_checkpoint_tail(ByteView bytes, uint64_t position, const char* name) {
  if (position > bytes.size() || bytes.size() - position < 8) return Err(corrupt(std::string(name) + " is truncated"));
  return load_u64(bytes.data() + position);
}

}  // namespace

// Stored codes are the enum value plus one, matching the encoder, so a zero byte is an unknown
// phase and not Insertion.
Result<BuildPhase, GraphBuildError> decode_build_phase(uint8_t value) {
  switch (value) {
    case 1: return BuildPhase::Insertion;
    case 2: return BuildPhase::Refinement;
    case 3: return BuildPhase::Complete;
    default: return Err(corrupt("unknown phase " + num(value)));
  }
}

// Returns the two_pass flag, not the count: 1 gives false, 2 gives true, and 0 is refused.
Result<bool, GraphBuildError> decode_build_pass_count(uint8_t value) {
  if (value == 1) return false;
  if (value == 2) return true;
  return Err(corrupt("unknown pass count " + num(value)));
}

Result<BuildCheckpoint, GraphBuildError> read_build_checkpoint(ByteView bytes) {
  const uint64_t len = bytes.size();
  // The fixed-offset loads below depend on this test. 88 bytes are the 80-byte header plus the
  // 8-byte checksum, so len - 8 cannot wrap and the header is present in full.
  if (len < kCheckpointMinLen)
    return Err(corrupt("truncated: need at least " + num(kCheckpointMinLen) + " bytes, got " + num(len)));
  if (std::memcmp(bytes.data(), kCheckpointMagic, 8) != 0) return Err(corrupt("magic does not match QEVAMCP1"));
  // The checksum is compared before the version and the other fields are read, so a damaged byte
  // there is reported as a checksum mismatch and not as an odd field value.
  const uint64_t stored_sum = load_u64(bytes.data() + len - 8);
  const uint64_t computed_sum = xxh3_64(bytes.subspan(0, static_cast<size_t>(len - 8)));
  if (stored_sum != computed_sum)
    return Err(corrupt("xxh3-64 expected " + format_checksum(stored_sum) + ", computed " + format_checksum(computed_sum)));
  const uint16_t version = load_u16(bytes.data() + 8);
  if (version != 1) return Err(corrupt("version " + num(version) + ", expected 1"));

  BuildCheckpoint out;
  BuildCheckpointHeader& h = out.header;
  QE_TRY(uint8_t phase_code, read_checkpoint_prefix(bytes, 10, "phase"));
  QE_TRY(h.phase, decode_build_phase(phase_code));
  QE_TRY(uint8_t passes, read_checkpoint_prefix(bytes, 11, "passes"));
  QE_TRY(h.two_pass, decode_build_pass_count(passes));
  QE_TRY(h.target_degree, read_checkpoint_prefix(bytes, 12, "target degree"));
  QE_TRY(h.max_degree, read_checkpoint_prefix(bytes, 13, "maximum degree"));
  QE_TRY(h.checkpoint_batch, read_checkpoint_range(bytes, 20, "checkpoint batch"));
  QE_TRY(h.node_count, read_checkpoint_range(bytes, 24, "node count"));
  QE_TRY(h.dims, read_checkpoint_range(bytes, 28, "dimensions"));
  QE_TRY(h.next_position, read_checkpoint_range(bytes, 32, "next position"));
  QE_TRY(uint32_t reserved_position, read_checkpoint_range(bytes, 36, "reserved position bytes"));
  if (reserved_position != 0 || load_u16(bytes.data() + 14) != 0 || load_u16(bytes.data() + 18) != 0)
    return Err(corrupt("reserved header bytes are nonzero"));
  h.construction_width = load_u16(bytes.data() + 16);
  // Since the target is at least 1 and at most the maximum, this also rules out a maximum degree
  // of zero.
  if (h.target_degree < 1 || h.target_degree > h.max_degree || h.construction_width < h.target_degree)
    return Err(corrupt("stored degree and construction width are invalid"));
  // A next position equal to the node count is accepted; only a larger one fails.
  if (h.checkpoint_batch == 0 || h.node_count == 0 || h.dims == 0 || h.next_position > h.node_count)
    return Err(corrupt("stored batch, shape, or next position is invalid"));
  h.seed = load_u64(bytes.data() + 40);
  h.build_alpha = load_f32(bytes.data() + 48);
  h.refine_alpha = load_f32(bytes.data() + 52);
  // Needs 1 <= build <= refine with both finite, the same rule check_graph_build_request applies.
  // 1.0 with 1.2 passes, equal values pass, and 1.3 with 1.2 fails.
  if (!std::isfinite(h.build_alpha) || !std::isfinite(h.refine_alpha) || !(h.build_alpha >= 1.0f) ||
      h.build_alpha > h.refine_alpha)
    return Err(corrupt("stored alpha values are invalid"));
  std::memcpy(h.identity.data(), bytes.data() + 56, 16);
  QE_TRY(uint64_t payload, read_checkpoint_tail(bytes, 72, "payload length"));
  const uint32_t r = h.max_degree;
  const uint32_t n = h.node_count;
  // Each node takes one degree byte and R four-byte slots: R = 44 and n = 1000 give 177 * 1000 =
  // 177000. The widening of r keeps the product out of 32-bit arithmetic.
  const uint64_t expected_payload = (4 * uint64_t{r} + 1) * n;  // below 2^42
  if (payload != expected_payload) return Err(corrupt("payload bytes " + num(payload) + ", expected " + num(expected_payload)));
  // Extra trailing bytes fail just as missing ones do. The payload is already known to equal the
  // expected value, so adding 88 cannot overflow.
  if (len != payload + kCheckpointMinLen)
    return Err(corrupt("file length " + num(len) + ", expected " + num(payload + kCheckpointMinLen)));

  // The length matches the payload, so both vectors are backed by bytes.
  out.degrees.assign(bytes.begin() + kCheckpointHeaderLen, bytes.begin() + kCheckpointHeaderLen + n);
  out.slots.resize(size_t{n} * r);
  // The slots follow the degree bytes without padding, so they may start at an unaligned offset: n
  // = 3 puts them at 83.
  const uint8_t* slot_bytes = bytes.data() + kCheckpointHeaderLen + n;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t degree = out.degrees[i];
    if (degree > r) return Err(corrupt("node " + num(i) + " degree " + num(degree) + " exceeds " + num(r)));
    uint32_t* row = out.slots.data() + size_t{i} * r;
    const uint8_t* src = slot_bytes + 4 * size_t{r} * i;
    for (uint32_t s = 0; s < r; ++s) {
      const uint32_t value = load_u32(src + 4 * size_t{s});
      row[s] = value;
      if (s < degree) {
        bool repeated = false;
        // Compares with the slots already accepted in this row. The degree fits in a byte, so this
        // plain scan stays short.
        for (uint32_t e = 0; e < s; ++e) repeated = repeated || row[e] == value;
        // With n = 10, node 5 may not list 10 (out of range), 5 (itself) or the same neighbor
        // twice.
        if (value >= n || value == i || repeated)
          return Err(corrupt("node " + num(i) + " has invalid active neighbor " + num(value)));
      } else if (value != kEmptyNeighbourSlot) {
        return Err(corrupt("node " + num(i) + " inactive slot " + num(s) + " is not the sentinel"));
      }
    }
  }
  return out;
}

// The writer's counterpart to the reader's length check: R = 44 and n = 1000 give 177000 + 88 =
// 177088 bytes.
Result<uint64_t, GraphBuildError> build_checkpoint_length(uint32_t node_count, uint8_t max_degree) {
  uint64_t payload = 0;
  uint64_t total = 0;
  if (__builtin_mul_overflow(4 * uint64_t{max_degree} + 1, uint64_t{node_count}, &payload))
    return Err(GraphBuildError::geometry("checkpoint accounting overflow"));
  if (__builtin_add_overflow(payload, kCheckpointMinLen, &total))
    return Err(GraphBuildError::geometry("checkpoint length overflow"));
  return total;
}

Result<void, GraphBuildError> encode_build_checkpoint(const BuildCheckpointHeader& h, std::span<const uint8_t> degrees,
                                                      std::span<const uint32_t> slots, Bytes& out) {
  QE_TRY(uint64_t total, build_checkpoint_length(h.node_count, h.max_degree));
  const uint64_t payload = total - kCheckpointMinLen;
  // The copies below use the spans' own sizes, so a mismatch would write past the payload or leave
  // part of it unfilled. Failing here leaves the caller's buffer as it was.
  if (degrees.size() != h.node_count || slots.size() != uint64_t{h.node_count} * h.max_degree)
    return Err(GraphBuildError::geometry("checkpoint payload does not match its header"));
  out.clear();
  try {
    out.resize(static_cast<size_t>(total));
  } catch (const std::bad_alloc&) {
    return Err(GraphBuildError::memory_accounting(StoreError::allocation_failed("checkpoint", total)));
  }
  uint8_t* p = out.data();
  std::memcpy(p, kCheckpointMagic, 8);
  store_u16(p + 8, 1);
  // Shifts the phase to 1..3, which decode_build_phase undoes.
  p[10] = static_cast<uint8_t>(static_cast<uint8_t>(h.phase) + 1);
  p[11] = h.two_pass ? 2 : 1;
  p[12] = h.target_degree;
  p[13] = h.max_degree;
  store_u16(p + 14, 0);
  store_u16(p + 16, h.construction_width);
  store_u16(p + 18, 0);
  store_u32(p + 20, h.checkpoint_batch);
  store_u32(p + 24, h.node_count);
  store_u32(p + 28, h.dims);
  store_u32(p + 32, h.next_position);
  store_u32(p + 36, 0);
  store_u64(p + 40, h.seed);
  store_f32(p + 48, h.build_alpha);
  store_f32(p + 52, h.refine_alpha);
  std::memcpy(p + 56, h.identity.data(), 16);
  store_u64(p + 72, payload);
  std::memcpy(p + kCheckpointHeaderLen, degrees.data(), degrees.size());
  std::memcpy(p + kCheckpointHeaderLen + degrees.size(), slots.data(), slots.size() * 4);  // little-endian host
  // Must stay the last store: a later change to an earlier byte would make the reader refuse the
  // image.
  store_u64(p + total - 8, xxh3_64(ByteView(p, static_cast<size_t>(total - 8))));
  return Ok{};
}

std::string checkpoint_temporary_path(std::string_view path) { return std::string(path) + ".tmp"; }

Result<void, GraphBuildError> write_checkpoint_file(StoreFileSystem& fs, std::string_view path, ByteView image,
                                                    SyncMode file_sync, SyncMode directory_sync) {
  // The parent is needed for the directory sync at the end, so a path without one fails before any
  // file is touched.
  const std::optional<std::string> parent_path = parent_path_of(path);
  if (!parent_path)
    return Err(make_checkpoint_io_error(path, IoError::with_text(IoErrorKind::InvalidInput,
                                                                 "checkpoint path has no parent directory")));
  const std::string parent = directory_for_access(*parent_path);
  const std::string temporary = checkpoint_temporary_path(path);
  auto written = fs.write_file(temporary, image);
  // The data is synced ahead of the rename, so that the final name does not come to stand for
  // bytes that have not reached the disk, as far as the mode provides for it. A failed write skips
  // the sync and keeps its own error.
  if (written.ok()) written = sync_file_with_mode(fs, temporary, file_sync);
  if (!written.ok()) {
    (void)fs.remove_file(temporary);
    return Err(make_checkpoint_io_error(temporary, written.error()));
  }
  auto renamed = fs.rename(temporary, path);
  if (!renamed.ok()) {
    (void)fs.remove_file(temporary);
    return Err(make_checkpoint_io_error(path, renamed.error()));
  }
  auto synced = sync_directory_with_mode(fs, parent, directory_sync);
  // By now the rename has succeeded, so an error here means the new image is in place but its
  // directory entry may not be durable.
  if (!synced.ok()) return Err(make_checkpoint_io_error(parent, synced.error()));
  return Ok{};
}

Result<void, GraphBuildError> remove_build_checkpoint_files(StoreFileSystem& fs, std::string_view path) {
  const std::string temporary = checkpoint_temporary_path(path);
  for (const std::string& target : {temporary, std::string(path)}) {
    auto removed = fs.remove_file(target);
    // NotFound is accepted, so a repeated call succeeds. Another failure on the temporary file
    // returns at once and leaves the checkpoint itself in place.
    if (!removed.ok() && removed.error().kind() != IoErrorKind::NotFound)
      return Err(make_checkpoint_io_error(target, removed.error()));
  }
  return Ok{};
}

}  // namespace qe
