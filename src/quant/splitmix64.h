// SplitMix64: the small, fully specified generator behind the reproducible
// stochastic rounding of query codes. The same seed always yields the same
// sequence of draws on every platform.
#pragma once

#include <cstdint>

namespace qe {

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}

  static constexpr uint64_t kIncrement = 0x9E3779B97F4A7C15ull;

  // Advances the state by the golden-ratio increment and returns the mixed
  // value of the new state.
  uint64_t next() {
    state_ += kIncrement;
    return mix(state_);
  }

  // The i-th draw (from 0) of a generator made with `seed`, without the i
  // draws before it: the state after i + 1 steps is seed + (i + 1) times the
  // increment.
  static uint64_t draw_at(uint64_t seed, uint64_t i) { return mix(seed + (i + 1) * kIncrement); }

  static uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

}  // namespace qe
