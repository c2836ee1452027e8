// Character folding: case, accents, compatibility forms and apostrophe and
// hyphen look-alikes, so that text differing only in these analyzes alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qe {

// The table's replacement for a code point (possibly empty), or nothing when
// the table does not hold it. Binary search; never allocates.
[[nodiscard]] std::optional<std::string_view> fold_code_point(char32_t c);

// Apostrophe and hyphen look-alikes map to their ASCII character; every other
// code point is returned unchanged.
[[nodiscard]] inline char32_t fold_look_alike(char32_t c) {
  switch (c) {
    case 0x2018: case 0x2019: case 0x02BC: case 0xFF07:
      return U'\'';
    case 0x2010: case 0x2011: case 0xFE63: case 0xFF0D:
      return U'-';
    default:
      return c;
  }
}

// One character to one character, as the analyzer's character classes see
// it: look-alikes apply, ASCII stays as it is (capitals included), and a
// table replacement is used only when it is exactly one character.
[[nodiscard]] char32_t fold_char_single_slow(char32_t c);
[[nodiscard]] inline char32_t fold_char_single(char32_t c) {
  return c < 0x80 ? c : fold_char_single_slow(c);
}

// The text of a token: a copy when fold_text is off; otherwise look-alikes
// become ASCII, ASCII capitals become small, and other characters take their
// table replacement (which may drop or expand them).
[[nodiscard]] std::string fold_token_text(bool fold_text, std::string_view text);

// Same as fold_token_text, appended to out (lets callers reuse a buffer).
void append_folded_text(bool fold_text, std::string_view text, std::string& out);

}  // namespace qe
