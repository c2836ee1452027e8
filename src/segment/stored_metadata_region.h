// The StoredMetadata region: each row's opaque metadata bytes.
//
//   0         u32 rows R
//   4         u32 reserved 0
//   8         R + 1 u64 offsets: 0, then the end of each row's bytes
//   16 + 8R   the concatenated metadata
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "segment/segment_error.h"
#include "segment/segment_layout.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

// A validated StoredMetadata region; views into the region's bytes.
struct StoredMetadataView {
  ByteView offsets;  // (rows + 1) * 8 bytes, read with offset()
  ByteView bytes;
  uint32_t rows = 0;

  uint64_t offset(uint64_t i) const { return load_u64(offsets.data() + 8 * i); }
};

// `end_offsets` holds the end of each row's bytes in `bytes`.
[[nodiscard]] Result<Bytes, SegmentError> encode_stored_metadata_region(std::span<const uint64_t> end_offsets,
                                                                        ByteView bytes, uint32_t rows);

// Checks a region's bytes for a segment of `rows` rows.
[[nodiscard]] Result<StoredMetadataView, SegmentError> decode_stored_metadata_region(ByteView region,
                                                                                     uint32_t rows);

// None when the segment has no StoredMetadata region; otherwise the region
// read with its whole checksum verified, then decoded.
[[nodiscard]] Result<std::optional<StoredMetadataView>, SegmentError> read_stored_metadata_region(
    const SegmentImage& image);

// Row `row`'s bytes (possibly empty), or none when the row is out of range or
// its offsets are not usable.
[[nodiscard]] std::optional<ByteView> read_stored_metadata_row(const StoredMetadataView& view, uint64_t row);

}  // namespace qe
