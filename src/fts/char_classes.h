// The analyzer's character classes. Callers pass the character after
// fold_char_single unless they need the unfolded one.
#pragma once

#include <array>
#include <cstdint>

namespace qe {

// Non-ASCII property lookups by binary search over static range tables.
[[nodiscard]] bool has_alphabetic_property(char32_t c);
[[nodiscard]] bool has_lowercase_property(char32_t c);
[[nodiscard]] bool has_uppercase_property(char32_t c);
[[nodiscard]] bool in_numeric_category(char32_t c);  // Nd, Nl or No

// Hiragana, katakana, CJK ideographs, Hangul syllables and CJK compatibility
// ideographs: cut into unigrams and bigrams instead of words.
[[nodiscard]] inline bool is_ideographic_char(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

// # & ' + - . @ _ : kept inside a word when a word character follows.
[[nodiscard]] constexpr bool is_joiner_char(char32_t c) {
  switch (c) {
    case '#': case '&': case '\'': case '+': case '-': case '.': case '@': case '_':
      return true;
    default:
      return false;
  }
}

[[nodiscard]] inline bool is_ascii_letter(char32_t c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
[[nodiscard]] inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// An ASCII digit, or from U+00B2 on a character of category Nd, Nl or No.
[[nodiscard]] inline bool is_numeric_char(char32_t c) {
  if (c < 0x80) return is_ascii_digit(c);
  return c >= 0xB2 && in_numeric_category(c);
}

// An ASCII letter, or from U+00AA on a character with the Alphabetic property.
[[nodiscard]] inline bool is_alphabetic_char(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  return c >= 0xAA && has_alphabetic_property(c);
}

[[nodiscard]] inline bool is_lower_case_char(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return has_lowercase_property(c);
}

[[nodiscard]] inline bool is_upper_case_char(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return has_uppercase_property(c);
}

// The classes of the 128 ASCII characters as bits, for the analyzer's
// byte-at-a-time paths.
enum AsciiClass : uint8_t {
  kAsciiWord = 1,    // letter or digit
  kAsciiJoiner = 2,  // # & ' + - . @ _
  kAsciiLower = 4,
  kAsciiUpper = 8,
  kAsciiDigit = 16,
};
inline constexpr auto kAsciiClasses = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    if (c >= 'a' && c <= 'z') t[c] = kAsciiWord | kAsciiLower;
    if (c >= 'A' && c <= 'Z') t[c] = kAsciiWord | kAsciiUpper;
    if (c >= '0' && c <= '9') t[c] = kAsciiWord | kAsciiDigit;
    if (is_joiner_char(static_cast<char32_t>(c))) t[c] = kAsciiJoiner;
  }
  return t;
}();

// ASCII letters and digits; from U+00AA alphabetic and from U+00B2 numeric
// characters; never an ideographic character.
[[nodiscard]] inline bool is_word_char(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c);
  if (is_ideographic_char(c)) return false;
  return is_alphabetic_char(c) || is_numeric_char(c);
}

}  // namespace qe
