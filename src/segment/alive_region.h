// The Alive region: which rows of the segment are live.
//
//   0   u32 rows R
//   4   u32 bitmap length B = ceil(R / 8)
//   8   B bytes: bit (r mod 8) of byte r / 8 set when row r is alive;
//       bits at positions R and above are zero
#pragma once

#include <cstdint>

#include <roaring/roaring.hh>

#include "segment/segment_error.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

struct DecodedAlive {
  ::Roaring alive;    // rows whose bit is 1
  ::Roaring deleted;  // rows whose bit is 0
  uint32_t row_count = 0;
};

// The region for `row_count` rows; members of `alive` at or above
// `row_count` are not rows of the segment and are left out.
[[nodiscard]] Bytes encode_alive_region(uint32_t row_count, const ::Roaring& alive);

// Checks the region strictly (length fields, exact size, zero tail bits) and
// materializes both sets. The caller compares row_count with the segment's.
[[nodiscard]] Result<DecodedAlive, SegmentError> decode_alive_region(ByteView region);

}  // namespace qe
