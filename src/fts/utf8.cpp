#include "fts/utf8.h"

#include <cstring>

namespace qe {

size_t utf8_char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char b : text) n += (b & 0xC0) != 0x80;
  return n;
}

size_t utf8_valid_up_to(const uint8_t* data, size_t len) {
  size_t i = 0;
  while (i < len) {
    // ASCII runs dominate real text: check eight bytes at a time.
    if (i + 8 <= len) {
      uint64_t w;
      std::memcpy(&w, data + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    uint8_t b0 = data[i];
    if (b0 < 0x80) {
      i += 1;
      continue;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;       // overlong
      else if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;       // overlong
      else if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    if (i + 1 >= len || data[i + 1] < lo || data[i + 1] > hi) return i;
    for (size_t k = 2; k <= need; ++k) {
      if (i + k >= len || (data[i + k] & 0xC0) != 0x80) return i;
    }
    i += need + 1;
  }
  return len;
}

}  // namespace qe
