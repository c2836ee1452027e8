// Stems of recently stemmed terms, so that a word repeated across the
// documents a thread analyzes is stemmed once while it stays in the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qe {

class StemCache {
 public:
  // Terms (and stems) longer than this are stemmed every time.
  static constexpr size_t kMaxTermBytes = 24;
  static constexpr size_t kMaxStemBytes = kMaxTermBytes + 2;
  static constexpr size_t kSlotCount = 1024;

  // Replaces term by stem_english's stem of it.
  void stem_in_place(std::string& term);

 private:
  // One term and its stem; a term length of 0 marks an empty slot.
  struct Slot {
    uint8_t term_bytes = 0;
    uint8_t stem_bytes = 0;
    char term[kMaxTermBytes];
    char stem[kMaxStemBytes];
  };
  static size_t slot_of(std::string_view term);

  std::unique_ptr<Slot[]> slots_;  // made on first use
};

}  // namespace qe
