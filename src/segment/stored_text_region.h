// The StoredText region: each row's original UTF-8 text, or none.
//
//   0            u32 rows R
//   4            u32 reserved 0
//   8            P = ceil(R / 8) bytes of presence bits (bit r mod 8 of
//                byte r / 8); bits at R and above are zero
//   8 + P        R u64 end offsets into the text bytes (unaligned)
//   8 + P + 8R   the concatenated texts
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "segment/segment_error.h"
#include "segment/segment_layout.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

// A validated StoredText region; views into the region's bytes.
struct StoredTextView {
  ByteView presence;
  ByteView end_offsets;  // rows * 8 bytes, read with end_offset()
  ByteView text;
  uint32_t rows = 0;

  uint64_t end_offset(uint64_t row) const { return load_u64(end_offsets.data() + 8 * row); }
  bool has_text(uint64_t row) const { return (presence[row / 8] >> (row % 8)) & 1; }
};

// `presence` holds one byte per row (0 or 1), `end_offsets` the end of each
// row's text in `text`.
[[nodiscard]] Result<Bytes, SegmentError> encode_stored_text_region(std::span<const uint8_t> presence,
                                                                    std::span<const uint64_t> end_offsets,
                                                                    ByteView text, uint32_t rows);

// Checks a region's bytes for a segment of `rows` rows.
[[nodiscard]] Result<StoredTextView, SegmentError> decode_stored_text_region(ByteView region, uint32_t rows);

// None when the segment has no StoredText region; otherwise the region read
// with its whole checksum verified, then decoded.
[[nodiscard]] Result<std::optional<StoredTextView>, SegmentError> read_stored_text_region(const SegmentImage& image);

struct StoredTextRow {
  enum class Status : uint8_t { Text, NoText, Invalid };
  Status status = Status::Invalid;
  std::string_view text;  // Status::Text only
};

// One row, without error: its text, no text, or invalid (also for row >= R).
[[nodiscard]] StoredTextRow read_stored_text_row(const StoredTextView& view, uint64_t row);

}  // namespace qe
