#include "fts/grouped_field_tokens.h"

#include <algorithm>
#include <limits>

#include "fts/analyzer.h"

namespace qe {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

}  // namespace

// A token's term and position, with the term's first eight bytes as one
// big-endian word (zero padded): ordering by the word first, and by the
// whole term only when the words tie, is ordering by (term bytes, position),
// mostly without a byte comparison.
struct GroupedFieldTexts::TermPosition {
  uint64_t head;
  std::string_view term;
  uint32_t position;

  TermPosition(std::string_view t, uint32_t p) : head(0), term(t), position(p) {
    const size_t n = std::min<size_t>(t.size(), 8);
    for (size_t i = 0; i < n; ++i) head |= uint64_t{static_cast<unsigned char>(t[i])} << (56 - 8 * i);
  }
  friend bool operator<(const TermPosition& a, const TermPosition& b) {
    if (a.head != b.head) return a.head < b.head;
    if (int c = a.term.compare(b.term); c != 0) return c < 0;
    return a.position < b.position;
  }
};

namespace {

using TermPosition = GroupedFieldTexts::TermPosition;

// The per-thread working list: the pairs of one text.
std::vector<TermPosition>& grouping_pairs() {
  thread_local std::vector<TermPosition> pairs;
  return pairs;
}

}  // namespace

void GroupedFieldTexts::add_pairs(std::vector<TermPosition>& pairs) {
  uint32_t length = 0;
  for (const TermPosition& p : pairs) length = std::max(length, p.position == kU32Max ? kU32Max : p.position + 1);
  std::sort(pairs.begin(), pairs.end());
  for (size_t i = 0; i < pairs.size();) {
    const std::string_view term = pairs[i].term;
    const size_t first = positions_.size();
    size_t j = i;
    for (; j < pairs.size() && pairs[j].term == term; ++j) {
      if (positions_.size() == first || positions_.back() != pairs[j].position) positions_.push_back(pairs[j].position);
    }
    i = j;
    term_bytes_.append(term);
    term_ends_.push_back(term_bytes_.size());
    position_ends_.push_back(positions_.size());
  }
  text_ends_.push_back(term_ends_.size());
  lengths_.push_back(length);
}

void GroupedFieldTexts::add_tokens(std::span<const Token> tokens) {
  std::vector<TermPosition>& pairs = grouping_pairs();
  pairs.clear();
  for (const Token& t : tokens) pairs.emplace_back(t.term, t.position);
  add_pairs(pairs);
}

void GroupedFieldTexts::add_text(const Tokenizer& tokenizer, std::string_view text) {
  // The analyzer's terms are grouped where they lie: no token list is made.
  with_analyzed_terms(tokenizer.config(), text, [this](std::span<const AnalyzedTerm> terms) {
    std::vector<TermPosition>& pairs = grouping_pairs();
    pairs.clear();
    for (const AnalyzedTerm& t : terms) pairs.emplace_back(t.term, t.position);
    add_pairs(pairs);
    constexpr size_t kKept = size_t{1} << 12;
    if (pairs.capacity() > kKept) std::vector<TermPosition>().swap(pairs);
  });
}

void GroupedFieldTexts::clear() {
  term_bytes_.clear();
  term_ends_.clear();
  positions_.clear();
  position_ends_.clear();
  text_ends_.clear();
  lengths_.clear();
}

}  // namespace qe
