// A perfect hash over a small fixed set of distinct 64-bit keys, found at
// compile time: looking a key up is one multiplication, one table read and
// one comparison, where a binary search would take several dependent steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qe {

template <size_t N, unsigned Bits>
struct PerfectKeyHash {
  static_assert(N < 255 && Bits >= 1 && Bits <= 12);
  uint64_t multiplier = 0;  // 0 when construction failed
  std::array<uint64_t, N> keys{};
  std::array<uint8_t, size_t{1} << Bits> slots{};  // index of the key + 1, or 0

  constexpr size_t slot_of(uint64_t key) const {
    return static_cast<size_t>((key * multiplier) >> (64 - Bits));
  }
  // Index of key in the list the hash was made from, or -1.
  constexpr int find(uint64_t key) const {
    const uint8_t entry = slots[slot_of(key)];
    return entry != 0 && keys[entry - 1] == key ? entry - 1 : -1;
  }
};

// Tries odd multipliers until every key lands in a slot of its own; the
// caller static_asserts that one was found.
template <unsigned Bits, size_t N>
constexpr PerfectKeyHash<N, Bits> make_perfect_key_hash(const std::array<uint64_t, N>& keys) {
  PerfectKeyHash<N, Bits> hash;
  hash.keys = keys;
  uint64_t multiplier = 0x9E3779B97F4A7C15ull;
  for (int attempt = 0; attempt < 20000; ++attempt) {
    hash.multiplier = multiplier | 1;
    hash.slots = {};
    bool distinct = true;
    for (size_t i = 0; i < N && distinct; ++i) {
      uint8_t& entry = hash.slots[hash.slot_of(keys[i])];
      distinct = entry == 0;
      entry = static_cast<uint8_t>(i + 1);
    }
    if (distinct) return hash;
    multiplier = multiplier * 6364136223846793005ull + 1442695040888963407ull;
  }
  hash.multiplier = 0;
  return hash;
}

}  // namespace qe
