/*
 * Wraps xxHash's XXH3 for one-shot and incremental hashing. A stream owns one heap-allocated state
 * from constructor to destructor, and update calls must follow the order of the data.
 */
#include "sys/checksum.h"

#include <xxhash.h>

#include <new>

namespace qe {

uint64_t xxh3_64(const void* data, size_t len) { return XXH3_64bits(data, len); }
uint64_t xxh3_64_with_seed(const void* data, size_t len, uint64_t seed) {
  return XXH3_64bits_withSeed(data, len, seed);
}

unsigned __int128 xxh3_128(const void* data, size_t len) {
  const XXH128_hash_t hash = XXH3_128bits(data, len);
  return (static_cast<unsigned __int128>(hash.high64) << 64) | hash.low64;
}

Xxh3Stream::Xxh3Stream() : state_(XXH3_createState()) {
  if (state_ == nullptr) throw std::bad_alloc();  // caught at the C boundary
  // A newly created state is not ready for hashing until it has been reset.
  XXH3_64bits_reset(static_cast<XXH3_state_t*>(state_));
}
Xxh3Stream::~Xxh3Stream() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }
void Xxh3Stream::update(const void* data, size_t len) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state_), data, len);
}
// Digesting leaves the state unchanged, so further updates may follow.
uint64_t Xxh3Stream::digest() const { return XXH3_64bits_digest(static_cast<XXH3_state_t*>(state_)); }

}  // namespace qe
