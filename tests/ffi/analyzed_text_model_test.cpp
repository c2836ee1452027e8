// A randomized model test of text queries whose words the analyzer splits,
// joins, spells out and drops: compound words (hyphens, dots, apostrophes,
// case and digit changes), numbers in digits and in words, stop words and
// accented capitals, in documents and in multi-word queries. Random writes,
// deletes, seals, merges, cache warming and reopens run against a store and
// against a model that analyzes every text the way the analyzer's rules say
// for this small grammar; after each step the test asks term queries,
// trailing-prefix queries (whose kept trailing token may be a compound's last
// part) and hybrid queries with the fusion-rule flags (quoted phrase,
// identifier token, rarest document frequency), some within a "ts" range, and
// compares hits, order, ties, BM25 scores, fusion weights and snippets with
// the model.
// QE_ANALYZED_SEED repeats a run (round r uses seed + r), QE_ANALYZED_ROUNDS and
// QE_ANALYZED_STEPS make it longer.
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "c_store_fixture.h"
#include "ffi_test_support.h"
#include "qe.h"

namespace qe::test {
namespace {

// ---- The analyzer, as its rules apply to this grammar ------------------------
// Texts hold ASCII and the accented e (U+00E9, U+00C9), which fold to "e".
// Every all-alphabetic word the grammar lets reach the stemmer is one the
// stemmer leaves alone or one whose stem kStems gives; the model checks it.

const char* const kWords[] = {"river", "tiger", "piano", "orbit", "lemon",
                              "lemur", "robot", "robin", "tulip", "falcon"};
const char* const kAccented[] = {"café", "Café", "CAFÉ"};  // all the term "cafe"
const char* const kStopWords[] = {"the", "of", "a"};
// Numbers in words; neighbouring number words (and an "and" between them)
// form one run with one value, which may fail.
const char* const kNumberWords[] = {"two",
                                    "three",
                                    "six",
                                    "seven",
                                    "nine",
                                    "twenty one",
                                    "one hundred and five",
                                    "two thousand three hundred",
                                    "forty two",
                                    "hundred",
                                    "thousand",
                                    "and",
                                    "seven and"};
const char* const kDigits[] = {"7", "42", "007", "123", "1000", "3"};
const char* const kLetters[] = {"e", "x"};
const char* const kSeparators[] = {" ", ", ", "  ", "; ", " - ", ". ", " ("};
const char* const kJoiners[] = {"-", "-", ".", "_"};
// Words the stemmer keeps whole (no suffix its steps remove), and the stems
// of the others the grammar lets reach it.
const char* const kStemStable[] = {"river", "tiger",  "piano", "orbit",    "lemon",      "lemur", "robot", "robin",
                                   "tulip", "falcon", "cafe",  "zebra",    "one",        "two",   "three", "five",
                                   "six",   "seven",  "nine",  "thousand", "tigerlemon", "the",   "of",    "and"};
const std::map<std::string, std::string> kStems = {
    {"twenty", "twenti"}, {"forty", "forti"}, {"hundred", "hundr"}, {"tigers", "tiger"}};

const char* const kStop[] = {"a",   "an",    "and",  "are",   "as",    "at",   "be",   "but", "by",  "for",  "if",
                             "in",  "into",  "is",   "it",    "no",    "not",  "of",   "on",  "or",  "such", "that",
                             "the", "their", "then", "there", "these", "they", "this", "to",  "was", "will", "with"};
const std::map<std::string, std::pair<int, uint64_t>> kNumberTable = {  // word: (group, value)
    {"zero", {0, 0}},      {"one", {0, 1}},         {"two", {0, 2}},           {"three", {0, 3}},
    {"four", {0, 4}},      {"five", {0, 5}},        {"six", {0, 6}},           {"seven", {0, 7}},
    {"eight", {0, 8}},     {"nine", {0, 9}},        {"ten", {0, 10}},          {"eleven", {0, 11}},
    {"twelve", {0, 12}},   {"thirteen", {0, 13}},   {"fourteen", {0, 14}},     {"fifteen", {0, 15}},
    {"sixteen", {0, 16}},  {"seventeen", {0, 17}},  {"eighteen", {0, 18}},     {"nineteen", {0, 19}},
    {"twenty", {1, 20}},   {"thirty", {1, 30}},     {"forty", {1, 40}},        {"fifty", {1, 50}},
    {"sixty", {1, 60}},    {"seventy", {1, 70}},    {"eighty", {1, 80}},       {"ninety", {1, 90}},
    {"hundred", {2, 100}}, {"thousand", {2, 1000}}, {"million", {2, 1000000}}, {"billion", {2, 1000000000}}};

std::string spell(uint64_t n) {
  static const char* const units[] = {"zero",     "one",     "two",     "three",     "four",     "five",    "six",
                                      "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
                                      "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
  static const char* const tens[] = {"",      "",      "twenty",  "thirty", "forty",
                                     "fifty", "sixty", "seventy", "eighty", "ninety"};
  if (n <= 19) return units[n];
  if (n <= 99) return std::string(tens[n / 10]) + (n % 10 ? units[n % 10] : "");
  const uint64_t scale = n >= 1000000000 ? 1000000000 : n >= 1000000 ? 1000000 : n >= 1000 ? 1000 : 100;
  const char* name = scale == 1000000000 ? "billion"
                     : scale == 1000000  ? "million"
                     : scale == 1000     ? "thousand"
                                         : "hundred";
  return spell(n / scale) + name + (n % scale ? spell(n % scale) : "");
}

// A run of number words (and "and"s) gives its value, or nothing.
std::optional<uint64_t> evaluate_run(const std::vector<std::string>& words) {
  if (words.front() == "and" || words.back() == "and") return std::nullopt;
  uint64_t total = 0, group = 0;
  bool seen = false;
  for (const std::string& w : words) {
    if (w == "and") continue;
    const auto [kind, value] = kNumberTable.at(w);
    if (kind < 2) {
      group += value;
    } else {
      if (!seen && value >= 1000) return std::nullopt;
      group = std::max<uint64_t>(group, 1);
      if (value == 100) {
        group *= 100;
      } else {
        total += group * value;
        group = 0;
      }
    }
    seen = true;
  }
  const uint64_t value = total + group;
  if (value >= 1000000000000ull) return std::nullopt;
  return value;
}

enum Class : int { kPrimary = 0, kWholeCompound = 1, kJoinedParts = 2, kNumberWord = 4 };
enum Kind : int { kWord = 0, kLiteral = 1, kSynthetic = 3 };

struct Token {
  std::string term;
  uint32_t start = 0, end = 0, position = 0;
  int kind = kWord;
};

struct Profile {
  bool stop_words = true, stemming = true, number_words = true, drop_single_letters = true;
};

// One character of the grammar: its bytes and its folded form.
struct Char {
  std::string bytes;
  char folded = 0;  // the ASCII character it folds to (case kept, as the class tests see it)
  bool accented = false;
};
std::vector<Char> characters(const std::string& text) {
  std::vector<Char> out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xC3 && i + 1 < text.size()) {
      out.push_back({text.substr(i, 2), 'e', true});  // é or É
      i += 2;
    } else {
      out.push_back({text.substr(i, 1), static_cast<char>(c), false});
      i += 1;
    }
  }
  return out;
}
bool word_char(const Char& c) { return c.accented || std::isalnum(static_cast<unsigned char>(c.folded)); }
bool joiner(const Char& c) { return !c.accented && std::string("#&'+-.@_").find(c.folded) != std::string::npos; }
bool numeric(const Char& c) { return !c.accented && std::isdigit(static_cast<unsigned char>(c.folded)); }
char lowered(const Char& c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c.folded))); }

std::vector<Token> analyze(const std::string& text, const Profile& profile) {
  struct Record {
    std::string term;
    uint32_t start, end, position;
    bool part;
    int cls, kind;
    uint64_t creation;
  };
  std::vector<Record> records;
  const auto add = [&](std::string term, uint32_t start, uint32_t end, uint32_t position, bool part, int cls,
                       int kind) {
    records.push_back({std::move(term), start, end, position, part, cls, kind, records.size()});
  };
  const std::vector<Char> chars = characters(text);
  std::vector<uint32_t> offsets;  // byte offset of each character
  uint32_t offset = 0;
  for (const Char& c : chars) offsets.push_back(offset), offset += static_cast<uint32_t>(c.bytes.size());
  offsets.push_back(offset);

  // Cut words and make their records; each word advances the position by its
  // part count.
  uint32_t position = 0;
  for (size_t i = 0; i < chars.size();) {
    if (!word_char(chars[i])) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < chars.size() &&
           (word_char(chars[end]) || (joiner(chars[end]) && end + 1 < chars.size() && word_char(chars[end + 1]))))
      ++end;
    for (int extra = 0; extra < 2 && end < chars.size() && (chars[end].folded == '#' || chars[end].folded == '+') &&
                        (end + 1 == chars.size() || !word_char(chars[end + 1]));
         ++extra)
      ++end;
    std::string whole;
    bool literal = false;
    struct WordPart {
      std::string text;
      bool digit = false;
    };
    std::vector<WordPart> parts(1);
    for (size_t j = i; j < end; ++j) {
      const Char& c = chars[j];
      whole += lowered(c);
      literal = literal || numeric(c) || joiner(c);
      if (joiner(c)) {
        parts.emplace_back();
        continue;
      }
      // Lower to upper case, or numeric to not (either way), starts a part;
      // the class tests see the accented e as a small letter.
      if (j > i && !parts.back().text.empty()) {
        const Char& p = chars[j - 1];
        const bool lower_to_upper = (p.accented || std::islower(static_cast<unsigned char>(p.folded))) && !c.accented &&
                                    std::isupper(static_cast<unsigned char>(c.folded));
        if (lower_to_upper || numeric(p) != numeric(c)) parts.emplace_back();
      }
      parts.back().text += lowered(c);
      parts.back().digit = parts.back().digit || numeric(c);
    }
    parts.erase(std::remove_if(parts.begin(), parts.end(), [](const WordPart& p) { return p.text.empty(); }),
                parts.end());
    const uint32_t start = offsets[i], stop = offsets[end];
    if (parts.size() <= 1) {
      add(whole, start, stop, position, false, kPrimary, literal ? kLiteral : kWord);
      position += 1;
    } else {
      add(whole, start, stop, position, false, kWholeCompound, kLiteral);
      std::string joined;
      for (const WordPart& p : parts) joined += p.text;
      if (joined != whole) add(joined, start, stop, position, false, kJoinedParts, kSynthetic);
      // A part's span: from its first to past its last character.
      size_t j = i;
      for (size_t n = 0; n < parts.size(); ++n) {
        while (joiner(chars[j])) ++j;
        size_t k = j, taken = 0;
        while (taken < parts[n].text.size()) ++taken, ++k;
        const bool single_letter =
            parts[n].text.size() == 1 && std::isalpha(static_cast<unsigned char>(parts[n].text[0]));
        if (!(profile.drop_single_letters && single_letter)) {
          add(parts[n].text, offsets[j], offsets[k], position + static_cast<uint32_t>(n), true, kPrimary,
              parts[n].digit ? kLiteral : kWord);
        }
        j = k;
      }
      position += static_cast<uint32_t>(parts.size());
    }
    i = end;
  }

  if (profile.number_words) {
    std::map<uint32_t, size_t> indexed;  // position: the first primary record made there
    for (size_t r = 0; r < records.size(); ++r)
      if (records[r].cls == kPrimary && !indexed.count(records[r].position)) indexed[records[r].position] = r;
    const size_t before = records.size();
    for (size_t r = 0; r < before; ++r) {
      const Record x = records[r];
      if (indexed.count(x.position) && indexed[x.position] == r && !x.part && !x.term.empty() && x.term.size() <= 12 &&
          std::all_of(x.term.begin(), x.term.end(),
                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        add(spell(std::stoull(x.term)), x.start, x.end, x.position, false, kNumberWord, kSynthetic);
      }
    }
    const auto in_run = [&](uint32_t p) {
      const auto it = indexed.find(p);
      if (it == indexed.end()) return false;
      const Record& x = records[it->second];
      return !x.part && (kNumberTable.count(x.term) || x.term == "and");
    };
    for (uint32_t p = 0; p < position;) {
      uint32_t q = p;
      while (q < position && in_run(q)) ++q;
      if (q == p) {
        ++p;
        continue;
      }
      std::vector<std::string> words;
      std::string concatenated;
      uint32_t start = UINT32_MAX, end = 0;
      for (uint32_t r = p; r < q; ++r) {
        const Record x = records[indexed[r]];
        words.push_back(x.term);
        if (x.term != "and") concatenated += x.term;
        start = std::min(start, x.start);
        end = std::max(end, x.end);
      }
      if (const auto value = evaluate_run(words)) {
        add(std::to_string(*value), start, end, p, false, kNumberWord, kSynthetic);
        add(concatenated, start, end, p, false, kNumberWord, kSynthetic);
      }
      p = q;
    }
  }

  std::vector<Record> kept;
  for (Record& r : records) {
    if (r.cls == kPrimary && profile.stop_words &&
        std::find(std::begin(kStop), std::end(kStop), r.term) != std::end(kStop))
      continue;
    const bool alphabetic =
        std::all_of(r.term.begin(), r.term.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    if (r.cls == kPrimary && profile.stemming && alphabetic && kStems.count(r.term)) {
      r.term = kStems.at(r.term);
    } else if (r.cls == kPrimary && profile.stemming && alphabetic && r.term.size() >= 3) {
      // Also stable: the words the queries cut short (three letters or more).
      const bool stable = std::find(std::begin(kStemStable), std::end(kStemStable), r.term) != std::end(kStemStable) ||
                          std::any_of(std::begin(kWords), std::end(kWords),
                                      [&](const char* w) { return std::string(w).rfind(r.term, 0) == 0; });
      EXPECT_TRUE(stable) << "the grammar let an unmodelled word reach the stemmer: " << r.term;
    }
    kept.push_back(std::move(r));
  }
  std::sort(kept.begin(), kept.end(), [](const Record& a, const Record& b) {
    return std::tie(a.position, a.cls, a.term, a.start, a.creation) <
           std::tie(b.position, b.cls, b.term, b.start, b.creation);
  });
  std::vector<Token> tokens;
  for (size_t r = 0; r < kept.size(); ++r) {
    bool repeat = false;
    for (size_t s = 0; s < r && !repeat; ++s)
      repeat = kept[s].position == kept[r].position && kept[s].term == kept[r].term;
    if (!repeat) tokens.push_back({kept[r].term, kept[r].start, kept[r].end, kept[r].position, kept[r].kind});
  }
  return tokens;
}

// ---- BM25 and snippets -------------------------------------------------------

double bm25_idf(uint64_t n, uint64_t df) {
  const double big_n = static_cast<double>(n);
  const double d = std::min(static_cast<double>(df), big_n);
  return std::log(((big_n - d) + 0.5) / (d + 0.5) + 1.0);
}
double bm25_term(double idf, double avgdl, uint32_t tf, uint32_t length) {
  if (tf == 0) return 0.0;
  const double denominator = 1.2 * (0.25 + (0.75 * length) / avgdl) + tf;
  return denominator <= 0 ? 0.0 : ((2.2 * tf) * idf) / denominator;
}
bool close(double got, double want, double relative) {
  return std::fabs(got - want) <= relative * std::max(std::fabs(want), 1e-300);
}

struct ExpectedSnippet {
  uint64_t start = 0, end = 0;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // absolute
};
// The spans of the text's tokens whose term is asked for, overlapping ones
// merged; the window anchored at the span start that holds the most spans
// wholly, the earliest among equals, its end moved to a character boundary.
std::optional<ExpectedSnippet> expected_snippet(const std::string& text, const std::vector<Token>& tokens,
                                                const std::set<std::string>& terms, uint64_t width) {
  std::vector<std::pair<uint64_t, uint64_t>> raw, spans;
  for (const Token& t : tokens)
    if (terms.count(t.term)) raw.emplace_back(t.start, t.end);
  std::sort(raw.begin(), raw.end());
  raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
  for (const auto& s : raw) {
    if (!spans.empty() && s.first < spans.back().second) {
      spans.back().second = std::max(spans.back().second, s.second);
    } else {
      spans.push_back(s);
    }
  }
  if (spans.empty()) return std::nullopt;
  const uint64_t length = text.size();
  const auto continuation = [&](uint64_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  std::optional<ExpectedSnippet> best;
  for (const auto& span : spans) {
    ExpectedSnippet w;
    w.start = std::min<uint64_t>(span.first, length);
    while (w.start != 0 && w.start < length && continuation(w.start)) --w.start;
    w.end = std::min<uint64_t>(w.start + width, length);
    if (w.start + width < length)
      while (w.end < length && continuation(w.end)) ++w.end;
    for (const auto& s : spans)
      if (s.first >= w.start && s.second <= w.end) w.spans.push_back(s);
    if (!best || w.spans.size() > best->spans.size() || (w.spans.size() == best->spans.size() && w.start < best->start))
      best = w;
  }
  return best;
}

// ---- The test ------------------------------------------------------------------

using Id = uint64_t;  // the low word; every id has high word 0
enum : int { kActive = -1, kMerged = -2 };

struct Doc {
  uint64_t revision = 0;
  int64_t ts = 0;
  std::string text;
  std::vector<Token> tokens;
  uint32_t length = 0;  // one past the largest token position
  int segment = kActive;
  uint64_t row_order = 0;
};

uint32_t term_frequency(const Doc& d, const std::string& term) {
  std::set<uint32_t> positions;
  for (const Token& t : d.tokens)
    if (t.term == term) positions.insert(t.position);
  return static_cast<uint32_t>(positions.size());
}

class AnalyzedTextModelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (handle_ != 0) qe_close(handle_);
    if (!root_.empty()) std::filesystem::remove_all(root_);
    handle_ = 0;
    root_.clear();
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <size_t N>
  std::string any(const char* const (&list)[N]) {
    return list[pick(N)];
  }

  // ---- Texts ---------------------------------------------------------------
  std::string cased(std::string w) {
    const size_t roll = pick(10);
    if (roll == 0) {
      for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (roll < 3) {
      w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    }
    return w;
  }
  std::string compound_side() {
    const size_t roll = pick(10);
    if (roll < 5) return cased(any(kWords));
    if (roll < 6) return any(kStopWords);
    if (roll < 7) return any(kLetters);
    if (roll < 8) return any(kNumberWords);
    return any(kDigits);
  }
  // One element of a text.
  std::string element() {
    const size_t roll = pick(100);
    if (roll < 34) return cased(any(kWords));
    if (roll < 38) return any(kAccented);
    if (roll < 46) return any(kStopWords);
    if (roll < 54) return any(kNumberWords);
    if (roll < 62) return any(kDigits);
    if (roll < 78) return compound_side() + any(kJoiners) + compound_side();
    if (roll < 86) {
      std::string tail = any(kWords);
      tail[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(tail[0])));
      return any(kWords) + (chance(0.7) ? tail : any(kDigits));
    }
    if (roll < 92) return cased(any(kWords)) + "'s";
    return cased(any(kWords)) + "-" + any(kWords) + "-" + any(kWords);
  }
  std::string random_text(size_t most) {
    std::string text;
    for (size_t i = 1 + pick(most); i > 0; --i) {
      const std::string e = element();
      // A plain space now and then, so that number words meet in runs.
      if (!text.empty()) text += chance(0.3) ? " " : any(kSeparators);
      text += e;
    }
    return text;
  }
  // A document text with at least one analyzed token.
  std::string document_text() {
    for (;;) {
      std::string text = random_text(6);
      if (!analyze(text, profile_).empty()) return text;
    }
  }

  // ---- Store ---------------------------------------------------------------
  void open_store() {
    handle_ = open_c_store(path_, 0, QE_OK, epoch_ ? &*epoch_ : nullptr);
    ASSERT_NE(handle_, 0u);
  }
  void create_store() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-analyzed-text-model-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    path_ = root_ + "/store";
    open_store();
  }
  std::string error() { return last_error(handle_); }
  void note(const std::string& what) { history_.push_back(std::to_string(history_.size()) + ": " + what); }

  // One qe_upsert of the texts under their ids (each id once), every
  // document with the vector (1, 0).
  void write(const std::vector<std::pair<Id, std::string>>& batch) {
    static const float vector[2] = {1.0f, 0.0f};
    std::vector<qe_upsert_document> records(batch.size());
    std::string written;
    for (size_t i = 0; i < batch.size(); ++i) {
      const auto& [id, text] = batch[i];
      Doc d;
      const auto it = live_.find(id);
      d.revision = std::max(it != live_.end() ? it->second.revision : 0, revisions_[id]) + 1;
      revisions_[id] = d.revision;
      d.text = text;
      d.ts = static_cast<int64_t>(pick(100));
      d.tokens = analyze(text, profile_);
      for (const Token& t : d.tokens) d.length = std::max(d.length, t.position + 1);
      written += " " + std::to_string(id) + "@" + std::to_string(d.revision) + " \"" + text + "\"";
      if (it != live_.end() && it->second.segment != kActive) sealed_ghosts_.push_back(it->second.tokens);
      // A version of an id with a row in the active segment, live or
      // deleted, takes over that row; any other is appended.
      const auto row = active_rows_.find(id);
      d.row_order = row != active_rows_.end() ? row->second : next_row_++;
      active_rows_[id] = d.row_order;
      active_ghosts_.erase(id);
      live_[id] = d;
      qe_upsert_document& r = records[i];
      r.abi_size = sizeof r;
      r.document.abi_size = sizeof r.document;
      r.document.doc_id_low = id;
      r.document.revision = d.revision;
      r.document.timestamp = d.ts;
      r.document.vector = vector;
      r.document.vector_len = 2;
      r.document.text = text.data();
      r.document.text_len = text.size();
    }
    note("upsert" + written);
    qe_upsert_request request{};
    request.abi_size = sizeof request;
    request.documents = records.data();
    request.document_count = records.size();
    request.dimension = 2;
    qe_write_result result{};
    result.abi_size = sizeof result;
    ASSERT_EQ(qe_upsert(handle_, &request, &result), QE_OK) << error();
  }
  void step_upsert() {
    std::vector<std::pair<Id, std::string>> batch;
    std::set<Id> ids;
    for (size_t i = 1 + pick(big_ ? 60 : 4); i > 0; --i) {
      const Id id = 1 + pick(id_count_);
      if (ids.insert(id).second) batch.emplace_back(id, document_text());
    }
    write(batch);
  }
  void step_delete() {
    std::vector<uint64_t> words;
    std::string listed;
    for (size_t i = 1 + pick(2); i > 0; --i) {
      const Id id = 1 + pick(id_count_);
      words.insert(words.end(), {0, id});
      listed += " " + std::to_string(id);
      const auto it = live_.find(id);
      if (it != live_.end() && it->second.segment == kActive) active_ghosts_[id] = it->second.tokens;
      if (it != live_.end() && it->second.segment != kActive) sealed_ghosts_.push_back(it->second.tokens);
      live_.erase(id);
    }
    note("delete" + listed);
    ASSERT_EQ(delete_c_ids(handle_, words), QE_OK) << error();
  }
  // A seal writes a segment of every active row, deleted ones marked dead,
  // when there is one.
  void step_seal() {
    note("seal");
    ASSERT_EQ(seal_c_store(handle_), QE_OK) << error();
    if (active_rows_.empty()) return;
    ++sealed_count_;
    const int segment = next_segment_++;
    sealed_by_seal_.insert(segment);
    active_rows_.clear();
    for (auto& [id, tokens] : active_ghosts_) sealed_ghosts_.push_back(std::move(tokens));
    active_ghosts_.clear();
    for (auto& [id, d] : live_)
      if (d.segment == kActive) d.segment = segment;
  }
  // Merging folds all sealed segments into one of their live rows, when
  // there are two or more; a lone segment keeps its dead rows.
  void step_merge() {
    note("merge sealed");
    qe_merge_sealed_request request{16, 0, 0};
    qe_merge_sealed_result result{16, 0, 0};
    ASSERT_EQ(qe_merge_sealed(handle_, &request, &result), QE_OK) << error();
    if (sealed_count_ < 2) return;
    sealed_order_known_ = false;
    sealed_count_ = std::any_of(live_.begin(), live_.end(), [](const auto& e) { return e.second.segment != kActive; });
    sealed_ghosts_.clear();
    for (auto& [id, d] : live_)
      if (d.segment != kActive) d.segment = kMerged;
  }
  // Builds the lexical caches of the current view ahead of the next query.
  void step_warm() {
    note("warm lexical caches");
    const qe_warm_lexical_request request{sizeof(qe_warm_lexical_request), 0, 0, 0};
    ASSERT_EQ(qe_warm_lexical(handle_, &request), QE_OK) << error();
  }
  void step_reopen() {
    note("reopen");
    ASSERT_EQ(qe_close(handle_), QE_OK) << error();
    handle_ = 0;
    open_store();
  }

  // ---- Model statistics -------------------------------------------------------
  // Every document has text with a token, so every segment has a lexical
  // source: N counts the live documents, T their lengths.
  double avgdl() const {
    uint64_t total = 0;
    for (const auto& [id, d] : live_) total += d.length;
    return static_cast<double>(total) / static_cast<double>(live_.size());
  }
  uint64_t live_df(const std::string& term) const {
    uint64_t df = 0;
    for (const auto& [id, d] : live_) df += term_frequency(d, term) > 0;
    return df;
  }
  struct Clause {
    std::string term;
    double weight;
  };
  // Each clause adds its term's BM25 value times its weight; a document is a
  // hit when it holds a clause's term.
  // Rows outside the "ts" range `within` are not ranked but count for the
  // statistics like any other.
  using Range = std::optional<std::pair<int64_t, int64_t>>;
  static bool admits(const Range& within, const Doc& d) {
    return !within || (within->first <= d.ts && d.ts < within->second);
  }
  std::map<Id, double> bm25_scores(const std::vector<Clause>& clauses, const Range& within = std::nullopt) const {
    std::map<Id, double> out;
    if (live_.empty()) return out;
    std::vector<double> idf;
    for (const Clause& c : clauses) idf.push_back(bm25_idf(live_.size(), live_df(c.term)));
    const double mean = avgdl();
    for (const auto& [id, d] : live_) {
      if (!admits(within, d)) continue;
      double score = 0;
      bool matched = false;
      for (size_t j = 0; j < clauses.size(); ++j) {
        const uint32_t tf = term_frequency(d, clauses[j].term);
        matched = matched || tf > 0;
        score += bm25_term(idf[j], mean, tf, d.length) * clauses[j].weight;
      }
      if (matched) out[id] = score;
    }
    return out;
  }

  // The lexical query a text makes: every token's term at full weight, or,
  // with the trailing-prefix flag and a kept trailing token of three bytes or
  // more, the other tokens' terms and the vocabulary terms the prefix expands
  // to, each at 1000 div n thousandths (n the number of terms it expands to).
  struct LexicalQuery {
    std::vector<Clause> clauses;
  };
  LexicalQuery lexical_query(const std::string& text, bool last_as_prefix) const {
    LexicalQuery q;
    const std::vector<Token> tokens = analyze(text, profile_);
    std::optional<size_t> kept;
    if (last_as_prefix) {
      for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].end != text.size()) continue;
        if (!kept || tokens[i].position > tokens[*kept].position ||
            (tokens[i].position == tokens[*kept].position &&
             !(tokens[*kept].kind != kSynthetic && tokens[i].kind == kSynthetic))) {
          kept = i;
        }
      }
      if (kept && tokens[*kept].term.size() <= 2) kept.reset();
    }
    for (size_t i = 0; i < tokens.size(); ++i)
      if (!kept || i != *kept) q.clauses.push_back({tokens[i].term, 1.0});
    if (!kept) return q;
    const std::string prefix = tokens[*kept].term;
    // The vocabulary holds the terms of every row still in a segment: the
    // live ones, dead rows of sealed segments until a merge drops them, and
    // deleted rows of the active segment.
    std::set<std::string> vocabulary;
    for (const auto& [id, d] : live_)
      for (const Token& t : d.tokens) vocabulary.insert(t.term);
    for (const auto& [id, tokens_of_row] : active_ghosts_)
      for (const Token& t : tokens_of_row) vocabulary.insert(t.term);
    for (const auto& tokens_of_row : sealed_ghosts_)
      for (const Token& t : tokens_of_row) vocabulary.insert(t.term);
    // The terms that begin with the prefix, then those equal to its first
    // 3 .. length - 1 bytes, shortest first.
    std::vector<std::string> matches;
    for (const std::string& t : vocabulary)
      if (t.rfind(prefix, 0) == 0) matches.push_back(t);
    if (prefix.size() >= 4)
      for (size_t k = 3; k < prefix.size(); ++k)
        if (vocabulary.count(prefix.substr(0, k))) matches.push_back(prefix.substr(0, k));
    double weight = static_cast<double>(std::max<size_t>(1, 1000 / std::max<size_t>(matches.size(), 1))) / 1000.0;
    if (matches.size() > 32) {
      // The 32 with the most live documents, the byte-wise smaller among equals.
      std::vector<std::pair<uint64_t, std::string>> ranked;
      for (const std::string& t : matches) ranked.emplace_back(live_df(t), t);
      std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      ranked.resize(32);
      matches.clear();
      for (const auto& r : ranked) matches.push_back(r.second);
      weight = 0.031;
    }
    for (const std::string& t : matches) q.clauses.push_back({t, weight});
    return q;
  }

  // ---- Reads ---------------------------------------------------------------
  qe_query_request request(const std::string& text, uint64_t k) const { return text_query_request(text, k); }
  // Without a live document the statistics are refused; a trailing-prefix
  // query with nothing to expand, or a text leg over a view without indexed
  // input, ranks nothing instead.
  bool refused_for_empty_corpus(qe_status status, bool structured, const qe_query_result& result) {
    if (!live_.empty()) return false;
    if (structured && status == QE_OK) {
      EXPECT_EQ(result.hit_count, 0u);
      return true;
    }
    EXPECT_EQ(status, QE_ERR_INVALID_ARGUMENT) << error();
    EXPECT_NE(error().find("corpus statistics"), std::string::npos) << error();
    return true;
  }
  // A query text: random elements, now and then a word no document has, and
  // with the prefix flag a last word cut short (possibly a compound's tail).
  std::string query_text(bool prefix) {
    std::string text = random_text(3);
    if (chance(0.15)) text += " zebra";
    if (!prefix || chance(0.2)) return text;
    std::string cut = any(kWords);
    cut.resize(3 + pick(cut.size() - 3));
    const size_t roll = pick(4);
    if (roll == 0) return cut;
    if (roll == 1) return text + " " + any(kWords) + "-" + cut;
    return text + any(kSeparators) + cased(cut);
  }
  void snippets_as_modelled(const qe_query_result& result, const qe_query_snippets& snippets, uint64_t width,
                            const std::set<std::string>& terms, bool required) {
    ASSERT_EQ(snippets.snippet_count, result.hit_count);
    const auto* hits = static_cast<const qe_query_hit*>(result.hits);
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      const auto it = live_.find(hits[i].doc_id_low);
      if (it == live_.end()) continue;  // reported by the hit checks
      const Doc& d = it->second;
      SCOPED_TRACE("snippet of hit " + std::to_string(i) + " \"" + d.text + "\", width " + std::to_string(width));
      const qe_snippet_record& s = snippets.snippets[i];
      const std::optional<ExpectedSnippet> want = expected_snippet(d.text, d.tokens, terms, width);
      if (required) {
        EXPECT_TRUE(want.has_value()) << "the model finds no match";
      }
      ASSERT_EQ(s.present, want ? 1u : 0u);
      if (!want) continue;
      EXPECT_EQ(std::string(s.text ? s.text : "", s.text_length), d.text.substr(want->start, want->end - want->start));
      EXPECT_EQ(s.truncated_at_start, want->start != 0 ? 1u : 0u);
      EXPECT_EQ(s.truncated_at_end, want->end < d.text.size() ? 1u : 0u);
      std::vector<std::pair<uint64_t, uint64_t>> got;
      for (uint64_t r = 0; r < s.highlight_range_count; ++r)
        got.emplace_back(want->start + s.highlight_ranges[2 * r], want->start + s.highlight_ranges[2 * r + 1]);
      EXPECT_EQ(got, want->spans) << "highlights";
    }
  }

  // Lexical-only hits against the model: the best k, scores within 1e-12,
  // bit-equal scores ordered sealed before active, by seal and then row.
  void hits_as_modelled(const qe_query_result& result, const std::map<Id, double>& want, uint64_t k) {
    ASSERT_EQ(result.hit_count, std::min<uint64_t>(k, want.size()));
    const auto* hits = static_cast<const qe_query_hit*>(result.hits);
    std::set<Id> seen;
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      const qe_query_hit& h = hits[i];
      const Id id = h.doc_id_low;
      SCOPED_TRACE("hit " + std::to_string(i) + " id " + std::to_string(id));
      EXPECT_EQ(h.doc_id_high, 0u);
      EXPECT_TRUE(seen.insert(id).second) << "repeated hit";
      EXPECT_EQ(h.lexical_ranked, 1u);
      EXPECT_EQ(h.lexical_score, h.rank_score);
      const auto it = want.find(id);
      if (it == want.end()) {
        ADD_FAILURE() << "not a live document holding a query term";
        continue;
      }
      EXPECT_EQ(h.revision, live_.at(id).revision);
      EXPECT_TRUE(close(h.rank_score, it->second, 1e-12)) << h.rank_score << " vs model " << it->second;
      if (i == 0) continue;
      EXPECT_GE(hits[i - 1].rank_score, h.rank_score) << "out of rank order";
      if (hits[i - 1].rank_score != h.rank_score) continue;
      const Doc& a = live_.at(hits[i - 1].doc_id_low);
      const Doc& b = live_.at(id);
      if (a.segment == kActive) {
        EXPECT_EQ(b.segment, kActive) << "a tie puts an active row before a sealed one";
        if (b.segment == kActive) {
          EXPECT_LT(a.row_order, b.row_order) << "tied active rows out of row order";
        }
      } else if (a.segment == b.segment && a.segment != kMerged) {
        EXPECT_LT(a.row_order, b.row_order) << "tied rows of one segment out of row order";
      } else if (sealed_order_known_ && b.segment >= 0) {
        EXPECT_LT(a.segment, b.segment) << "tied sealed rows out of segment order";
      }
    }
    if (result.hit_count == 0) return;
    const double last = hits[result.hit_count - 1].rank_score;
    for (const auto& [id, score] : want)
      if (score > last * (1 + 1e-9)) {
        EXPECT_TRUE(seen.count(id)) << id << " (" << score << ") missing";
      }
  }

  // qe_query, qe_query_with_snippets, or qe_query_filtered with the range.
  qe_status run(const qe_query_request& r, const Range& within, uint64_t snippet_bytes, qe_query_result& result,
                qe_query_snippets& snippets) {
    result = qe_query_result{};
    result.abi_size = sizeof result;
    snippets = qe_query_snippets{};
    snippets.abi_size = sizeof snippets;
    if (within) {
      qe_query_options options{};
      options.abi_size = sizeof options;
      options.has_timestamp_range = 1;
      options.timestamp_start = within->first;
      options.timestamp_end = within->second;
      return qe_query_filtered(handle_, &r, &options, snippet_bytes, &result, snippet_bytes ? &snippets : nullptr);
    }
    return snippet_bytes ? qe_query_with_snippets(handle_, &r, snippet_bytes, &result, &snippets)
                         : qe_query(handle_, &r, &result);
  }
  // Now and then a narrow "ts" range: in a big store it keeps few enough rows
  // for the executor that scores only the selected rows.
  Range random_range() {
    if (!chance(0.3)) return std::nullopt;
    const int64_t start = static_cast<int64_t>(pick(100));
    const int64_t widths[] = {1, 2, 10, 50};
    return std::make_pair(start, start + widths[pick(std::size(widths))]);
  }
  static void release(qe_status status, qe_query_result& result, qe_query_snippets& snippets, uint64_t snippet_bytes) {
    if (status != QE_OK) return;
    EXPECT_EQ(qe_query_result_free(&result), QE_OK);
    if (snippet_bytes) {
      EXPECT_EQ(qe_query_snippets_free(&snippets), QE_OK);
    }
  }
  static std::set<std::string> terms_of(const LexicalQuery& q) {
    std::set<std::string> out;
    for (const Clause& c : q.clauses) out.insert(c.term);
    return out;
  }

  void check_text_query() {
    const bool prefix = chance(0.4);
    const std::string text = query_text(prefix);
    const uint64_t k = chance(0.3) ? 100 : 1 + pick(6);
    const uint64_t snippet_bytes = chance(0.4) ? 1 + pick(40) : 0;
    const Range within = random_range();
    SCOPED_TRACE(
        std::string(prefix ? "prefix" : "text") + " query \"" + text + "\", k " + std::to_string(k) +
        (snippet_bytes ? ", snippets of " + std::to_string(snippet_bytes) : "") +
        (within ? ", ts in [" + std::to_string(within->first) + ", " + std::to_string(within->second) + ")" : ""));
    qe_query_request r = request(text, k);
    if (prefix) r.lexical_flags = QE_QUERY_LAST_AS_PREFIX;
    qe_query_result result;
    qe_query_snippets snippets;
    const qe_status status = run(r, within, snippet_bytes, result, snippets);
    if (refused_for_empty_corpus(status, prefix, result)) return release(status, result, snippets, snippet_bytes);
    ASSERT_EQ(status, QE_OK) << error();
    const LexicalQuery q = lexical_query(text, prefix);
    hits_as_modelled(result, bm25_scores(q.clauses, within), k);
    if (snippet_bytes) snippets_as_modelled(result, snippets, snippet_bytes, terms_of(q), true);
    release(status, result, snippets, snippet_bytes);
  }

  // Every document has the vector (1, 0) and so has the query: the vector
  // part of each fused score is alpha, and the order follows BM25, then ids.
  void check_hybrid() {
    const bool prefix = chance(0.3);
    const std::string text = query_text(prefix);
    const uint64_t k = 1 + pick(8);
    const float vector[2] = {1.0f, 0.0f};
    qe_query_request r = request(text, k);
    if (prefix) r.lexical_flags = QE_QUERY_LAST_AS_PREFIX;
    r.vector = vector;
    r.vector_len = r.dimension = 2;
    r.rules_enabled = chance(0.6);
    r.quoted_phrase = chance(0.4);
    r.identifier_token = chance(0.3);
    r.has_rarest_exact_document_frequency = chance(0.3);
    r.rarest_exact_document_frequency = pick(9);
    double alpha = 0.7;
    if (chance(0.2)) {
      r.has_alpha = 1;
      r.alpha = alpha = std::uniform_real_distribution<double>(0, 1)(rng_);
    } else if (r.rules_enabled && (r.quoted_phrase || r.identifier_token ||
                                   (r.has_rarest_exact_document_frequency && r.rarest_exact_document_frequency < 6))) {
      alpha = 0.4;
    }
    if (chance(0.3)) r.has_max_rounds = 1, r.max_rounds = pick(3);
    const uint64_t snippet_bytes = chance(0.3) ? 1 + pick(40) : 0;
    const Range within = random_range();
    SCOPED_TRACE(
        "hybrid query \"" + text + "\"" + (prefix ? " with a prefix" : "") +
        (within ? ", ts in [" + std::to_string(within->first) + ", " + std::to_string(within->second) + ")" : "") +
        ", rules " + std::to_string(r.rules_enabled) + ", quoted " + std::to_string(r.quoted_phrase) + ", identifier " +
        std::to_string(r.identifier_token) + ", rarest " +
        (r.has_rarest_exact_document_frequency ? std::to_string(r.rarest_exact_document_frequency) : "-") + ", alpha " +
        std::to_string(alpha) + ", k " + std::to_string(k));
    qe_query_result result;
    qe_query_snippets snippets;
    const qe_status status = run(r, within, snippet_bytes, result, snippets);
    if (refused_for_empty_corpus(status, true, result)) return release(status, result, snippets, snippet_bytes);
    ASSERT_EQ(status, QE_OK) << error();
    const LexicalQuery q = lexical_query(text, prefix);
    const std::map<Id, double> bm25 = bm25_scores(q.clauses, within);
    size_t selected = 0;
    for (const auto& [id, d] : live_) selected += admits(within, d);
    double bmax = 0;
    for (const auto& [id, s] : bm25) bmax = std::max(bmax, s);
    // No selected row leaves the vector list empty, which counts as no vector
    // leg; no BM25 score above 0 leaves the ranking to the distances.
    const double a = selected == 0 ? 0.0 : bmax == 0 ? 1.0 : alpha;
    EXPECT_EQ(result.figures[1] & 0xffffffffu, 2u) << "query kind";
    EXPECT_EQ(result.figures[4], std::bit_cast<uint64_t>(a)) << "effective fusion weight";
    ASSERT_EQ(result.hit_count, std::min<uint64_t>(k, selected));
    const auto* hits = static_cast<const qe_query_hit*>(result.hits);
    const auto fused = [&](Id id) {
      const auto it = bm25.find(id);
      return a + (bmax == 0 || it == bm25.end() ? 0.0 : (1 - a) * (it->second / bmax));
    };
    std::set<Id> seen;
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      const qe_query_hit& h = hits[i];
      const Id id = h.doc_id_low;
      SCOPED_TRACE("hybrid hit " + std::to_string(i) + " id " + std::to_string(id));
      EXPECT_TRUE(seen.insert(id).second) << "repeated hit";
      if (!live_.count(id) || !admits(within, live_.at(id))) {
        ADD_FAILURE() << "not a selected live document";
        continue;
      }
      EXPECT_EQ(h.vector_value, 0.0);
      const auto it = bm25.find(id);
      const double s = it == bm25.end() ? 0.0 : it->second;
      EXPECT_TRUE(close(h.lexical_score, s, 1e-12) || (h.lexical_score == 0 && s == 0))
          << h.lexical_score << " vs " << s;
      EXPECT_NEAR(h.rank_score, fused(id), 1e-12);
      if (i == 0) continue;
      EXPECT_GE(hits[i - 1].rank_score, h.rank_score) << "out of rank order";
      if (hits[i - 1].rank_score == h.rank_score) {
        EXPECT_LT(hits[i - 1].doc_id_low, id) << "tie not broken by id";
      }
    }
    if (result.hit_count > 0) {
      const double last = hits[result.hit_count - 1].rank_score;
      for (const auto& [id, d] : live_)
        if (admits(within, d) && fused(id) > last + 1e-9) {
          EXPECT_TRUE(seen.count(id)) << id << " (" << fused(id) << ") missing";
        }
    }
    if (snippet_bytes) snippets_as_modelled(result, snippets, snippet_bytes, terms_of(q), false);
    release(status, result, snippets, snippet_bytes);
  }

  void run_round(uint32_t seed, int steps) {
    rng_.seed(seed);
    // The default tokenizer, or one an epoch declares: profile 1 keeps stop
    // words and single letters and has no number words and no stemming;
    // profile 2 analyzes as the default does.
    const size_t tokenizer = pick(10);
    const bool keep_all = tokenizer < 3;
    profile_ = keep_all ? Profile{false, false, false, false} : Profile{};
    epoch_.reset();
    if (tokenizer < 6) {
      epoch_ = epoch_record("phrase", 2);
      epoch_->tokenizer_profile = keep_all ? 1 : 2;
    }
    note(tokenizer < 6 ? "a store of tokenizer profile " + std::to_string(epoch_->tokenizer_profile)
                       : std::string("a store of the default tokenizer"));
    // One round in four has enough documents for posting lists of several
    // blocks, so that the pruning strategies and their bounds take part.
    big_ = seed % 4 == 3;
    id_count_ = big_ ? 150 + pick(250) : 6 + pick(20);
    create_store();
    if (HasFatalFailure()) return;
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const size_t roll = pick(100);
      if (roll < 50)
        step_upsert();
      else if (roll < 65)
        step_delete();
      else if (roll < 80)
        step_seal();
      else if (roll < 86)
        step_merge();
      else if (roll < 92)
        step_reopen();
      else if (roll < 96)
        step_warm();
      else
        note("reads only");
      for (int i = 0; i < 3 && !HasFailure(); ++i) check_text_query();
      if (!HasFailure()) check_hybrid();
      if (HasFailure()) {
        ADD_FAILURE() << "the steps of the failing round:\n" << step_history(history_);
        return;
      }
    }
  }
  void reset() {
    TearDown();
    live_.clear();
    revisions_.clear();
    active_ghosts_.clear();
    sealed_ghosts_.clear();
    active_rows_.clear();
    sealed_by_seal_.clear();
    history_.clear();
    sealed_order_known_ = true;
    sealed_count_ = 0;
    next_segment_ = 0;
    next_row_ = 0;
  }

  std::mt19937_64 rng_;
  Profile profile_;
  std::optional<qe_epoch_request> epoch_;
  size_t id_count_ = 10;
  bool big_ = false;
  std::map<Id, Doc> live_;
  std::map<Id, uint64_t> revisions_;
  // The tokens of dead rows still in a segment: deleted rows of the active
  // segment by id, and dead rows of sealed segments.
  std::map<Id, std::vector<Token>> active_ghosts_;
  std::vector<std::vector<Token>> sealed_ghosts_;
  std::map<Id, uint64_t> active_rows_;  // the active segment's row of each id, live or deleted
  std::set<int> sealed_by_seal_;
  bool sealed_order_known_ = true;
  int sealed_count_ = 0;  // segments in the manifest
  int next_segment_ = 0;
  uint64_t next_row_ = 0;
  std::vector<std::string> history_;
  std::string root_, path_;
  uint64_t handle_ = 0;
};

// The grammar's premises, one form per document under both tokenizers: each
// form asked as a query (and as a trailing prefix) finds the documents the
// model says, with its scores. A failure here names the form at fault.
TEST_F(AnalyzedTextModelTest, EachFormRanksAsTheModelSays) {
  const char* const forms[] = {"7",
                               "007",
                               "seven",
                               "twenty one",
                               "21",
                               "one hundred and five",
                               "seven and",
                               "tigerLemon",
                               "tiger-lemon",
                               "tigerlemon",
                               "Tiger-lemon-robin",
                               "lemur42",
                               "Café",
                               "cafe",
                               "tiger's",
                               "tigers",
                               "e-tiger",
                               "x",
                               "the river",
                               "hundred"};
  for (const bool keep_all : {false, true}) {
    SCOPED_TRACE(keep_all ? "tokenizer profile 1" : "the default tokenizer");
    rng_.seed(1);
    profile_ = keep_all ? Profile{false, false, false, false} : Profile{};
    if (keep_all) {
      epoch_ = epoch_record("phrase", 2);
      epoch_->tokenizer_profile = 1;
    }
    create_store();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::pair<Id, std::string>> batch;
    for (size_t i = 0; i < std::size(forms); ++i) batch.emplace_back(i + 1, forms[i]);
    write(batch);
    for (const char* form : forms) {
      for (const bool prefix : {false, true}) {
        SCOPED_TRACE(std::string(prefix ? "prefix query " : "query ") + form);
        const std::string text = form;
        qe_query_request r = request(text, 100);
        if (prefix) r.lexical_flags = QE_QUERY_LAST_AS_PREFIX;
        qe_query_result result{};
        result.abi_size = sizeof result;
        ASSERT_EQ(qe_query(handle_, &r, &result), QE_OK) << error();
        hits_as_modelled(result, bm25_scores(lexical_query(text, prefix).clauses), 100);
        EXPECT_EQ(qe_query_result_free(&result), QE_OK);
      }
    }
    reset();
  }
}

TEST_F(AnalyzedTextModelTest, RandomStepsRankAsTheModelSays) {
  const uint32_t seed = env_seed("QE_ANALYZED_SEED", 20261217u);
  const int rounds = env_or("QE_ANALYZED_ROUNDS", 4);
  const int steps = env_or("QE_ANALYZED_STEPS", 25);
  for (int round = 0; round < rounds; ++round) {
    const uint32_t round_seed = seed + static_cast<uint32_t>(round);
    SCOPED_TRACE("QE_ANALYZED_SEED=" + std::to_string(round_seed) + " QE_ANALYZED_ROUNDS=1");
    run_round(round_seed, steps);
    if (HasFailure()) return;
    reset();
  }
}

}  // namespace
}  // namespace qe::test
