// HashedIndex: positions of entries kept elsewhere (a list, a buffer),
// found by the entries' hashes. Open addressing over a power-of-two table
// kept at most half full; the caller supplies the hash (well mixed in its
// low bits) and says which stored position holds an entry equal to the one
// sought, so the table holds no keys of its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace qe {

class HashedIndex {
 public:
  // Empties the table, with room for `entries` positions before it grows.
  void reset(uint64_t entries) {
    uint64_t capacity = kMinSlots;
    while (capacity < 2 * entries) capacity <<= 1;
    if (slots_.size() == capacity) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
    } else {
      slots_.assign(capacity, Slot{});
    }
    mask_ = capacity - 1;
    used_ = 0;
  }

  // The stored position `same(position)` accepts, or none.
  template <class Same>
  std::optional<uint64_t> find(uint64_t hash, Same same) const {
    if (slots_.empty()) return std::nullopt;
    for (uint64_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Slot& s = slots_[at];
      if (s.position_plus_one == 0) return std::nullopt;
      if (s.hash == hash && same(s.position_plus_one - 1)) return s.position_plus_one - 1;
    }
  }

  // Stores `position` unless a stored position `same` accepts is there
  // already; false then.
  template <class Same>
  bool insert(uint64_t hash, uint64_t position, Same same) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    for (uint64_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& s = slots_[at];
      if (s.position_plus_one == 0) {
        s = Slot{hash, position + 1};
        ++used_;
        return true;
      }
      if (s.hash == hash && same(s.position_plus_one - 1)) return false;
    }
  }

 private:
  static constexpr uint64_t kMinSlots = 16;
  struct Slot {
    uint64_t hash = 0;
    uint64_t position_plus_one = 0;  // 0: free
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? kMinSlots : 2 * old.size(), Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.position_plus_one == 0) continue;
      uint64_t at = s.hash & mask_;
      while (slots_[at].position_plus_one != 0) at = (at + 1) & mask_;
      slots_[at] = s;
    }
  }

  std::vector<Slot> slots_;
  uint64_t mask_ = 0;
  uint64_t used_ = 0;
};

}  // namespace qe
