// SplitMix64: the small, fully specified generator behind the reproducible
// stochastic rounding of query codes. The same seed always yields the same
// sequence of draws on every platform.
#pragma once

#include <cstdint>

namespace qe {

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}

  // Advances the state by the golden-ratio increment and returns the mixed
  // value of the new state.
  uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

}  // namespace qe
