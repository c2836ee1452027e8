// The outer structure of a sealed segment file: the header with its region
// directory, placement of regions on 16 KiB boundaries, and the range and
// checksum checks through which every region is read.
//
//   0        CommonFileHeader (family 2, version 1, header length H, file length F)
//   32       SegmentId (16 bytes)
//   48       u32 row_count, u16 region count K, u16 reserved 0
//   56       u16 scheme, u16 padding 0, u32 dims
//   64       K RegionEntry records of 32 bytes
//   H - 8    u64 XXH3-64 of bytes 0..H-8
//   ...      regions, each at a multiple of 16384, zero gaps between
//   F - 8    u64 XXH3-64 of bytes 0..F-8 (whole-file trailer)
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "segment/segment_error.h"
#include "segment/segment_format.h"
#include "sys/segment_id.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

struct RegionEntry {
  RegionKind kind{};
  uint16_t version = 0;
  uint32_t reserved = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t checksum = 0;  // XXH3-64 of the region's bytes

  bool operator==(const RegionEntry&) const = default;
};

struct SegmentHeader {
  SegmentId id{};
  uint64_t file_length = 0;  // the declared F
  uint32_t row_count = 0;
  uint32_t dims = 0;
  QuantizationScheme scheme = QuantizationScheme::F32;
  std::vector<RegionEntry> directory;  // directory order
  uint64_t header_length = 0;          // H = 72 + 32 * K

  bool operator==(const SegmentHeader&) const = default;
};

// x rounded up to a multiple of the region alignment; false on overflow.
[[nodiscard]] bool align_region_offset(uint64_t x, uint64_t* out);

// Parses and checks a segment header. `bytes` holds the file or at least its
// first H bytes; `expected_file_length` is the file's actual size. Checks run
// in a fixed order and the first failure is returned.
[[nodiscard]] Result<SegmentHeader, SegmentError> parse_segment_header(std::string_view artifact, ByteView bytes,
                                                                       uint64_t expected_file_length,
                                                                       const SegmentId& expected_id);

// H within 72..=1 MiB and not past the trailer of a file of `file_length`.
[[nodiscard]] Result<void, SegmentError> check_segment_header_bounds(std::string_view artifact,
                                                                     uint64_t header_length,
                                                                     uint64_t file_length);

// One entry's offset (aligned, past the header) and end (before the trailer).
[[nodiscard]] Result<void, SegmentError> check_region_placement(std::string_view artifact,
                                                                const RegionEntry& entry,
                                                                uint64_t header_length, uint64_t file_length);

// No two regions overlap; directory order itself is free.
[[nodiscard]] Result<void, SegmentError> check_region_order(const std::vector<RegionEntry>& entries);

// The header's H bytes (prefix, directory, header checksum) for `header`;
// H is derived from the directory, flags are 0.
[[nodiscard]] Bytes encode_segment_header(const SegmentHeader& header);

// A segment's file bytes (usually a read-only mapping) and its parsed header.
// Region readers take this pair; it borrows both.
struct SegmentImage {
  ByteView bytes;
  const SegmentHeader* header = nullptr;
};

// The first directory entry of `kind`, or nullptr.
[[nodiscard]] const RegionEntry* find_region_entry(const SegmentHeader& header, RegionKind kind);

// The region's bytes, after checking that it lies inside `file`. Adds the
// region length to the calling thread's read counter when one is installed.
[[nodiscard]] Result<ByteView, SegmentError> check_region_range(ByteView file, const RegionEntry& entry);

// The first region of `kind`, range-checked and hashed whole against its
// directory checksum (artifact "segment:{id}:{kind name}").
[[nodiscard]] Result<ByteView, SegmentError> read_verified_region(const SegmentImage& image, RegionKind kind);

// Installs `counter` as the calling thread's region read counter (nullptr
// for none) and returns the one installed before; callers restore it.
std::atomic<uint64_t>* install_thread_region_read_counter(std::atomic<uint64_t>* counter);

}  // namespace qe
