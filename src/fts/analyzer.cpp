#include "fts/analyzer.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <span>

#include "fts/char_classes.h"
#include "fts/fold.h"
#include "fts/number_words.h"
#include "fts/perfect_key_hash.h"
#include "fts/stem_cache.h"
#include "fts/utf8.h"

namespace qe {

namespace {

enum class TokenClass : uint8_t {
  Primary = 0,  // a word, a compound part, an ideographic unigram or bigram
  WholeCompound = 1,
  JoinedParts = 2,
  SequenceReplacement = 3,
  NumberWord = 4,
};

// A token while the pipeline works on it. Its creation index is its index in
// the record list: records are only ever appended.
struct Record {
  std::string term;
  uint32_t position = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  bool part = false;
  TokenClass cls = TokenClass::Primary;
  TokenKind kind = TokenKind::Word;
  bool dropped = false;  // a stop word
  bool ascii_letters = false;  // known to hold ASCII letters only
};

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kNoRecord = kU32Max;
constexpr size_t kMaxDigitTokenBytes = 12;

uint32_t saturate_u32(uint64_t v) { return v > kU32Max ? kU32Max : static_cast<uint32_t>(v); }
uint32_t saturating_add(uint32_t a, uint64_t b) { return saturate_u32(uint64_t{a} + b); }

bool is_single_letter(std::string_view folded) {
  if (folded.empty()) return false;
  size_t i = 0;
  char32_t c = decode_utf8_at(folded, i);
  return i == folded.size() && is_alphabetic_char(c);
}

// Only ASCII letters and alphabetic characters from U+00AA on.
bool is_all_alphabetic(std::string_view term) {
  for (size_t i = 0; i < term.size();) {
    unsigned char b = static_cast<unsigned char>(term[i]);
    if (b < 0x80) {
      if (!is_ascii_letter(b)) return false;
      ++i;
      continue;
    }
    if (!is_alphabetic_char(decode_utf8_at(term, i))) return false;
  }
  return !term.empty();
}

bool is_ascii_digits(std::string_view term) {
  for (char ch : term) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

struct PartSpan {
  size_t start;
  size_t end;
  bool numeric;  // holds an ASCII digit or a numeric character
};

// The pipeline's working lists. One set per thread is kept between calls so
// that analyzing a document allocates only for the tokens it returns.
struct PipelineScratch {
  std::vector<Record> records;
  std::vector<PartSpan> parts;
  std::vector<Record> made;
  std::vector<uint32_t> index;
  std::vector<uint32_t> order;
  std::vector<uint32_t> next;
  std::vector<uint32_t> group;
  std::vector<uint8_t> keep;
  std::vector<std::string_view> key;
  std::vector<NumberRunEntry> run;
  std::vector<AnalyzedTerm> terms;
  StemCache stems;

  void clear() {
    records.clear();
    parts.clear();
    made.clear();
    terms.clear();
  }
  // Lists grown by one very long text are given back rather than kept.
  void trim() {
    constexpr size_t kKeptRecords = size_t{1} << 12;
    if (records.capacity() > kKeptRecords || terms.capacity() > kKeptRecords || order.capacity() > 4 * kKeptRecords ||
        next.capacity() > 4 * kKeptRecords || index.capacity() > 4 * kKeptRecords) {
      StemCache kept = std::move(stems);
      *this = PipelineScratch{};
      stems = std::move(kept);
    }
  }
};

// Lends the calling thread's scratch, or a fresh one when the thread's is
// already lent (never expected: the pipeline calls out to nothing that
// analyzes), and takes it back trimmed and cleared.
class ScratchLoan {
 public:
  ScratchLoan() {
    if (!lent_) {
      lent_ = true;
      scratch_ = &shared();
    } else {
      own_ = std::make_unique<PipelineScratch>();
      scratch_ = own_.get();
    }
    scratch_->clear();
  }
  ~ScratchLoan() {
    if (own_) return;
    scratch_->clear();
    scratch_->trim();
    lent_ = false;
  }
  ScratchLoan(const ScratchLoan&) = delete;
  ScratchLoan& operator=(const ScratchLoan&) = delete;
  PipelineScratch& get() { return *scratch_; }

 private:
  static PipelineScratch& shared() {
    thread_local PipelineScratch scratch;
    return scratch;
  }
  static inline thread_local bool lent_ = false;
  std::unique_ptr<PipelineScratch> own_;
  PipelineScratch* scratch_ = nullptr;
};

class Pipeline {
 public:
  Pipeline(const TokenizerConfig& config, std::string_view text, PipelineScratch& scratch)
      : config_(config), text_(text), s_(scratch), records_(scratch.records), parts_(scratch.parts) {
    // A guess at the words of a typical text, capped: a record is ten times
    // the bytes of a short word, so an uncapped guess for a text of gigabytes
    // would ask for tens of gigabytes whatever the text holds. Past the cap
    // the list grows with the words actually cut.
    constexpr size_t kMostGuessedRecords = size_t{1} << 16;
    records_.reserve(std::min(text.size() / 6 + 4, kMostGuessedRecords));
  }

  // Steps 1 and 2: cut spans and make their records, in span order.
  void cut_and_make() {
    size_t i = 0;
    const size_t len = text_.size();
    while (i < len) {
      unsigned char b = static_cast<unsigned char>(text_[i]);
      if (b < 0x80) {
        if (is_ascii_letter(b) || is_ascii_digit(b)) {
          i = cut_word(i);
        } else {
          ++i;
        }
        continue;
      }
      size_t next = i;
      char32_t c = decode_utf8_at(text_, next);
      if (is_ideographic_char(c)) {
        i = cut_ideographic_run(i);
      } else if (is_word_char(fold_char_single(c))) {
        i = cut_word(i);
      } else {
        i = next;
      }
    }
  }

  // Step 3: replace token sequences found in the map, longest window first.
  void replace_sequences() {
    const TokenSequenceMap& map = config_.token_sequences;
    if (map.empty() || counter_ == 0) return;
    const std::vector<uint32_t>& index = position_index(/*primary_only=*/true);
    const uint64_t n = counter_;
    // No window longer than the longest key can match: trying longer ones
    // would only cost time (quadratic in a long text).
    size_t longest_key = 0;
    for (const auto& entry : map) longest_key = std::max(longest_key, entry.first.size());
    const uint64_t longest =
        std::min<uint64_t>(std::max<uint64_t>(config_.max_sequence_tokens, 1), longest_key);
    std::vector<std::string_view>& key = s_.key;
    std::vector<Record>& made = s_.made;
    made.clear();
    for (uint64_t s = 0; s < n; ++s) {
      uint64_t limit = std::min(longest, n - s);
      uint64_t usable = 0;  // longest window whose positions all have a record
      while (usable < limit && index[s + usable] != kNoRecord) ++usable;
      for (uint64_t len = usable; len >= 1; --len) {
        key.clear();
        for (uint64_t k = 0; k < len; ++k) key.push_back(records_[index[s + k]].term);
        auto it = map.find(std::span<const std::string_view>(key));
        if (it == map.end()) continue;
        Record r;
        r.term = it->second;
        r.position = static_cast<uint32_t>(s);
        span_of(index, s, len, r);
        r.cls = TokenClass::SequenceReplacement;
        r.kind = TokenKind::Synthetic;
        made.push_back(std::move(r));
        break;
      }
    }
    append(made);
  }

  // Step 4: digits get their spelled form; runs of number words get their
  // digits and their words run together.
  void convert_number_words() {
    if (!config_.number_words || counter_ == 0 || !numbers_possible_) return;
    const std::vector<uint32_t>& index = position_index(/*primary_only=*/false);
    const uint64_t n = counter_;
    std::vector<Record>& made = s_.made;
    made.clear();
    for (uint64_t p = 0; p < n; ++p) {
      if (index[p] == kNoRecord) continue;
      const Record& source = records_[index[p]];
      if (source.part || source.term.empty() || source.term.size() > kMaxDigitTokenBytes ||
          !is_ascii_digits(source.term)) {
        continue;
      }
      uint64_t value = 0;
      for (char ch : source.term) value = value * 10 + static_cast<uint64_t>(ch - '0');
      Record r;
      if (!spell_number(value, r.term)) continue;  // cannot happen below 10^12
      r.position = source.position;
      r.start = source.start;
      r.end = source.end;
      r.cls = TokenClass::NumberWord;
      r.kind = TokenKind::Synthetic;
      made.push_back(std::move(r));
    }
    std::vector<NumberRunEntry>& run = s_.run;
    uint64_t p = 0;
    while (p < n) {
      run.clear();
      uint64_t q = p;
      while (q < n && index[q] != kNoRecord) {
        const Record& r = records_[index[q]];
        if (r.part) break;
        auto word = lookup_number_word(r.term);
        if (!word) break;
        run.push_back({word->group, word->value});
        ++q;
      }
      if (q == p) {
        ++p;
        continue;
      }
      if (auto value = evaluate_number_run(run)) {
        Record digits;
        digits.term = std::to_string(*value);
        digits.position = static_cast<uint32_t>(p);
        span_of(index, p, q - p, digits);
        digits.cls = TokenClass::NumberWord;
        digits.kind = TokenKind::Synthetic;
        Record words = digits;
        words.term.clear();
        for (uint64_t k = p; k < q; ++k) {
          const std::string& term = records_[index[k]].term;
          if (term != "and") words.term += term;
        }
        made.push_back(std::move(digits));
        made.push_back(std::move(words));
      }
      p = q;
    }
    append(made);
  }

  // Step 5: stop words and stemming, on primary records only.
  void filter_and_stem() {
    if (!config_.stop_words && !config_.stemming) return;
    for (Record& r : records_) {
      if (r.cls != TokenClass::Primary) continue;
      if (config_.stop_words && is_stop_word(r.term)) {
        r.dropped = true;
        continue;
      }
      if (config_.stemming && (r.ascii_letters || is_all_alphabetic(r.term))) {
        s_.stems.stem_in_place(r.term);
      }
    }
  }

  // Steps 6 and 7: order, drop repeated (position, term) pairs, emit into
  // out (replacing its contents; the terms of tokens already in it keep
  // their buffers).
  void emit(std::vector<Token>& out) {
    auto less = [&](uint32_t a, uint32_t b) {
      const Record& x = records_[a];
      const Record& y = records_[b];
      if (x.position != y.position) return x.position < y.position;
      if (x.cls != y.cls) return x.cls < y.cls;
      if (int c = x.term.compare(y.term); c != 0) return c < 0;
      if (x.start != y.start) return x.start < y.start;
      return a < b;
    };
    std::vector<uint32_t>& order = order_by_position();
    // Records are now grouped by position, in creation order inside a group;
    // finish each group with the full order (groups are small).
    for (size_t a = 0; a < order.size();) {
      size_t b = a + 1;
      while (b < order.size() && records_[order[b]].position == records_[order[a]].position) ++b;
      if (b - a > 1) std::sort(order.begin() + a, order.begin() + b, less);
      a = b;
    }

    // Within each position, keep the first record (in the order above) of
    // every term. Ranks index into `order`.
    std::vector<uint8_t>& keep = s_.keep;
    keep.assign(order.size(), 1);
    std::vector<uint32_t>& group = s_.group;
    size_t kept = order.size();
    for (size_t a = 0; a < order.size();) {
      size_t b = a + 1;
      while (b < order.size() && records_[order[b]].position == records_[order[a]].position) ++b;
      if (b - a > 1) {
        group.clear();
        for (size_t k = a; k < b; ++k) group.push_back(static_cast<uint32_t>(k));
        std::sort(group.begin(), group.end(), [&](uint32_t x, uint32_t y) {
          if (int c = records_[order[x]].term.compare(records_[order[y]].term); c != 0) return c < 0;
          return x < y;
        });
        for (size_t k = 1; k < group.size(); ++k) {
          if (records_[order[group[k]]].term == records_[order[group[k - 1]]].term) {
            keep[group[k]] = 0;
            --kept;
          }
        }
      }
      a = b;
    }

    const size_t reused = std::min(out.size(), kept);
    out.resize(reused);
    out.reserve(kept);
    size_t t = 0;
    for (size_t k = 0; k < order.size(); ++k) {
      if (!keep[k]) continue;
      Record& r = records_[order[k]];
      if (t < reused) {
        Token& token = out[t];
        token.term.assign(r.term);
        token.start = r.start;
        token.end = r.end;
        token.position = r.position;
        token.kind = r.kind;
      } else {
        out.push_back(Token{std::move(r.term), r.start, r.end, r.position, r.kind});
      }
      ++t;
    }
  }

  // The kept records' terms and positions, in creation order.
  void collect_terms(std::vector<AnalyzedTerm>& out) const {
    out.clear();
    for (const Record& r : records_) {
      if (!r.dropped) out.push_back({r.term, r.position});
    }
  }

  // Indices of the records that were not dropped, grouped by ascending
  // position (a counting sort: positions are dense), creation order within a
  // position. Falls back to a comparison sort when positions are sparse or
  // the counter has saturated.
  std::vector<uint32_t>& order_by_position() {
    std::vector<uint32_t>& order = s_.order;
    size_t kept = 0;
    for (const Record& r : records_) kept += !r.dropped;
    order.resize(kept);
    if (counter_ == kU32Max || counter_ > 4 * records_.size() + 64) {
      size_t k = 0;
      for (uint32_t i = 0; i < records_.size(); ++i) {
        if (!records_[i].dropped) order[k++] = i;
      }
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return records_[a].position < records_[b].position;
      });
      return order;
    }
    std::vector<uint32_t>& next = s_.next;
    next.assign(static_cast<size_t>(counter_) + 1, 0);
    for (const Record& r : records_) {
      if (!r.dropped) ++next[r.position + 1];
    }
    for (size_t p = 1; p < next.size(); ++p) next[p] += next[p - 1];
    for (uint32_t i = 0; i < records_.size(); ++i) {
      if (!records_[i].dropped) order[next[records_[i].position]++] = i;
    }
    return order;
  }

  // Per position, the term of the first primary record (for sequence keys);
  // nothing when a position has none.
  std::optional<std::vector<std::string>> primary_terms_by_position() {
    std::vector<std::string> terms;
    if (counter_ == 0) return terms;
    for (uint32_t i : position_index(/*primary_only=*/true)) {
      if (i == kNoRecord) return std::nullopt;
      terms.push_back(records_[i].term);
    }
    return terms;
  }

 private:
  // Word span starting at `start` (a word character): word characters, and
  // joiners that a word character follows; then up to two trailing # or +
  // not followed by a word character. Makes its records; returns its end.
  size_t cut_word(size_t start) {
    const size_t len = text_.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    size_t j = start;
    decode_utf8_at(text_, j);
    // Whether every byte taken is ASCII: the byte-at-a-time branch takes
    // only ASCII, and whatever the decoding branch takes holds a non-ASCII
    // byte (a word character from U+0080, or a joiner and the non-ASCII
    // character after it).
    bool ascii = bytes[start] < 0x80;
    while (j < len) {
      // ASCII letters, digits and joiners followed by them, byte by byte.
      if (bytes[j] < 0x80) {
        uint8_t cls = kAsciiClasses[bytes[j]];
        if (cls & kAsciiWord) {
          ++j;
          continue;
        }
        if ((cls & kAsciiJoiner) && j + 1 < len && bytes[j + 1] < 0x80) {
          if (kAsciiClasses[bytes[j + 1]] & kAsciiWord) {
            j += 2;
            continue;
          }
          break;
        }
        if (!(cls & kAsciiJoiner)) break;
      }
      size_t k = j;
      char32_t f = fold_char_single(decode_utf8_at(text_, k));
      if (is_word_char(f)) {
        j = k;
        ascii = false;
        continue;
      }
      if (is_joiner_char(f) && k < len) {
        size_t m = k;
        if (is_word_char(fold_char_single(decode_utf8_at(text_, m)))) {
          j = m;
          ascii = false;
          continue;
        }
      }
      break;
    }
    for (int extra = 0; extra < 2 && j < len; ++extra) {
      size_t k = j;
      char32_t f = fold_char_single(decode_utf8_at(text_, k));
      if (f != '#' && f != '+') break;
      if (k < len) {
        size_t m = k;
        if (is_word_char(fold_char_single(decode_utf8_at(text_, m)))) break;
      }
      ascii = ascii && bytes[j] < 0x80;
      j = k;
    }
    if (ascii) {
      make_ascii_word(start, j);
    } else {
      make_word(start, j);
    }
    return j;
  }

  // make_word for a word of ASCII characters only: the same cuts and kinds,
  // with table lookups instead of Unicode classes.
  void make_ascii_word(size_t start, size_t end) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const bool split = config_.split_compounds != 0;
    uint8_t seen = 0;
    parts_.clear();
    if (split) {
      bool in_part = false;
      uint8_t prev = 0;
      for (size_t i = start; i < end; ++i) {
        uint8_t cls = kAsciiClasses[bytes[i]];
        seen |= cls;
        if (cls & kAsciiJoiner) {
          if (in_part) parts_.back().end = i;
          in_part = false;
          prev = cls;
          continue;
        }
        if (in_part && (((prev & kAsciiLower) && (cls & kAsciiUpper)) ||
                        ((prev ^ cls) & kAsciiDigit))) {
          parts_.back().end = i;
          in_part = false;
        }
        if (!in_part) {
          parts_.push_back({i, end, false});
          in_part = true;
        }
        if (cls & kAsciiDigit) parts_.back().numeric = true;
        prev = cls;
      }
      if (in_part) parts_.back().end = end;
    } else {
      for (size_t i = start; i < end; ++i) seen |= kAsciiClasses[bytes[i]];
    }
    if (parts_.size() > 1) {
      make_compound(start, end);
      return;
    }
    Record& r = records_.emplace_back();
    r.term.assign(text_.data() + start, end - start);
    if (config_.fold_text) {
      for (char& ch : r.term) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
      }
    }
    r.position = counter_;
    r.start = saturate_u32(start);
    r.end = saturate_u32(end);
    r.kind = (seen & (kAsciiDigit | kAsciiJoiner)) ? TokenKind::Literal : TokenKind::Word;
    r.ascii_letters = r.kind == TokenKind::Word;
    if (!numbers_possible_) {
      // Digits alone, or a number word other than the connector, are what
      // step 4 starts from.
      if (r.ascii_letters) {
        const auto word = lookup_number_word(r.term);
        numbers_possible_ = word && word->group != NumberWordGroup::Connector;
      } else {
        numbers_possible_ = (seen & kAsciiJoiner) == 0;
      }
    }
    counter_ = saturating_add(counter_, 1);
  }

  void make_word(size_t start, size_t end) {
    numbers_possible_ = true;  // not worth telling apart
    std::string_view word = text_.substr(start, end - start);
    const bool split = config_.split_compounds != 0;
    bool literal = false;
    parts_.clear();
    bool in_part = false;
    // Classes of the previous character's folded form, carried over so that
    // each character's classes are looked up once.
    bool prev_lower = false, prev_numeric = false;
    for (size_t i = 0; i < word.size();) {
      size_t at = i;
      char32_t c = decode_utf8_at(word, i);
      char32_t f = fold_char_single(c);
      bool joiner = is_joiner_char(f);
      bool folded_numeric = is_numeric_char(f);
      bool numeric = f == c ? folded_numeric : is_numeric_char(c);
      literal = literal || numeric || joiner;
      if (!split) continue;
      if (joiner) {
        if (in_part) parts_.back().end = start + at;
        in_part = false;
        prev_lower = false;
        prev_numeric = false;
        continue;
      }
      if (in_part && ((prev_lower && is_upper_case_char(f)) || prev_numeric != folded_numeric)) {
        parts_.back().end = start + at;
        in_part = false;
      }
      if (!in_part) {
        parts_.push_back({start + at, end, false});
        in_part = true;
      }
      if (numeric) parts_.back().numeric = true;
      prev_lower = is_lower_case_char(f);
      prev_numeric = folded_numeric;
    }
    if (in_part) parts_.back().end = end;

    const bool fold = config_.fold_text != 0;
    if (!split || parts_.size() <= 1) {
      Record r;
      append_folded_text(fold, word, r.term);
      if (!r.term.empty()) {
        r.position = counter_;
        r.start = saturate_u32(start);
        r.end = saturate_u32(end);
        r.kind = literal ? TokenKind::Literal : TokenKind::Word;
        records_.push_back(std::move(r));
      }
      counter_ = saturating_add(counter_, 1);
      return;
    }

    make_compound(start, end);
  }

  // A word of two or more parts (in parts_): the whole word, the joined
  // parts, then each part at its own position.
  void make_compound(size_t start, size_t end) {
    numbers_possible_ = true;
    std::string_view word = text_.substr(start, end - start);
    const bool fold = config_.fold_text != 0;
    const uint32_t p = counter_;
    std::string whole;
    append_folded_text(fold, word, whole);
    std::string joined;
    if (config_.join_compound_parts) {
      for (const PartSpan& part : parts_) {
        append_folded_text(fold, text_.substr(part.start, part.end - part.start), joined);
      }
      if (joined == whole) joined.clear();
    }
    if (!whole.empty()) push_compound(std::move(whole), p, start, end, TokenClass::WholeCompound);
    if (!joined.empty()) push_compound(std::move(joined), p, start, end, TokenClass::JoinedParts);
    for (size_t i = 0; i < parts_.size(); ++i) {
      const PartSpan& part = parts_[i];
      Record r;
      append_folded_text(fold, text_.substr(part.start, part.end - part.start), r.term);
      if (r.term.empty() || (config_.drop_single_letter_parts && is_single_letter(r.term))) continue;
      r.position = saturating_add(p, i);
      r.start = saturate_u32(part.start);
      r.end = saturate_u32(part.end);
      r.part = true;
      r.kind = part.numeric ? TokenKind::Literal : TokenKind::Word;
      records_.push_back(std::move(r));
    }
    counter_ = saturating_add(counter_, parts_.size());
  }

  void push_compound(std::string term, uint32_t position, size_t start, size_t end,
                     TokenClass cls) {
    Record r;
    r.term = std::move(term);
    r.position = position;
    r.start = saturate_u32(start);
    r.end = saturate_u32(end);
    r.cls = cls;
    r.kind = cls == TokenClass::WholeCompound ? TokenKind::Literal : TokenKind::Synthetic;
    records_.push_back(std::move(r));
  }

  // A run of characters whose unfolded code points are ideographic: one
  // unigram, or the overlapping bigrams of neighbouring characters.
  size_t cut_ideographic_run(size_t start) {
    const size_t len = text_.size();
    size_t first_end = start;
    decode_utf8_at(text_, first_end);
    size_t pair_start = start;
    size_t j = first_end;
    bool paired = false;
    while (j < len) {
      size_t k = j;
      if (!is_ideographic_char(decode_utf8_at(text_, k))) break;
      make_ideographic(pair_start, k);
      pair_start = j;
      j = k;
      paired = true;
    }
    if (!paired) make_ideographic(start, first_end);
    return j;
  }

  void make_ideographic(size_t start, size_t end) {
    numbers_possible_ = true;
    Record r;
    append_folded_text(config_.fold_text != 0, text_.substr(start, end - start), r.term);
    if (r.term.empty()) return;
    r.position = counter_;
    r.start = saturate_u32(start);
    r.end = saturate_u32(end);
    r.kind = TokenKind::Literal;
    records_.push_back(std::move(r));
    counter_ = saturating_add(counter_, 1);
  }

  // For each position below the counter, the first record (in creation
  // order) at it, or kNoRecord.
  const std::vector<uint32_t>& position_index(bool primary_only) {
    std::vector<uint32_t>& index = s_.index;
    index.assign(counter_, kNoRecord);
    for (uint32_t i = 0; i < records_.size(); ++i) {
      const Record& r = records_[i];
      if (primary_only && r.cls != TokenClass::Primary) continue;
      if (r.position < counter_ && index[r.position] == kNoRecord) index[r.position] = i;
    }
    return index;
  }

  // Smallest start and largest end of the records at positions [from, from + count).
  void span_of(const std::vector<uint32_t>& index, uint64_t from, uint64_t count, Record& out) const {
    out.start = kU32Max;
    out.end = 0;
    for (uint64_t k = from; k < from + count; ++k) {
      const Record& r = records_[index[k]];
      out.start = std::min(out.start, r.start);
      out.end = std::max(out.end, r.end);
    }
  }

  void append(std::vector<Record>& made) {
    numbers_possible_ = numbers_possible_ || !made.empty();
    for (Record& r : made) records_.push_back(std::move(r));
  }

  const TokenizerConfig& config_;
  std::string_view text_;
  PipelineScratch& s_;
  std::vector<Record>& records_;
  std::vector<PartSpan>& parts_;
  uint32_t counter_ = 0;            // next position; saturates
  // False while no record made yet can start a number conversion (step 4
  // then has nothing to do).
  bool numbers_possible_ = false;
};

}  // namespace

namespace {

// A term of at most seven bytes packed with its length into one word, so the
// stop-word test is one perfect-hash probe.
constexpr uint64_t pack_short_term(std::string_view term) {
  uint64_t v = static_cast<uint64_t>(term.size()) << 56;
  for (size_t i = 0; i < term.size(); ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(term[i])) << (8 * i);
  }
  return v;
}

constexpr auto kStopWordHash = [] {
  std::array<uint64_t, kStopWordCount> packed{};
  for (size_t i = 0; i < kStopWordCount; ++i) packed[i] = pack_short_term(kStopWords[i]);
  return make_perfect_key_hash<7>(packed);
}();
static_assert(kStopWordHash.multiplier != 0);

// Steps 1 to 5: the records a text keeps, before they are emitted.
void run_analysis_steps(Pipeline& pipeline) {
  pipeline.cut_and_make();
  pipeline.replace_sequences();
  pipeline.convert_number_words();
  pipeline.filter_and_stem();
}

}  // namespace

bool is_stop_word(std::string_view term) {
  if (term.empty() || term.size() > 5) return false;
  return kStopWordHash.find(pack_short_term(term)) >= 0;
}

void run_text_analyzer_into(const TokenizerConfig& config, std::string_view text,
                            std::vector<Token>& out) {
  ScratchLoan scratch;
  Pipeline pipeline(config, text, scratch.get());
  run_analysis_steps(pipeline);
  pipeline.emit(out);
}

void run_text_analyzer_terms(const TokenizerConfig& config, std::string_view text,
                             void (*use)(void* context, std::span<const AnalyzedTerm> terms), void* context) {
  ScratchLoan scratch;
  Pipeline pipeline(config, text, scratch.get());
  run_analysis_steps(pipeline);
  std::vector<AnalyzedTerm>& terms = scratch.get().terms;
  pipeline.collect_terms(terms);
  use(context, terms);
}

std::vector<Token> run_text_analyzer(const TokenizerConfig& config, std::string_view text) {
  std::vector<Token> tokens;
  run_text_analyzer_into(config, text, tokens);
  return tokens;
}

Result<std::vector<Token>, TextAnalysisError> analyze_query_text(const Tokenizer& tokenizer,
                                                                 const uint8_t* data, size_t len) {
  if (len > kMaxAnalyzedTextBytes) {
    return Err(TextAnalysisError::text_too_long(len, kMaxAnalyzedTextBytes));
  }
  size_t valid = utf8_valid_up_to(data, len);
  if (valid != len) return Err(TextAnalysisError::invalid_utf8(valid));
  return analyze_text(tokenizer, std::string_view(reinterpret_cast<const char*>(data), len));
}

std::optional<std::vector<std::string>> sequence_key_terms(const TokenizerConfig& config,
                                                           std::string_view text) {
  ScratchLoan scratch;
  Pipeline pipeline(config, text, scratch.get());
  pipeline.cut_and_make();
  return pipeline.primary_terms_by_position();
}

}  // namespace qe
