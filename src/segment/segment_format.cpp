/*
 * Turns a region kind into two things its users need: a printable name for error text, and the
 * number of the format family whose versions apply to the region's body. Both lookups accept kinds
 * cast straight from an arbitrary u16, so each has an answer for values that match no enumerator.
 */
#include "segment/segment_format.h"

#include "segment/file_frame.h"

namespace qe {

std::string region_kind_name(RegionKind kind) {
  switch (kind) {
    case RegionKind::Columns: return "Columns";
    case RegionKind::Alive: return "Alive";
    case RegionKind::VectorCodes: return "VectorCodes";
    case RegionKind::VectorFactors: return "VectorFactors";
    case RegionKind::VectorRescore: return "VectorRescore";
    case RegionKind::Postings: return "Postings";
    case RegionKind::GraphNodeBlocks: return "GraphNodeBlocks";
    case RegionKind::GraphColocatedCodes: return "GraphColocatedCodes";
    case RegionKind::SignPlane: return "SignPlane";
    case RegionKind::PdxClusteredBlocks: return "PdxClusteredBlocks";
    case RegionKind::ChecksumTable: return "ChecksumTable";
    case RegionKind::DocumentVersions: return "DocumentVersions";
    case RegionKind::StoredMetadata: return "StoredMetadata";
    case RegionKind::StoredText: return "StoredText";
  }
  // Reached for values that match no enumerator, so kind 99 gives "99". Leaving out a default
  // label lets compilers that warn about unhandled enumerators point at a kind added without a
  // name.
  return std::to_string(region_kind_number(kind));
}

std::optional<uint16_t> region_kind_family(RegionKind kind) {
  switch (kind) {
    case RegionKind::Columns: return kFamilyColumns;
    case RegionKind::Alive: return kFamilyAlive;
    case RegionKind::VectorCodes: return kFamilyVectorCodes;
    case RegionKind::VectorFactors: return kFamilyVectorFactors;
    case RegionKind::VectorRescore: return kFamilyVectorRescore;
    case RegionKind::Postings: return kFamilyPostings;
    case RegionKind::GraphNodeBlocks: return kFamilyGraphNodeBlocks;
    case RegionKind::ChecksumTable: return kFamilyChecksumTable;
    case RegionKind::DocumentVersions: return kFamilyDocumentVersions;
    case RegionKind::StoredMetadata: return kFamilyStoredMetadata;
    case RegionKind::StoredText: return kFamilyStoredText;
    // An empty result makes parse_segment_header skip the registry lookup, so such an entry is
    // accepted whatever its version field holds.
    default: return std::nullopt;
  }
}

}  // namespace qe
