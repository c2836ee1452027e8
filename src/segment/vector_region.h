// The three vector regions (VectorCodes, VectorFactors, VectorRescore): a
// 32-byte VectorRegionHeader followed by fixed-stride rows, so row r starts at
// 32 + r * stride.
//
//   0   u16 scheme          2   u16 vector_space_id (0)
//   4   u32 dims            8   u32 code row stride
//   12  u16 factor stride   14  u16 transform kind (0, identity)
//   16  u64 transform seed (0)
//   24  u32 rows            28  u32 reserved (0)
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "segment/segment_error.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

struct VectorRegionHeader {
  uint16_t scheme = 0;
  uint16_t vector_space_id = 0;
  uint32_t dims = 0;
  uint32_t code_row_stride = 0;
  uint16_t factor_stride = 0;
  uint16_t transform_kind = 0;
  uint64_t transform_seed = 0;
  uint32_t rows = 0;
  uint32_t reserved = 0;

  bool operator==(const VectorRegionHeader&) const = default;
};

// Bytes of per-row factors by scheme: Bit4 three floats, Int8 two
// (row_scale, row_offset), F32 none.
inline constexpr uint16_t kBit4FactorStride = 12;
inline constexpr uint16_t kInt8FactorStride = 8;

// The ten fields in table order (32 bytes).
[[nodiscard]] Bytes encode_vector_region_header(const VectorRegionHeader& header);

// Reads the first 32 bytes of a vector region (truncation is Columns) and
// applies check_vector_region_header. The caller compares dims, rows and
// scheme with the segment.
[[nodiscard]] Result<VectorRegionHeader, SegmentError> parse_vector_region_header(ByteView region);

// Scheme accepted by the registry; space, transform and reserved all zero.
[[nodiscard]] Result<void, SegmentError> check_vector_region_header(const VectorRegionHeader& header);

// Per-row factors handed to the encoder; each kind demands its own scheme.
struct F32NoFactors {};
using Bit4FactorWords = std::array<float, 3>;  // in Bit4Factors field order
using Int8FactorWords = std::array<float, 2>;  // row_scale, row_offset
using VectorFactorRows =
    std::variant<F32NoFactors, std::span<const Bit4FactorWords>, std::span<const Int8FactorWords>>;

struct EncodedVectorRegions {
  Bytes codes;    // VectorCodes: header + R rows of code bytes
  Bytes factors;  // VectorFactors: same header + R rows of factor words
  Bytes rescore;  // VectorRescore: F32 header + R rows of dims floats
};

// Builds the three regions of a segment of `rows` rows and `dims` dimensions
// from its scheme, code bytes (all rows end to end), factors and rescore
// values (rows * dims floats). All failures are Geometry.
[[nodiscard]] Result<EncodedVectorRegions, SegmentError> encode_vector_regions(uint32_t rows, uint32_t dims,
                                                                               uint16_t scheme,
                                                                               const VectorFactorRows& factors,
                                                                               ByteView codes,
                                                                               std::span<const float> rescore);

}  // namespace qe
