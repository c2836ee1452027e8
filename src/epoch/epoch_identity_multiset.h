// The document versions an embedding epoch holds, counted: what an alias
// switch compares between the published epoch and its target.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "epoch/epoch_switch_error.h"
#include "segment/document_versions_region.h"
#include "segment/segment_reader.h"
#include "sys/result.h"

namespace qe {

// (document id read as a little-endian 128-bit number, revision).
struct IdentityKey {
  unsigned __int128 doc_id = 0;
  uint64_t revision = 0;
  friend auto operator<=>(const IdentityKey&, const IdentityKey&) = default;
};

// Counts saturate at the u64 maximum.
using IdentityMultiset = std::map<IdentityKey, uint64_t>;

// Every live row of the segments tagged with `embedding` adds its document
// version. A segment without document versions is MissingIdentity (its first
// live row); a region that fails its checks is the store error Segment.
[[nodiscard]] Result<IdentityMultiset, EpochSwitchError> collect_live_identities_for_epoch(
    std::span<const std::shared_ptr<SealedSegment>> segments, uint64_t embedding);

// Σ over a's keys of max(0, a's count − b's count), saturating.
[[nodiscard]] uint64_t count_missing_identities(const IdentityMultiset& a, const IdentityMultiset& b);

}  // namespace qe
