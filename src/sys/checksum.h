// XXH3-64 with seed 0 and the default secret: the one checksum and
// fingerprint function of every store format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qe {

uint64_t xxh3_64(const void* data, size_t len);
inline uint64_t xxh3_64(std::span<const uint8_t> bytes) { return xxh3_64(bytes.data(), bytes.size()); }
// The same function with another seed (derived names, never checksums).
uint64_t xxh3_64_with_seed(const void* data, size_t len, uint64_t seed);

// XXH3-128 with seed 0 and the default secret, as one 128-bit value (the
// hash's high 64 bits in the value's high half).
unsigned __int128 xxh3_128(const void* data, size_t len);

// Incremental form for data that is not contiguous (same result as hashing
// the concatenation).
class Xxh3Stream {
 public:
  Xxh3Stream();
  ~Xxh3Stream();
  Xxh3Stream(const Xxh3Stream&) = delete;
  Xxh3Stream& operator=(const Xxh3Stream&) = delete;
  void update(const void* data, size_t len);
  void update(std::span<const uint8_t> bytes) { update(bytes.data(), bytes.size()); }
  uint64_t digest() const;

 private:
  void* state_;
};

}  // namespace qe
