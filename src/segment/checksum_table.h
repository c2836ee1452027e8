// The ChecksumTable region: one XXH3-64 per 64 KiB chunk of every other
// region, so a query can verify just the chunks it touches.
//
//   0   u32 entry count N
//   4   u32 chunk size (65536)
//   8   N entries of 16 bytes: u16 kind, u16 reserved 0, u32 chunk index j,
//       u64 XXH3-64 of region bytes [65536 j, min(65536 (j + 1), length))
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "segment/segment_error.h"
#include "segment/segment_format.h"
#include "segment/segment_layout.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

struct ChecksumTableEntry {
  RegionKind kind{};
  uint16_t reserved = 0;
  uint32_t chunk = 0;
  uint64_t checksum = 0;

  bool operator==(const ChecksumTableEntry&) const = default;
};

// A region the table covers, in directory order.
struct ChecksumSource {
  RegionKind kind{};
  ByteView bytes;
};

// Number of 64 KiB chunks of a region of `length` bytes (0 for an empty one).
[[nodiscard]] inline uint64_t checksum_chunk_count(uint64_t length) {
  return length / kChecksumChunkSize + (length % kChecksumChunkSize != 0 ? 1 : 0);
}

// The table body over `regions`: one entry per chunk, regions in order.
[[nodiscard]] Result<Bytes, SegmentError> hash_checksum_table_chunks(std::span<const ChecksumSource> regions);

// Every entry of a table body, with the chunk-size, reserved-field and
// trailing-bytes checks.
[[nodiscard]] Result<std::vector<ChecksumTableEntry>, SegmentError> decode_checksum_table(ByteView table);

// The checksum recorded for chunk `chunk` of `kind` (the last matching entry
// wins), after the same checks over the whole table.
[[nodiscard]] Result<uint64_t, SegmentError> find_chunk_checksum(ByteView table, RegionKind kind, uint32_t chunk);

// Chunk `chunk` of the first region of `kind`, verified against the table.
[[nodiscard]] Result<ByteView, SegmentError> verify_region_chunk(const SegmentImage& image, RegionKind kind,
                                                                 uint32_t chunk);

}  // namespace qe
