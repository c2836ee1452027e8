/*
 * Counts the live document versions of one embedding epoch across its segments and measures how
 * far one such count falls short of another. Collection fails on the first live row it cannot
 * identify, so a returned multiset accounts for every live row of the matching segments.
 */
#include "epoch/epoch_identity_multiset.h"

#include <limits>

namespace qe {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Starts at the last byte so that byte 0 ends up lowest: an id of bytes 01 02 followed by zeros
// becomes 0x0201, which is 513.
unsigned __int128 little_endian_u128(const DocId& id) {
  unsigned __int128 v = 0;
  for (size_t i = id.size(); i-- > 0;) v = (v << 8) | id[i];
  return v;
}

EpochSwitchError segment_failure(const SegmentError& error) {
  return EpochSwitchError::from_store(StoreError::segment(error));
}

}  // namespace

Result<IdentityMultiset, EpochSwitchError> collect_live_identities_for_epoch(
    std::span<const std::shared_ptr<SealedSegment>> segments, uint64_t embedding) {
  IdentityMultiset identities;
  for (const std::shared_ptr<SealedSegment>& segment : segments) {
    if (!segment || segment->meta.epoch_id != std::optional<uint64_t>(embedding)) continue;
    auto alive = read_alive_region(*segment);
    if (!alive.ok()) return Err(segment_failure(alive.error()));
    auto region = read_document_versions_region(*segment);
    if (!region.ok()) return Err(segment_failure(region.error()));
    for (uint32_t row : alive.value().alive) {
      // Tested per live row, so a segment with no live rows needs no document versions.
      if (!region.value()) return Err(EpochSwitchError::missing_identity(embedding, segment->meta.id, row));
      auto version = document_version_at(region.value(), row);
      if (!version.ok()) return Err(segment_failure(version.error()));
      if (!version.value()) return Err(EpochSwitchError::missing_identity(embedding, segment->meta.id, row));
      // A new key starts at zero, and a version live in two rows counts twice.
      uint64_t& count = identities[IdentityKey{little_endian_u128(version.value()->doc_id), version.value()->revision}];
      count = saturating_add(count, 1);
    }
  }
  return identities;
}

uint64_t count_missing_identities(const IdentityMultiset& a, const IdentityMultiset& b) {
  uint64_t missing = 0;
  for (const auto& [key, count] : a) {
    const auto found = b.find(key);
    const uint64_t other = found == b.end() ? 0 : found->second;
    // Only a shortfall counts: 3 against 1 adds 2, while 1 against 3 adds nothing. Keys found only
    // in b are never visited, so callers run it both ways.
    if (count > other) missing = saturating_add(missing, count - other);
  }
  return missing;
}

}  // namespace qe
