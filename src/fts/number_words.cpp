/*
 * Turns numbers into run-together English words and runs of number words back into numbers, both
 * limited to values below kNumberWordLimit. One constant table serves both directions: spelling
 * picks words from it by position, while lookup finds a term through a compile-time hash of packed
 * keys. The group and value that lookup gives are what run evaluation works on. Nothing here keeps
 * mutable state.
 */
#include "fts/number_words.h"

#include <algorithm>
#include <array>

#include "fts/perfect_key_hash.h"

namespace qe {

namespace {

using G = NumberWordGroup;

// Order matters: entries 0 to 19 sit at their own value, tens follow at 20 to 27 and scales at 28
// to 31, and the spelling helpers index by those positions.
constexpr std::array<NumberWord, kNumberWordCount> kNumberWords = {{
    {"zero", 0, G::Unit},        {"one", 1, G::Unit},         {"two", 2, G::Unit},
    {"three", 3, G::Unit},       {"four", 4, G::Unit},        {"five", 5, G::Unit},
    {"six", 6, G::Unit},         {"seven", 7, G::Unit},       {"eight", 8, G::Unit},
    {"nine", 9, G::Unit},        {"ten", 10, G::Unit},        {"eleven", 11, G::Unit},
    {"twelve", 12, G::Unit},     {"thirteen", 13, G::Unit},   {"fourteen", 14, G::Unit},
    {"fifteen", 15, G::Unit},    {"sixteen", 16, G::Unit},    {"seventeen", 17, G::Unit},
    {"eighteen", 18, G::Unit},   {"nineteen", 19, G::Unit},   {"twenty", 20, G::Tens},
    {"thirty", 30, G::Tens},     {"forty", 40, G::Tens},      {"fifty", 50, G::Tens},
    {"sixty", 60, G::Tens},      {"seventy", 70, G::Tens},    {"eighty", 80, G::Tens},
    {"ninety", 90, G::Tens},     {"hundred", 100, G::Scale},  {"thousand", 1000, G::Scale},
    {"million", 1000000, G::Scale}, {"billion", 1000000000, G::Scale},
}};

constexpr uint64_t kHundred = 100, kThousand = 1000, kMillion = 1000000, kBillion = 1000000000;

// Takes 0 to 19 or a multiple of ten up to 90; for 40 the index is 18 + 4 = 22, "forty".
std::string_view unit_or_tens_word(uint64_t n) {
  return n < 20 ? kNumberWords[n].word : kNumberWords[18 + n / 10].word;
}

std::string_view scale_word(uint64_t scale) {
  switch (scale) {
    case kHundred: return kNumberWords[28].word;
    case kThousand: return kNumberWords[29].word;
    case kMillion: return kNumberWords[30].word;
    default: return kNumberWords[31].word;
  }
}

uint64_t scale_of(uint64_t n) {
  return n >= kBillion ? kBillion : n >= kMillion ? kMillion : n >= kThousand ? kThousand : kHundred;
}

// Both the length and the text follow this one recursion (depth is bounded:
// each level divides by at least 100).
template <class Sink>
void spell(uint64_t n, Sink&& sink) {
  if (n <= 19) {
    sink(unit_or_tens_word(n));
  } else if (n <= 99) {
    sink(unit_or_tens_word(n - n % 10));
    if (n % 10 != 0) sink(unit_or_tens_word(n % 10));
  } else {
    // For 2105 the scale is 1000: 2 is spelled, then "thousand", then the remainder 105 as "one",
    // "hundred", "five". A zero remainder is skipped, so "zero" appears only for the value 0
    // itself.
    uint64_t d = scale_of(n);
    spell(n / d, sink);
    sink(scale_word(d));
    if (n % d != 0) spell(n % d, sink);
  }
}

}  // namespace

std::span<const NumberWord> number_words() { return kNumberWords; }

namespace {

// The first seven bytes of a word with its length in the top byte: unique
// over the table and "and", so a packed match needs one full comparison.
constexpr uint64_t pack_word(std::string_view w) {
  uint64_t v = static_cast<uint64_t>(w.size()) << 56;
  for (size_t i = 0; i < w.size() && i < 7; ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(w[i])) << (8 * i);
  }
  return v;
}

// Kept out of the table so that number_words() lists only numbers; the hash gives it the index
// just past them.
constexpr NumberWord kAnd = {"and", 0, G::Connector};

// The table's words and "and", in that order, by their packed keys.
constexpr NumberWord word_or_and(size_t i) { return i < kNumberWordCount ? kNumberWords[i] : kAnd; }
constexpr auto kNumberWordHash = [] {
  std::array<uint64_t, kNumberWordCount + 1> packed{};
  for (size_t i = 0; i <= kNumberWordCount; ++i) packed[i] = pack_word(word_or_and(i).word);
  return make_perfect_key_hash<7>(packed);
}();
// A zero multiplier means the search found no collision-free one, so a table change that defeats
// it stops the build.
static_assert(kNumberWordHash.multiplier != 0);

}  // namespace

std::optional<NumberWord> lookup_number_word(std::string_view term) {
  // The shortest entries have three letters and the longest, "seventeen", has nine.
  if (term.size() < 3 || term.size() > 9) return std::nullopt;
  const int index = kNumberWordHash.find(pack_word(term));
  if (index < 0) return std::nullopt;
  const NumberWord word = word_or_and(static_cast<size_t>(index));
  // The key covers only seven letters and the length, so "thousant" would match "thousand" without
  // this comparison.
  if (word.word != term) return std::nullopt;
  return word;
}

std::optional<size_t> spell_number_length(uint64_t value) {
  if (value >= kNumberWordLimit) return std::nullopt;
  size_t length = 0;
  spell(value, [&](std::string_view w) { length += w.size(); });  // < 200 bytes, cannot overflow
  return length;
}

bool spell_number(uint64_t value, std::string& out) {
  // Measuring first rejects a value out of range before out changes, and lets one reservation
  // cover all the appends.
  auto length = spell_number_length(value);
  if (!length) return false;
  out.reserve(out.size() + *length);
  spell(value, [&](std::string_view w) { out.append(w); });
  return true;
}

std::optional<uint64_t> evaluate_number_run(std::span<const NumberRunEntry> run) {
  if (run.empty()) return std::nullopt;
  if (run.front().group == G::Connector || run.back().group == G::Connector) return std::nullopt;
  // total collects the parts closed by a thousand or more; group is the part still being built.
  // "two hundred five thousand six" takes group through 2, 200 and 205, moves 205000 to total, and
  // ends with 6 in group: 205006.
  uint64_t total = 0, group = 0;
  bool seen = false;
  for (const NumberRunEntry& e : run) {
    switch (e.group) {
      case G::Unit:
      case G::Tens:
        if (__builtin_add_overflow(group, e.value, &group)) return std::nullopt;
        seen = true;
        break;
      case G::Scale: {
        if (!seen && e.value >= kThousand) return std::nullopt;
        // Lets a bare "hundred" count as 100.
        if (group == 0) group = 1;
        if (e.value == kHundred) {
          if (__builtin_mul_overflow(group, kHundred, &group)) return std::nullopt;
        } else {
          uint64_t add;
          if (__builtin_mul_overflow(group, e.value, &add)) return std::nullopt;
          if (__builtin_add_overflow(total, add, &total)) return std::nullopt;
          group = 0;
        }
        seen = true;
        break;
      }
      case G::Connector:
        break;
    }
  }
  uint64_t value;
  if (__builtin_add_overflow(total, group, &value) || value >= kNumberWordLimit) return std::nullopt;
  return value;
}

}  // namespace qe
