// Segment ids that maintenance derives, and the big-endian order ids compare in.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "sys/segment_id.h"

namespace qe {

// Bytes 0..7 hold `high`, bytes 8..15 `low`, each most significant byte first.
[[nodiscard]] SegmentId segment_id_from_halves(uint64_t high, uint64_t low);

// Ids compare as 128-bit big-endian numbers, which is byte order.
[[nodiscard]] inline bool segment_id_less(const SegmentId& a, const SegmentId& b) {
  return std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) < 0;
}

// XXH3-64 of `bytes` with `seed` (the default secret).
[[nodiscard]] uint64_t xxh3_64_seeded(std::span<const uint8_t> bytes, uint64_t seed);

// The id of a rewrite of `old_id` published at generation `generation` + 1
// (saturating): that generation, then XXH3-64 of the old id with `seed`.
[[nodiscard]] SegmentId next_generation_rewrite_id(uint64_t generation, const SegmentId& old_id, uint64_t seed);

}  // namespace qe
