/*
 * Counts UTF-8 characters without decoding: C3 A9 counts as one.
 */
#include "fts/utf8.h"

#include <cstring>

namespace qe {

size_t utf8_char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char b : text) n += (b & 0xC0) != 0x80;
  return n;
}

}  // namespace qe
