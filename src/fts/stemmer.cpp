#include "fts/stemmer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "fts/perfect_key_hash.h"
#include "fts/utf8.h"

namespace qe {

namespace {

// Whole-term exceptions, looked up by exact bytes before anything else.
struct Exception {
  std::string_view term;
  std::string_view stem;
};
constexpr std::array<Exception, 18> kExceptions1 = {{
    {"sky", "sky"},       {"skis", "ski"},     {"idly", "idl"},       {"ugly", "ugli"},
    {"only", "onli"},     {"news", "news"},    {"howe", "howe"},      {"bias", "bias"},
    {"skies", "sky"},     {"dying", "die"},    {"lying", "lie"},      {"tying", "tie"},
    {"early", "earli"},   {"atlas", "atlas"},  {"andes", "andes"},    {"gently", "gentl"},
    {"singly", "singl"},  {"cosmos", "cosmos"},
}};

// Words left as they are once step 1a has run.
constexpr std::array<std::string_view, 8> kExceptions2 = {
    "inning", "outing", "canning", "herring", "earring", "proceed", "exceed", "succeed"};

constexpr size_t kExceptions2Shortest = std::min_element(kExceptions2.begin(), kExceptions2.end(), [](auto a, auto b) {
                                           return a.size() < b.size();
                                         })->size();
constexpr size_t kExceptions2Longest = std::max_element(kExceptions2.begin(), kExceptions2.end(), [](auto a, auto b) {
                                          return a.size() < b.size();
                                        })->size();

// Words whose R1 starts right after this prefix.
constexpr std::array<std::string_view, 3> kR1Prefixes = {"gener", "commun", "arsen"};

// A suffix rule: the suffix, its replacement, and the condition on the
// character before it.
enum class Before : uint8_t { Any, L, ValidLi, SorT };
enum class Region : uint8_t { R1, R2 };
struct Rule {
  std::string_view suffix;
  std::string_view replacement;
  Before before = Before::Any;
  Region region = Region::R1;
};

// Tables are ordered longest suffix first, so the first match is the longest.
constexpr std::array<Rule, 24> kStep2 = {{
    {"ational", "ate"}, {"fulness", "ful"}, {"iveness", "ive"}, {"ousness", "ous"},
    {"ization", "ize"}, {"tional", "tion"}, {"biliti", "ble"},  {"lessli", "less"},
    {"entli", "ent"},   {"ation", "ate"},   {"alism", "al"},    {"aliti", "al"},
    {"ousli", "ous"},   {"iviti", "ive"},   {"fulli", "ful"},   {"enci", "ence"},
    {"anci", "ance"},   {"abli", "able"},   {"izer", "ize"},    {"ator", "ate"},
    {"alli", "al"},     {"bli", "ble"},     {"ogi", "og", Before::L},
    {"li", "", Before::ValidLi},
}};

constexpr std::array<Rule, 9> kStep3 = {{
    {"ational", "ate"}, {"tional", "tion"}, {"alize", "al"}, {"icate", "ic"},
    {"iciti", "ic"},    {"ative", "", Before::Any, Region::R2}, {"ical", "ic"},
    {"ness", ""},       {"ful", ""},
}};

constexpr Region R2 = Region::R2;
constexpr std::array<Rule, 18> kStep4 = {{
    {"ement", "", Before::Any, R2}, {"ance", "", Before::Any, R2}, {"ence", "", Before::Any, R2},
    {"able", "", Before::Any, R2},  {"ible", "", Before::Any, R2}, {"ment", "", Before::Any, R2},
    {"ant", "", Before::Any, R2},   {"ent", "", Before::Any, R2},  {"ism", "", Before::Any, R2},
    {"ate", "", Before::Any, R2},   {"iti", "", Before::Any, R2},  {"ous", "", Before::Any, R2},
    {"ive", "", Before::Any, R2},   {"ize", "", Before::Any, R2},  {"ion", "", Before::SorT, R2},
    {"al", "", Before::Any, R2},    {"er", "", Before::Any, R2},   {"ic", "", Before::Any, R2},
}};

constexpr char32_t kMarkedY = U'Y';

// a, e, i, o, u and y as bits of their distance from 'a': a test without a
// branch.
inline bool is_vowel(char32_t c) {
  constexpr uint32_t kVowels = 1u << 0 | 1u << ('e' - 'a') | 1u << ('i' - 'a') | 1u << ('o' - 'a') |
                               1u << ('u' - 'a') | 1u << ('y' - 'a');
  const uint32_t k = static_cast<uint32_t>(c) - 'a';
  return k < 26 && ((kVowels >> k) & 1) != 0;
}

// The word being stemmed: characters with room for two more, on the stack
// for ordinary words. A term of ASCII bytes only is worked on as bytes
// (Char = char): no decoding in, no encoding out; any other as code points.
template <class Char>
class Word {
 public:
  // Room for the term's characters and two more, counted in bytes: decoding
  // never yields more characters than bytes, even from bytes that break the
  // UTF-8 promise.
  explicit Word(std::string_view term) {
    if (term.size() + 2 > inline_.size() - kPad) {
      heap_ = std::make_unique<Char[]>(kPad + term.size() + 2);
      s_ = heap_.get() + kPad;
    }
    if constexpr (kBytes) std::memset(s_ - kPad, 0, kPad);
    if constexpr (kBytes) {
      std::memcpy(s_, term.data(), term.size());
      n_ = term.size();
    } else {
      for (size_t i = 0; i < term.size();) s_[n_++] = decode_utf8_at(term, i);
    }
  }

  size_t size() const { return n_; }
  Char& operator[](size_t i) { return s_[i]; }
  char32_t operator[](size_t i) const { return code(s_[i]); }
  void set(size_t i, char32_t c) { s_[i] = static_cast<Char>(c); }

  bool ends_with(std::string_view suffix) const {
    if (suffix.size() > n_) return false;
    const Char* tail = s_ + n_ - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
      if (code(tail[i]) != static_cast<unsigned char>(suffix[i])) return false;
    }
    return true;
  }
  bool starts_with(std::string_view prefix) const {
    if (prefix.size() > n_) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (code(s_[i]) != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
  }
  bool equals(std::string_view text) const { return n_ == text.size() && starts_with(text); }

  // The last (up to) eight characters one per byte, the last in the lowest
  // byte; characters from U+0080 become 0xFF, which no suffix holds.
  uint64_t packed_tail() const {
    if constexpr (kBytes) {
      // One load of the eight bytes ending at the last character (the zero
      // bytes before the first stand for missing characters); every byte
      // is ASCII, as only ASCII terms are worked on as bytes.
      uint64_t v;
      std::memcpy(&v, s_ + n_ - 8, sizeof v);
      return __builtin_bswap64(v);
    }
    uint64_t v = 0;
    const size_t count = n_ < 8 ? n_ : 8;
    for (size_t i = 0; i < count; ++i) {
      const char32_t c = code(s_[n_ - 1 - i]);
      v |= static_cast<uint64_t>(c < 0x80 ? c : 0xFF) << (8 * i);
    }
    return v;
  }

  // Replaces the last `count` characters by `replacement` (ASCII). The word
  // never grows by more than two characters over the term.
  void replace_tail(size_t count, std::string_view replacement) {
    n_ -= count;
    for (char ch : replacement) s_[n_++] = static_cast<Char>(static_cast<unsigned char>(ch));
  }
  void truncate(size_t n) { n_ = n; }
  void push_back(char32_t c) { s_[n_++] = static_cast<Char>(c); }
  void erase_front() {
    for (size_t i = 1; i < n_; ++i) s_[i - 1] = s_[i];
    --n_;
  }

  bool has_vowel_before(size_t end) const {
    for (size_t i = 0; i < end; ++i) {
      if (is_vowel(code(s_[i]))) return true;
    }
    return false;
  }

  // A short syllable ending at k: non-vowel, vowel, non-vowel other than w, x
  // and Y; or, at the very start, a vowel followed by a non-vowel.
  bool short_syllable_ends_at(size_t k) const {
    if (k >= 3) {
      char32_t c = code(s_[k - 1]);
      return !is_vowel(code(s_[k - 3])) && is_vowel(code(s_[k - 2])) && !is_vowel(c) && c != 'w' &&
             c != 'x' && c != kMarkedY;
    }
    return k == 2 && is_vowel(code(s_[0])) && !is_vowel(code(s_[1]));
  }

  void append_utf8_to(std::string& out) const {
    if constexpr (kBytes) {
      const size_t at = out.size();
      out.append(s_, n_);
      for (size_t i = at; i < out.size(); ++i) {
        if (out[i] == static_cast<char>(kMarkedY)) out[i] = 'y';
      }
    } else {
      size_t ascii = 0;
      while (ascii < n_ && s_[ascii] < 0x80) ++ascii;
      size_t at = out.size();
      out.resize(at + ascii);
      for (size_t i = 0; i < ascii; ++i) out[at + i] = static_cast<char>(s_[i] == kMarkedY ? U'y' : s_[i]);
      for (size_t i = ascii; i < n_; ++i) append_utf8(out, s_[i] == kMarkedY ? U'y' : s_[i]);
    }
  }

 private:
  static constexpr bool kBytes = std::is_same_v<Char, char>;
  // A word of bytes keeps eight zero bytes before its first character, so
  // that packed_tail reads any word's last eight with one load; no write
  // ever goes before the first character.
  static constexpr size_t kPad = kBytes ? 8 : 0;
  static char32_t code(Char c) {
    if constexpr (kBytes) {
      return static_cast<unsigned char>(c);
    } else {
      return c;
    }
  }

  std::array<Char, 48 + kPad> inline_;
  std::unique_ptr<Char[]> heap_;
  Char* s_ = inline_.data() + kPad;
  size_t n_ = 0;
};

// Start of the region after the first non-vowel that follows a vowel, at or
// after `from`; the word's length when there is none.
template <class W>
[[gnu::always_inline]] inline size_t region_after(const W& w, size_t from) {
  size_t i = from;
  while (i < w.size() && !is_vowel(w[i])) ++i;
  while (i < w.size() && is_vowel(w[i])) ++i;
  return i < w.size() ? i + 1 : w.size();
}

template <class W>
bool before_ok(const W& w, size_t suffix_start, Before before) {
  if (before == Before::Any) return true;
  if (suffix_start == 0) return false;
  const char32_t c = std::as_const(w)[suffix_start - 1];
  switch (before) {
    case Before::L:
      return c == 'l';
    case Before::SorT:
      return c == 's' || c == 't';
    case Before::ValidLi:
      switch (c) {
        case 'c': case 'd': case 'e': case 'g': case 'h': case 'k': case 'm': case 'n': case 'r':
        case 't':
          return true;
        default:
          return false;
      }
    case Before::Any:
      break;
  }
  return true;
}

// Finds the longest listed suffix; acts only when it lies in its region and
// the character before it qualifies. A suffix found outside its region ends
// the step.
// For each pair of last two letters a to z (26 x the one before the last,
// plus the last), the set of rules (bit i for rule i) whose suffix ends in
// them; walking the bits from the lowest keeps longest first. Most words
// end in a pair no rule does, and take no walk.
template <size_t N>
constexpr std::array<uint32_t, 26 * 26> last_letters_masks(const std::array<Rule, N>& rules) {
  static_assert(N <= 32);
  std::array<uint32_t, 26 * 26> masks{};
  for (size_t i = 0; i < N; ++i) {
    const std::string_view suffix = rules[i].suffix;
    masks[static_cast<size_t>(suffix[suffix.size() - 2] - 'a') * 26 + static_cast<size_t>(suffix.back() - 'a')] |=
        uint32_t{1} << i;
  }
  return masks;
}
constexpr auto kStep2Masks = last_letters_masks(kStep2);
constexpr auto kStep3Masks = last_letters_masks(kStep3);
constexpr auto kStep4Masks = last_letters_masks(kStep4);

// Each rule's suffix packed as Word::packed_tail packs a word ending in it,
// and the mask of its bytes: a word of at least the suffix's length ends in
// it exactly when its packed tail, masked, equals the packed suffix.
struct PackedSuffix {
  uint64_t bytes;
  uint64_t mask;
};
template <size_t N>
constexpr std::array<PackedSuffix, N> packed_suffixes(const std::array<Rule, N>& rules) {
  std::array<PackedSuffix, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const std::string_view suffix = rules[i].suffix;
    for (size_t k = 0; k < suffix.size(); ++k) {
      out[i].bytes |= static_cast<uint64_t>(static_cast<unsigned char>(suffix[suffix.size() - 1 - k])) << (8 * k);
      out[i].mask |= uint64_t{0xFF} << (8 * k);
    }
  }
  return out;
}
constexpr auto kStep2Suffixes = packed_suffixes(kStep2);
constexpr auto kStep3Suffixes = packed_suffixes(kStep3);
constexpr auto kStep4Suffixes = packed_suffixes(kStep4);

// Every suffix is two to eight letters a to z (see last_letters_masks).
template <size_t N>
constexpr bool suffixes_fit_a_packed_tail(const std::array<Rule, N>& rules) {
  for (const Rule& rule : rules) {
    if (rule.suffix.size() < 2 || rule.suffix.size() > 8) return false;
    for (char c : rule.suffix)
      if (c < 'a' || c > 'z') return false;
  }
  return true;
}
static_assert(suffixes_fit_a_packed_tail(kStep2) && suffixes_fit_a_packed_tail(kStep3) &&
              suffixes_fit_a_packed_tail(kStep4));

template <class W, size_t N>
void apply_suffix_rules(W& w, const std::array<Rule, N>& rules,
                        const std::array<uint32_t, 26 * 26>& masks,
                        const std::array<PackedSuffix, N>& suffixes, size_t p1, size_t p2) {
  if (w.size() < 2) return;
  const char32_t last = std::as_const(w)[w.size() - 1];
  const char32_t before_last = std::as_const(w)[w.size() - 2];
  if (last < 'a' || last > 'z' || before_last < 'a' || before_last > 'z') return;
  const uint32_t candidates = masks[(before_last - 'a') * 26 + (last - 'a')];
  if (candidates == 0) return;
  const uint64_t tail = w.packed_tail();
  for (uint32_t mask = candidates; mask != 0; mask &= mask - 1) {
    const size_t i = static_cast<size_t>(__builtin_ctz(mask));
    const Rule& rule = rules[i];
    if (rule.suffix.size() > w.size() || (tail & suffixes[i].mask) != suffixes[i].bytes) continue;
    size_t start = w.size() - rule.suffix.size();
    if (start < (rule.region == Region::R1 ? p1 : p2)) return;
    if (before_ok(w, start, rule.before)) w.replace_tail(rule.suffix.size(), rule.replacement);
    return;
  }
}

template <class W>
void step_0(W& w) {
  if (w.size() == 0 || (w[w.size() - 1] != '\'' && w[w.size() - 1] != 's')) return;
  if (w.ends_with("'s'")) {
    w.truncate(w.size() - 3);
  } else if (w.ends_with("'s")) {
    w.truncate(w.size() - 2);
  } else if (w.ends_with("'")) {
    w.truncate(w.size() - 1);
  }
}

template <class W>
void step_1a(W& w) {
  if (w.size() == 0 || (w[w.size() - 1] != 's' && w[w.size() - 1] != 'd')) return;
  if (w.ends_with("sses")) {
    w.replace_tail(4, "ss");
  } else if (w.ends_with("ied") || w.ends_with("ies")) {
    w.replace_tail(3, w.size() > 4 ? "i" : "ie");
  } else if (w.ends_with("us") || w.ends_with("ss")) {
    // unchanged
  } else if (w.ends_with("s")) {
    if (w.size() >= 2 && w.has_vowel_before(w.size() - 2)) w.truncate(w.size() - 1);
  }
}

template <class W>
void step_1b(W& w, size_t p1) {
  size_t suffix = 0;
  bool eed = false;
  if (w.size() == 0) return;
  char32_t last = w[w.size() - 1];
  if (last != 'd' && last != 'g' && last != 'y') return;
  if (w.ends_with("eedly")) {
    suffix = 5, eed = true;
  } else if (w.ends_with("ingly")) {
    suffix = 5;
  } else if (w.ends_with("edly")) {
    suffix = 4;
  } else if (w.ends_with("eed")) {
    suffix = 3, eed = true;
  } else if (w.ends_with("ing")) {
    suffix = 3;
  } else if (w.ends_with("ed")) {
    suffix = 2;
  } else {
    return;
  }
  size_t start = w.size() - suffix;
  if (eed) {
    if (start >= p1) w.replace_tail(suffix, "ee");
    return;
  }
  if (!w.has_vowel_before(start)) return;
  w.truncate(start);
  if (w.ends_with("at") || w.ends_with("bl") || w.ends_with("iz")) {
    w.push_back('e');
    return;
  }
  if (w.size() >= 2 && w[w.size() - 1] == w[w.size() - 2]) {
    switch (w[w.size() - 1]) {
      case 'b': case 'd': case 'f': case 'g': case 'm': case 'n': case 'p': case 'r': case 't':
        w.truncate(w.size() - 1);
        return;
      default:
        break;
    }
  }
  if (w.size() == p1 && w.short_syllable_ends_at(w.size())) w.push_back('e');
}

template <class W>
void step_1c(W& w) {
  size_t n = w.size();
  if (n >= 3 && (w[n - 1] == 'y' || w[n - 1] == kMarkedY) && !is_vowel(w[n - 2])) {
    w[n - 1] = 'i';
  }
}

template <class W>
void step_5(W& w, size_t p1, size_t p2) {
  size_t n = w.size();
  if (n == 0) return;
  size_t last = n - 1;
  if (w[last] == 'e') {
    if (last >= p2 || (last >= p1 && !w.short_syllable_ends_at(last))) w.truncate(last);
  } else if (w[last] == 'l') {
    if (last >= p2 && last >= 1 && w[last - 1] == 'l') w.truncate(last);
  }
}

}  // namespace

namespace {

// Exception terms are three to six bytes: each packs with its length into
// one integer, and the lookup is a perfect hash over those integers.
constexpr uint64_t pack_term(std::string_view term) {
  uint64_t v = static_cast<uint64_t>(term.size()) << 56;
  for (size_t i = 0; i < term.size(); ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(term[i])) << (8 * i);
  }
  return v;
}

constexpr auto kExceptions1Hash = [] {
  std::array<uint64_t, kExceptions1.size()> packed{};
  for (size_t i = 0; i < kExceptions1.size(); ++i) packed[i] = pack_term(kExceptions1[i].term);
  return make_perfect_key_hash<6>(packed);
}();
static_assert(kExceptions1Hash.multiplier != 0);

const Exception* find_exception1(std::string_view term) {
  if (term.size() < 3 || term.size() > 6) return nullptr;
  const int index = kExceptions1Hash.find(pack_term(term));
  return index < 0 ? nullptr : &kExceptions1[static_cast<size_t>(index)];
}

// The prelude's marking of y as the consonant Y, done on a bit per
// character: for a word of at most 64 characters in which no two y stand
// side by side (marking one y then cannot change whether the next counts as
// after a vowel), marks every y that starts the word or follows a vowel and
// returns the word's vowels after marking (bit i for character i). Other
// words are left unmarked, and none is returned.
template <class W>
std::optional<uint64_t> mark_y_by_bits(W& w) {
  const size_t n = w.size();
  if (n > 64) return std::nullopt;
  const W& read = w;
  uint64_t vowels = 0, ys = 0;
  for (size_t i = 0; i < n; ++i) {
    const char32_t c = read[i];
    vowels |= uint64_t{is_vowel(c)} << i;
    ys |= uint64_t{c == 'y'} << i;
  }
  if (ys == 0) return vowels;
  if ((ys & (ys << 1)) != 0) return std::nullopt;
  const uint64_t marked = ys & ((vowels << 1) | 1);
  for (uint64_t m = marked; m != 0; m &= m - 1) w.set(static_cast<size_t>(__builtin_ctzll(m)), kMarkedY);
  return vowels & ~marked;
}

// region_after on the bits of a word's vowels (n <= 64 characters).
inline size_t region_after_bits(uint64_t vowels, size_t n, size_t from) {
  if (from >= n) return n;
  const uint64_t ahead = vowels >> from;
  if (ahead == 0) return n;
  const size_t vowel = from + static_cast<size_t>(__builtin_ctzll(ahead));
  const uint64_t in_word = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  const uint64_t consonants = (~vowels & in_word) >> vowel;
  if (consonants == 0) return n;
  return vowel + static_cast<size_t>(__builtin_ctzll(consonants)) + 1;
}

// Steps 3 to 11 on a word of three or more characters.
template <class W>
void stem_word(W& w) {
  // Prelude: drop one leading apostrophe; mark a leading y and every y after
  // a vowel as the consonant Y.
  if (w.size() > 0 && w[0] == '\'') w.erase_front();
  const std::optional<uint64_t> vowels = mark_y_by_bits(w);
  if (!vowels) {
    if (w.size() > 0 && w[0] == 'y') w.set(0, kMarkedY);
    for (size_t i = 1; i < w.size(); ++i) {
      if (w[i] == 'y' && is_vowel(w[i - 1])) w.set(i, kMarkedY);
    }
  }

  size_t p1 = w.size();
  bool prefixed = false;
  for (std::string_view prefix : kR1Prefixes) {
    if (w.starts_with(prefix)) {
      p1 = prefix.size();
      prefixed = true;
      break;
    }
  }
  size_t p2;
  if (vowels) {
    if (!prefixed) p1 = region_after_bits(*vowels, w.size(), 0);
    p2 = region_after_bits(*vowels, w.size(), p1);
  } else {
    if (!prefixed) p1 = region_after(w, 0);
    p2 = region_after(w, p1);
  }

  step_0(w);
  step_1a(w);
  bool finished = false;
  if (w.size() >= kExceptions2Shortest && w.size() <= kExceptions2Longest) {
    for (std::string_view word : kExceptions2) {
      if (w.equals(word)) {
        finished = true;
        break;
      }
    }
  }
  if (!finished) {
    step_1b(w, p1);
    step_1c(w);
    apply_suffix_rules(w, kStep2, kStep2Masks, kStep2Suffixes, p1, p2);
    apply_suffix_rules(w, kStep3, kStep3Masks, kStep3Suffixes, p1, p2);
    apply_suffix_rules(w, kStep4, kStep4Masks, kStep4Suffixes, p1, p2);
    step_5(w, p1, p2);
  }
}

// Fewer than three characters: only terms of under twelve bytes need counting.
bool shorter_than_three_chars(std::string_view term) {
  return term.size() < 3 || (term.size() < 12 && utf8_char_count(term) < 3);
}

// Every byte is looked at (no exit on the first high one): a loop without a
// data-dependent branch, which the compiler runs a vector at a time.
bool is_ascii(std::string_view term) {
  unsigned char any = 0;
  for (char c : term) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

template <class Char>
void stem_as(std::string_view term, std::string& out) {
  Word<Char> w(term);
  stem_word(w);
  out.clear();
  w.append_utf8_to(out);
}

// Replaces `out` by the stem of `term`, or returns false, leaving `out`
// alone, for a term of fewer than three characters (its own stem). `term`
// may view `out` itself (the word holds a copy before `out` changes). An
// ASCII term's characters are its bytes, so only other terms are counted.
bool stem_into(std::string_view term, std::string& out) {
  if (is_ascii(term)) {
    if (term.size() < 3) return false;
    stem_as<char>(term, out);
  } else {
    if (shorter_than_three_chars(term)) return false;
    stem_as<char32_t>(term, out);
  }
  return true;
}

}  // namespace

void stem_english_into(std::string_view term, std::string& out) {
  out.clear();
  if (const Exception* e = find_exception1(term)) {
    out.assign(e->stem);
    return;
  }
  if (!stem_into(term, out)) out.assign(term);
}

void stem_english_in_place(std::string& term) {
  if (const Exception* e = find_exception1(term)) {
    term.assign(e->stem);
    return;
  }
  stem_into(term, term);
}

std::string stem_english(std::string_view term) {
  std::string out;
  stem_english_into(term, out);
  return out;
}

}  // namespace qe
