// The store's table of contents: its segments, the absorbed log position,
// the epoch registry with the published alias, and the schema.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "manifest/epoch_identity.h"
#include "segment/segment_meta.h"
#include "segment/schema.h"

namespace qe {

struct Manifest {
  // Writers store the previous generation plus one; any value decodes.
  uint64_t generation = 0;
  // Every log record up to and including this sequence is in the segments.
  uint64_t absorbed_seq = 0;
  std::optional<EpochIdentity> published_alias;
  std::vector<SegmentMeta> segments;
  std::vector<EpochRegistryEntry> epochs;
  Schema schema;  // "ts" first

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

}  // namespace qe
