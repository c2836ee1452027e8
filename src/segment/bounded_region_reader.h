// The cursor with which region decoders read fixed-width fields: every read
// is checked against the region's end before any byte is touched, so a
// count or length taken from a file can never steer a read out of bounds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "segment/segment_error.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

class BoundedRegionReader {
 public:
  BoundedRegionReader(std::string_view name, ByteView bytes) : name_(name), bytes_(bytes) {}

  // Each read advances the position by its width. Failures are reported as
  // SegmentError Columns: "{name} offset overflow" or
  // "{name} truncated at {position}, need {width}, total {size}".
  [[nodiscard]] Result<uint16_t, SegmentError> read_u16();
  [[nodiscard]] Result<uint32_t, SegmentError> read_u32();
  [[nodiscard]] Result<uint64_t, SegmentError> read_u64();
  // A view of the next `count` bytes, with the same checks.
  [[nodiscard]] Result<ByteView, SegmentError> read_bytes(uint64_t count);

  uint64_t position() const { return position_; }
  uint64_t remaining() const { return bytes_.size() - position_; }
  std::string_view name() const { return name_; }
  // "{name} has {remaining} trailing bytes": the text a caller reports when
  // bytes are left after decoding (as whatever variant its region uses).
  std::string trailing_bytes_text() const;

 private:
  // The checked start of a `width`-byte field; advances past it.
  [[nodiscard]] Result<const uint8_t*, SegmentError> take(uint64_t width);

  std::string_view name_;
  ByteView bytes_;
  uint64_t position_ = 0;
};

}  // namespace qe
