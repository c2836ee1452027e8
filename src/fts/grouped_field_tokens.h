// Field texts analysed and grouped the way a lexical map takes them: per
// text its length (one more than its largest token position, 0 without
// tokens) and, per distinct term in byte order, the term's positions
// (ascending, repeats dropped). That depends on the text alone, not on the
// map or the row, so a writer can group a batch's texts ahead on other
// threads and only merge them into the map itself.
//
// Many texts share one set of flat buffers: adding a text costs no
// allocation once the buffers have grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fts/token.h"
#include "fts/tokenizer_config.h"

namespace qe {

class GroupedFieldTexts;

// One grouped text: a view into the buffers of its GroupedFieldTexts.
class GroupedFieldText {
 public:
  uint32_t length() const { return length_; }
  size_t term_count() const { return last_ - first_; }
  std::string_view term(size_t k) const;
  std::span<const uint32_t> positions(size_t k) const;

 private:
  friend class GroupedFieldTexts;
  GroupedFieldText(const GroupedFieldTexts& owner, size_t first, size_t last, uint32_t length)
      : owner_(&owner), first_(first), last_(last), length_(length) {}
  const GroupedFieldTexts* owner_;
  size_t first_;
  size_t last_;
  uint32_t length_;
};

class GroupedFieldTexts {
 public:
  // Analyses `text` with `tokenizer` and adds it as the next text.
  void add_text(const Tokenizer& tokenizer, std::string_view text);
  // Adds a text's tokens (any order) as the next text.
  void add_tokens(std::span<const Token> tokens);

  size_t size() const { return lengths_.size(); }
  GroupedFieldText text(size_t i) const {
    return GroupedFieldText(*this, i == 0 ? 0 : text_ends_[i - 1], text_ends_[i], lengths_[i]);
  }
  // Forgets every text, keeping the buffers' room.
  void clear();

  struct TermPosition;  // a (term, position) pair while a text is grouped

 private:
  // Adds the text whose pairs these are (reordered here).
  void add_pairs(std::vector<TermPosition>& pairs);

  friend class GroupedFieldText;
  std::string term_bytes_;
  std::vector<size_t> term_ends_;      // per term: its end in term_bytes_
  std::vector<uint32_t> positions_;
  std::vector<size_t> position_ends_;  // per term: its end in positions_
  std::vector<size_t> text_ends_;      // per text: its end in the term list
  std::vector<uint32_t> lengths_;      // per text
};

inline std::string_view GroupedFieldText::term(size_t k) const {
  const size_t t = first_ + k;
  const size_t begin = t == 0 ? 0 : owner_->term_ends_[t - 1];
  return std::string_view(owner_->term_bytes_).substr(begin, owner_->term_ends_[t] - begin);
}

inline std::span<const uint32_t> GroupedFieldText::positions(size_t k) const {
  const size_t t = first_ + k;
  const size_t begin = t == 0 ? 0 : owner_->position_ends_[t - 1];
  return std::span<const uint32_t>(owner_->positions_).subspan(begin, owner_->position_ends_[t] - begin);
}

}  // namespace qe
