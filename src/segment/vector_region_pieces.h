// The three vector regions of a segment as pieces: a header of their own
// followed by the caller's rows, which are borrowed, not copied (each region
// is its header's bytes, then its body's). encode_vector_regions joins them.
#pragma once

#include <cstdint>
#include <span>

#include "segment/segment_error.h"
#include "segment/vector_region.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

struct VectorRegionPieces {
  Bytes codes_header;
  ByteView codes;
  Bytes factors_header;
  ByteView factors;
  Bytes rescore_header;
  ByteView rescore;
};

// The checks and failures of encode_vector_regions.
[[nodiscard]] Result<VectorRegionPieces, SegmentError> lay_out_vector_regions(uint32_t rows, uint32_t dims,
                                                                              uint16_t scheme,
                                                                              const VectorFactorRows& factors,
                                                                              ByteView codes,
                                                                              std::span<const float> rescore);

}  // namespace qe
