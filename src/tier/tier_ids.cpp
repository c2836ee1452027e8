/*
 * Builds segment ids from two 64-bit halves and seeded XXH3 hashes.
 */
#include "tier/tier_ids.h"

#include <xxhash.h>

#include <limits>

namespace qe {

SegmentId segment_id_from_halves(uint64_t high, uint64_t low) {
  SegmentId id;
  for (int i = 0; i < 8; ++i) {
    // Index 0 takes the top byte, so high = 1 sets only byte 7.
    id.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return id;
}

uint64_t xxh3_64_seeded(std::span<const uint8_t> bytes, uint64_t seed) {
  return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

SegmentId next_generation_rewrite_id(uint64_t generation, const SegmentId& old_id, uint64_t seed) {
  // At the maximum, adding 1 would wrap to 0 and sort the new id before older ones.
  const uint64_t next = generation == std::numeric_limits<uint64_t>::max() ? generation : generation + 1;
  return segment_id_from_halves(next, xxh3_64_seeded(old_id.bytes, seed));
}

}  // namespace qe
