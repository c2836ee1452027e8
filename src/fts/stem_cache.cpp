/*
 * A term hashes to a single slot: a hit copies the stem out, a miss runs the stemmer and
 * overwrites whichever term held that slot.
 */
#include "fts/stem_cache.h"

#include <cstring>

#include "fts/stemmer.h"

namespace qe {

size_t StemCache::slot_of(std::string_view term) {
  // The term's bytes in three words (zero padded), mixed by multiplication.
  uint64_t w[3] = {0, 0, 0};
  std::memcpy(w, term.data(), term.size());
  uint64_t h = (w[0] * 0x9E3779B97F4A7C15ull) ^ (w[1] * 0xC2B2AE3D27D4EB4Full) ^
               (w[2] * 0x165667B19E3779F9ull) ^ term.size();
  h *= 0xD6E8FEB86659FD93ull;
  // The shift leaves the top 10 bits, 0 to 1023, so slots past 1024 would never be used.
  return static_cast<size_t>(h >> 54) & (kSlotCount - 1);
}

void StemCache::stem_in_place(std::string& term) {
  // An empty term would match an empty slot, whose length is 0; a longer one would overrun
  // slot_of's 24 bytes.
  if (term.empty() || term.size() > kMaxTermBytes) {
    stem_english_in_place(term);
    return;
  }
  if (!slots_) slots_ = std::make_unique<Slot[]>(kSlotCount);
  Slot& slot = slots_[slot_of(term)];
  if (slot.term_bytes == term.size() && std::memcmp(slot.term, term.data(), term.size()) == 0) {
    term.assign(slot.stem, slot.stem_bytes);
    return;
  }
  const size_t term_bytes = term.size();
  // The stemmer overwrites term, so the slot's key is saved first.
  char original[kMaxTermBytes];
  std::memcpy(original, term.data(), term_bytes);
  stem_english_in_place(term);
  if (term.size() > kMaxStemBytes) {
    slot.term_bytes = 0;
    return;
  }
  slot.term_bytes = static_cast<uint8_t>(term_bytes);
  std::memcpy(slot.term, original, term_bytes);
  slot.stem_bytes = static_cast<uint8_t>(term.size());
  std::memcpy(slot.stem, term.data(), term.size());
}

}  // namespace qe
