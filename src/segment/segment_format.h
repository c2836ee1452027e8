// Fixed numbers of the sealed segment file: header geometry, region
// alignment, checksum chunking, and the two small enumerations (region kinds
// and quantization schemes) that its header and directory carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qe {

// Header: 32-byte common header, 32 bytes of segment prefix, K directory
// entries of 32 bytes, then the u64 header checksum.
inline constexpr uint64_t kSegmentHeaderFixedLen = 72;
inline constexpr uint64_t kSegmentPrefixEnd = 64;  // where the directory starts
inline constexpr uint64_t kRegionEntryLen = 32;
inline constexpr uint64_t kSegmentHeaderMaxLen = 1048576;
inline constexpr uint64_t kSegmentTrailerLen = 8;
inline constexpr uint16_t kSegmentFileVersion = 1;

// Every region starts on this boundary so typed views can address it in place.
inline constexpr uint64_t kRegionAlignment = 16384;
// The ChecksumTable hashes regions in chunks of this size.
inline constexpr uint32_t kChecksumChunkSize = 65536;
inline constexpr uint64_t kChecksumTableHeaderLen = 8;
inline constexpr uint64_t kChecksumTableEntryLen = 16;

// Every vector region starts with a 32-byte VectorRegionHeader.
inline constexpr uint64_t kVectorRegionHeaderLen = 32;
// DocumentVersions: 16-byte doc id + u64 revision per row.
inline constexpr uint64_t kDocumentVersionEntryLen = 24;

// The kind of a region in the directory. Stored as u16; a directory may hold
// values outside 1..14, which are kept as read, so any u16 is representable.
enum class RegionKind : uint16_t {
  Columns = 1,
  Alive = 2,
  VectorCodes = 3,
  VectorFactors = 4,
  VectorRescore = 5,
  Postings = 6,
  GraphNodeBlocks = 7,
  GraphColocatedCodes = 8,
  SignPlane = 9,
  PdxClusteredBlocks = 10,
  ChecksumTable = 11,
  DocumentVersions = 12,
  StoredMetadata = 13,
  StoredText = 14,
};

inline uint16_t region_kind_number(RegionKind kind) { return static_cast<uint16_t>(kind); }
// The kind's name ("VectorCodes"); a value outside 1..14 prints as its number.
std::string region_kind_name(RegionKind kind);
// The format family whose version window governs the region's body, or none
// (kinds 8, 9, 10 and values outside 1..14 carry no version check).
std::optional<uint16_t> region_kind_family(RegionKind kind);

// How a segment's vectors are stored. 3 and 5 are retired ids; the stored
// value is validated with check_quantization_scheme before it becomes one.
enum class QuantizationScheme : uint16_t {
  F32 = 0,
  F16 = 1,
  Int8 = 2,
  Bit4 = 4,
};

inline uint16_t scheme_number(QuantizationScheme s) { return static_cast<uint16_t>(s); }

}  // namespace qe
