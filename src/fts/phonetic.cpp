/*
 * Reduces a text to its letters and turns them into a short sound code, working from left to
 * right. encode_phonetic builds an upper-case string of A to Z, settles the special openings, then
 * calls code_letter at one position after another until the letters run out or the code is full.
 * code_letter looks at neighbouring letters through Letters, adds what it hears to the CodeBuilder
 * and returns how many letters it used up. That count is at least one, so the loop ends.
 */
#include "fts/phonetic.h"


namespace qe {

namespace {

bool is_vowel(char c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U' || c == 'Y'; }
bool is_front_vowel(char c) { return c == 'E' || c == 'I' || c == 'Y'; }

// The letters of the text, upper-cased, and a safe way to look around.
class Letters {
 public:
  explicit Letters(std::string w) : w_(std::move(w)) {}
  size_t size() const { return w_.size(); }
  // Past the end this gives a NUL, which equals no letter, so code_letter can look ahead without
  // checking the length.
  char at(size_t i) const { return i < w_.size() ? w_[i] : '\0'; }
  bool starts_with(std::string_view s) const { return std::string_view(w_).starts_with(s); }
  // The letters from i on begin with s.
  bool has_at(size_t i, std::string_view s) const {
    // substr throws when i is past the end, so i is tested first; i equal to the size leaves an
    // empty view.
    return i <= w_.size() && std::string_view(w_).substr(i).starts_with(s);
  }

 private:
  std::string w_;
};

class CodeBuilder {
 public:
  void add(char c) {
    if (code_.size() < kPhoneticCodeMaxLength) code_.push_back(c);
  }
  size_t size() const { return code_.size(); }
  bool full() const { return code_.size() >= kPhoneticCodeMaxLength; }
  std::string take() { return std::move(code_); }

 private:
  std::string code_;
};

// Codes the letter at i and returns how far to advance.
size_t code_letter(const Letters& w, size_t i, CodeBuilder& code) {
  const char c = w.at(i);
  const char next = w.at(i + 1);
  // A doubled letter (or the listed pair) is read once.
  auto once_if = [&](bool pair, char out) -> size_t {
    code.add(out);
    return pair ? 2 : 1;
  };
  switch (c) {
    case 'A': case 'E': case 'I': case 'O': case 'U': case 'Y':
      if (i == 0) code.add('A');
      return 1;
    case 'B':
      return once_if(next == 'B', 'P');
    case 'C':
      // Must come before the front vowel rule, which would read the CI of CIA as S.
      if (w.has_at(i, "CIA")) {
        code.add('X');
        return 3;
      }
      if (next == 'H') {
        if (w.at(i + 2) == 'R') {
          code.add('K');
        } else if (i > 0) {
          code.add('X');
        } else {
          code.add(w.starts_with("CHA") && w.size() >= 3 ? 'K' : 'X');
        }
        return 2;
      }
      if (next == 'K') {
        code.add('K');
        return 2;
      }
      // The vowel is used up along with the C. Nothing is lost, since a vowel after the first
      // letter adds no code.
      if (is_front_vowel(next)) {
        code.add('S');
        return 2;
      }
      return once_if(next == 'C', 'K');
    case 'D':
      if (next == 'G') {
        if (is_front_vowel(w.at(i + 2))) {
          code.add('J');
          return 3;
        }
        code.add('T');
        return 2;
      }
      return once_if(next == 'D' || next == 'T', 'T');
    case 'F':
      return once_if(next == 'F', 'F');
    case 'G':
      if (is_front_vowel(next)) {
        code.add('J');
        return 2;
      }
      if (next == 'H') {
        // GH is silent after a vowel and K elsewhere: GHOST gives KST, while KNIGHT gives NT.
        if (!(i > 0 && is_vowel(w.at(i - 1)))) code.add('K');
        return 2;
      }
      if (next == 'N') return 2;
      return once_if(next == 'G', 'K');
    case 'H':
      if (is_vowel(next) && (i == 0 || is_vowel(w.at(i - 1)))) code.add('H');
      return 1;
    case 'J': case 'L': case 'M': case 'N': case 'R':
      return once_if(next == c, c);
    case 'K':
      return once_if(next == 'K', 'K');
    case 'P':
      if (next == 'H') {
        code.add('F');
        return 2;
      }
      return once_if(next == 'B' || next == 'P', 'P');
    case 'Q':
      return once_if(next == 'Q', 'K');
    case 'S':
      if (w.has_at(i, "SCH")) {
        code.add('X');
        return 3;
      }
      if (next == 'H') {
        code.add('X');
        return 2;
      }
      if (w.has_at(i, "SIO") || w.has_at(i, "SIA")) {
        code.add('X');
        return 3;
      }
      return once_if(next == 'S', 'S');
    case 'T':
      if (w.has_at(i, "TIO") || w.has_at(i, "TIA")) {
        code.add('X');
        return 3;
      }
      if (next == 'H') {
        // THOMAS starts with T and gives TMS; other TH pairs give the digit 0.
        code.add(w.has_at(i + 2, "OM") || w.has_at(i + 2, "AM") ? 'T' : '0');
        return 2;
      }
      return once_if(next == 'D' || next == 'T', 'T');
    case 'V':
      return once_if(next == 'V', 'F');
    case 'W':
      if (is_vowel(next)) code.add('W');
      return 1;
    case 'X':
      code.add('K');
      if (code.size() <= 3) code.add('S');
      return next == 'X' ? 2 : 1;
    case 'Z':
      return once_if(next == 'Z', 'S');
    default:
      return 1;
  }
}

}  // namespace

Result<std::string, InterruptReason> encode_phonetic(std::string_view text, StopCountdown& countdown) {
  std::string letters;
  for (char ch : text) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
    if (ch >= 'a' && ch <= 'z') {
      letters.push_back(static_cast<char>(ch - 'a' + 'A'));
    } else if (ch >= 'A' && ch <= 'Z') {
      letters.push_back(ch);
    }
  }
  // Spaces are gone by now, so the pair rules also reach across words: "bad day" becomes BADDAY,
  // its DD is read once, and the code is PT.
  const Letters w(std::move(letters));
  const size_t n = w.size();
  CodeBuilder code;
  size_t i = 0;
  if (n >= 2 && (w.starts_with("AE") || w.starts_with("GN") || w.starts_with("KN") || w.starts_with("PN") ||
                 w.starts_with("PS") || w.starts_with("WR"))) {
    // Only the first letter is skipped. The second is then coded at index 1, where the rules for i
    // == 0 no longer apply.
    i = 1;
  } else if (w.starts_with("X")) {
    // An opening X sounds as S alone; code_letter would give it K and S.
    code.add('S');
    i = 1;
  }
  while (i < n && !code.full()) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
    i += code_letter(w, i, code);
  }
  return code.take();
}

}  // namespace qe
