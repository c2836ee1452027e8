// Small UTF-8 helpers for the analyzer. Decoding expects valid input (text is
// validated where it enters the system, with utf8_valid_up_to) but stays
// inside its buffer whatever it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/utf8_check.h"

namespace qe {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character starting at text[i] of valid UTF-8 and advances i
// past it. Never reads outside text: a sequence cut short by the end of text
// (possible only when the valid-UTF-8 promise is broken) gives U+FFFD and
// advances one byte.
inline char32_t decode_utf8_at(std::string_view text, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  const size_t need = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (text.size() - i < need) {
    i += 1;
    return kReplacementChar;
  }
  if (b0 < 0xE0) {
    i += 2;
    return (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b0 < 0xF0) {
    i += 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  i += 4;
  return (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

// Number of characters in valid UTF-8 (bytes that are not continuation bytes).
size_t utf8_char_count(std::string_view text);

}  // namespace qe
