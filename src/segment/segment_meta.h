// What the manifest records of one sealed segment.
#pragma once

#include <cstdint>
#include <optional>

#include "segment/segment_format.h"
#include "sys/segment_id.h"

namespace qe {

// The range of timestamps a segment's rows cover.
struct TimeBounds {
  enum class Kind : uint8_t { Unstamped = 0, Empty = 1, Bounded = 2 };
  Kind kind = Kind::Unstamped;
  int64_t min_ts = 0;  // Bounded only
  int64_t max_ts = 0;  // Bounded only

  static TimeBounds unstamped() { return {}; }
  static TimeBounds empty() { return {Kind::Empty, 0, 0}; }
  static TimeBounds bounded(int64_t min_ts, int64_t max_ts) {
    return {Kind::Bounded, min_ts, max_ts};
  }
  friend bool operator==(const TimeBounds&, const TimeBounds&) = default;
};

struct SegmentMeta {
  SegmentId id;
  uint32_t row_count = 0;
  QuantizationScheme scheme = QuantizationScheme::F32;
  uint32_t dims = 0;
  uint64_t file_size = 0;
  // The embedding fingerprint of the epoch the segment's vectors belong to.
  std::optional<uint64_t> epoch_id;
  TimeBounds clustering_key_range;

  friend bool operator==(const SegmentMeta&, const SegmentMeta&) = default;
};

}  // namespace qe
