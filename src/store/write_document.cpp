/*
 * Converts document ids between their bytes, 64-bit halves and one 128-bit number, and hashes
 * them.
 */
#include "store/write_document.h"

#include "sys/bytes.h"

namespace qe {

unsigned __int128 doc_id_number(const DocId& id) {
  // The cast comes before the shift because shifting a 64-bit value by 64 is undefined; halves (1,
  // 2) give 2^64 + 2.
  return (static_cast<unsigned __int128>(doc_id_high(id)) << 64) | doc_id_low(id);
}

DocId doc_id_from_halves(uint64_t high, uint64_t low) {
  DocId id{};
  store_u64(id.data(), low);
  store_u64(id.data() + 8, high);
  return id;
}

uint64_t doc_id_high(const DocId& id) { return load_u64(id.data() + 8); }
uint64_t doc_id_low(const DocId& id) { return load_u64(id.data()); }

size_t DocIdHash::operator()(const DocId& id) const noexcept {
  const uint64_t a = load_u64(id.data());
  const uint64_t b = load_u64(id.data() + 8);
  // Only one half is multiplied before the XOR, so swapping the halves generally changes the hash.
  return static_cast<size_t>((a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull);
}

}  // namespace qe
