/*
 * Folds text one code point at a time: ASCII is handled inline, look-alikes become one ASCII byte,
 * and the rest are searched for in a sorted table whose index selects a slice of one shared
 * replacement text. The single-character form uses the same lookup but falls back when the
 * replacement is not exactly one character.
 */
#include "fts/fold.h"

#include "fts/fold_table.h"
#include "fts/utf8.h"

namespace qe {

namespace {

// Index of c in the fold table, or -1. Branch-free halving over the sorted
// code points, then one comparison.
inline long find_fold_entry(char32_t c) {
  const uint32_t* base = kFoldCodePoints;
  size_t n = kFoldEntryCount;
  // Subtracting half, not halving n, keeps the odd entry in range: 5 entries shrink to 3, 2, then
  // 1.
  while (n > 1) {
    size_t half = n / 2;
    base = (base[half] <= c) ? base + half : base;
    n -= half;
  }
  return *base == c ? static_cast<long>(base - kFoldCodePoints) : -1;
}

inline std::string_view replacement(long index) {
  uint32_t from = kFoldBoundaries[index];
  uint32_t to = kFoldBoundaries[index + 1];
  return {reinterpret_cast<const char*>(kFoldText) + from, to - from};
}

}  // namespace

std::optional<std::string_view> fold_code_point(char32_t c) {
  if (c < kFoldCodePoints[0] || c > kFoldCodePoints[kFoldEntryCount - 1]) return std::nullopt;
  long index = find_fold_entry(c);
  if (index < 0) return std::nullopt;
  return replacement(index);
}

char32_t fold_char_single_slow(char32_t c) {
  char32_t d = fold_look_alike(c);
  if (d < 0x80) return d;
  auto rep = fold_code_point(d);
  if (!rep || rep->empty()) return d;
  size_t i = 0;
  char32_t first = decode_utf8_at(*rep, i);
  // A longer replacement leaves i short of the end, and the character stays unfolded.
  return i == rep->size() ? first : d;
}

void append_folded_text(bool fold_text, std::string_view text, std::string& out) {
  if (!fold_text) {
    out.append(text);
    return;
  }
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    size_t start = i;
    char32_t c = decode_utf8_at(text, i);
    char32_t d = fold_look_alike(c);
    if (d != c) {
      out.push_back(static_cast<char>(d));
      continue;
    }
    auto rep = fold_code_point(c);
    // An empty replacement still counts as found, so the character is dropped instead of copied.
    if (rep) {
      out.append(*rep);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
}

std::string fold_token_text(bool fold_text, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_folded_text(fold_text, text, out);
  return out;
}

}  // namespace qe
