#include "fts/lexical_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "fts/analyzer.h"
#include "sys/checksum.h"

namespace qe {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? kU64Max : out;
}
uint64_t sat_sub(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

uint64_t posting_bytes(const LexicalPosting& p) { return sat_mul(4, p.positions.capacity()); }

uint64_t list_bytes(const PostingList& list) {
  uint64_t bytes = sat_mul(32, list.capacity());
  for (const LexicalPosting& p : list) bytes = sat_add(bytes, posting_bytes(p));
  return bytes;
}

// Why the unordered_map's count: the entries it holds before it rehashes.
template <class Table>
uint64_t table_capacity(const Table& table) {
  return static_cast<uint64_t>(std::floor(static_cast<double>(table.bucket_count()) * table.max_load_factor()));
}

}  // namespace

// The map's mutations, each keeping the estimate's parts current.
class LexicalMapEditor {
 public:
  explicit LexicalMapEditor(LexicalMap& map) : m_(map) {}

  // The list at `number`, made private to this map first when it is shared.
  PostingList& own_list(uint64_t number) {
    LexicalMap::ListSlot& slot = m_.lists_[number];
    if (!slot.list) {
      slot.list = std::make_shared<PostingList>();
    } else if (slot.list.use_count() > 1) {
      m_.list_bytes_ = sat_sub(m_.list_bytes_, slot.bytes);
      slot.list = std::make_shared<PostingList>(*slot.list);
      slot.bytes = list_bytes(*slot.list);
      m_.list_bytes_ = sat_add(m_.list_bytes_, slot.bytes);
    }
    return *slot.list;
  }

  // Runs `change` on the owned list and accounts the capacity it moved by;
  // `posting_delta` is added (positive) or removed (negative) position bytes.
  template <class Change>
  auto change_list(uint64_t number, Change&& change) {
    PostingList& list = own_list(number);
    LexicalMap::ListSlot& slot = m_.lists_[number];
    const uint64_t before = slot.bytes;
    const uint64_t old_capacity = list.capacity();
    auto outcome = change(list, slot.bytes);
    if (list.capacity() != old_capacity) {
      slot.bytes = sat_add(sat_sub(slot.bytes, sat_mul(32, old_capacity)), sat_mul(32, list.capacity()));
    }
    m_.list_bytes_ = sat_add(sat_sub(m_.list_bytes_, before), slot.bytes);
    return outcome;
  }

  void release_list(uint64_t number) {
    LexicalMap::ListSlot& slot = m_.lists_[number];
    m_.list_bytes_ = sat_sub(m_.list_bytes_, slot.bytes);
    slot.list.reset();
    slot.bytes = 0;
  }

  // A new list holding one posting: a free number first, else a new one.
  uint64_t new_list(LexicalPosting&& posting) {
    uint64_t number;
    if (!m_.free_lists_.empty()) {
      number = m_.free_lists_.back();
      m_.free_lists_.pop_back();
      release_list(number);
    } else {
      number = m_.lists_.size();
      m_.lists_.push_back({});
    }
    auto list = std::make_shared<PostingList>();
    list->push_back(std::move(posting));
    LexicalMap::ListSlot& slot = m_.lists_[number];
    slot.list = std::move(list);
    slot.bytes = list_bytes(*slot.list);
    m_.list_bytes_ = sat_add(m_.list_bytes_, slot.bytes);
    return number;
  }

  void insert_key(std::string_view term, uint16_t field, uint64_t number) {
    m_.table_.emplace(LexicalKey{std::string(term), field}, number);
    m_.term_bytes_ = sat_add(m_.term_bytes_, term.size());
  }

  void erase_key(std::string_view term, uint16_t field) {
    auto it = m_.table_.find(LexicalKeyView{term, field});
    if (it == m_.table_.end()) return;
    m_.term_bytes_ = sat_sub(m_.term_bytes_, it->first.term.size());
    m_.table_.erase(it);
  }

  FieldLengthColumn& column(uint16_t field) {
    auto it = std::lower_bound(m_.field_lengths_.begin(), m_.field_lengths_.end(), field,
                               [](const FieldLengthColumn& c, uint16_t f) { return c.field < f; });
    if (it == m_.field_lengths_.end() || it->field != field) it = m_.field_lengths_.insert(it, FieldLengthColumn{field, {}});
    return *it;
  }

  // Every column to exactly row_count entries.
  void fit_columns() {
    for (FieldLengthColumn& c : m_.field_lengths_) c.lengths.resize(m_.row_count_, 0);
  }

  LexicalMap& map() { return m_; }

 private:
  LexicalMap& m_;
};

uint64_t hash_lexical_key(std::string_view term, uint16_t field) {
  // u64 length, the bytes, u16 field: hashed from one buffer for short
  // terms, which are nearly all of them.
  uint8_t small[64];
  const size_t n = 8 + term.size() + 2;
  std::vector<uint8_t> large;
  uint8_t* buffer = small;
  if (n > sizeof(small)) {
    large.resize(n);
    buffer = large.data();
  }
  store_u64(buffer, term.size());
  if (!term.empty()) std::memcpy(buffer + 8, term.data(), term.size());
  store_u16(buffer + 8 + term.size(), field);
  return xxh3_64(buffer, n);
}

uint64_t LexicalMap::estimated_bytes() const {
  uint64_t total = sat_add(sat_mul(41, table_capacity(table_)), term_bytes_);
  total = sat_add(total, sat_mul(24, lists_.capacity()));
  total = sat_add(total, list_bytes_);
  total = sat_add(total, sat_mul(32, field_lengths_.capacity()));
  for (const FieldLengthColumn& c : field_lengths_) total = sat_add(total, sat_mul(4, c.lengths.capacity()));
  return sat_add(total, sat_mul(8, free_lists_.capacity()));
}

const FieldLengthColumn* LexicalMap::field_column(uint16_t field) const {
  auto it = std::lower_bound(field_lengths_.begin(), field_lengths_.end(), field,
                             [](const FieldLengthColumn& c, uint16_t f) { return c.field < f; });
  return it != field_lengths_.end() && it->field == field ? &*it : nullptr;
}

std::optional<uint64_t> LexicalMap::find_list(std::string_view term, uint16_t field) const {
  auto it = table_.find(LexicalKeyView{term, field});
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

bool LexicalMap::shares_list_with(const LexicalMap& other, uint64_t number) const {
  return number < lists_.size() && number < other.lists_.size() && lists_[number].list &&
         lists_[number].list == other.lists_[number].list;
}

Result<void, PostingStreamError> add_field_tokens_to_lexical_map(LexicalMap& map, uint32_t row, uint16_t field,
                                                                 std::span<const Token> tokens,
                                                                 LexicalInsertMode mode) {
  LexicalMapEditor edit(map);
  // 1-3. The row's length in this field.
  uint32_t length = 0;
  for (const Token& t : tokens) length = std::max(length, t.position == kU32Max ? kU32Max : t.position + 1);
  std::vector<uint32_t>& lengths = edit.column(field).lengths;
  if (row < lengths.size()) {
    lengths[row] = length;
  } else {
    lengths.resize(row, 0);
    lengths.push_back(length);
  }
  if (tokens.empty()) return Ok{};

  // 5. (term, position) pairs grouped by term: one lookup per distinct term.
  std::vector<std::pair<std::string_view, uint32_t>> pairs;
  pairs.reserve(tokens.size());
  for (const Token& t : tokens) pairs.emplace_back(t.term, t.position);
  std::sort(pairs.begin(), pairs.end());

  for (size_t i = 0; i < pairs.size();) {
    const std::string_view term = pairs[i].first;
    LexicalPosting posting;
    posting.row = row;
    size_t j = i;
    for (; j < pairs.size() && pairs[j].first == term; ++j) {
      if (posting.positions.empty() || posting.positions.back() != pairs[j].second)
        posting.positions.push_back(pairs[j].second);
    }
    i = j;
    posting.positions.shrink_to_fit();
    posting.tf = term_frequency_of(posting.positions);

    const std::optional<uint64_t> found = map.find_list(term, field);
    if (found && *found < map.lists_.size()) {
      QE_TRY_VOID(edit.change_list(*found, [&](PostingList& list, uint64_t& bytes) -> Result<void, PostingStreamError> {
        const uint64_t added = posting_bytes(posting);
        if (mode == LexicalInsertMode::Append) {
          QE_TRY_VOID(validate_posting_list_input(list, std::move(posting)));
        } else {
          QE_TRY_VOID(check_posting_positions(posting));
          auto at = std::lower_bound(list.begin(), list.end(), row,
                                     [](const LexicalPosting& p, uint32_t r) { return p.row < r; });
          if (at != list.end() && at->row == row) return Err(PostingStreamError::docids_not_ascending(row));
          list.insert(at, std::move(posting));
        }
        bytes = sat_add(bytes, added);
        return Ok{};
      }));
      continue;
    }
    PostingList single;
    QE_TRY_VOID(validate_posting_list_input(single, std::move(posting)));
    const uint64_t number = edit.new_list(std::move(single.front()));
    edit.insert_key(term, field, number);
  }
  return Ok{};
}

Result<uint32_t, LexicalIndexError> add_row_to_lexical_map(LexicalMap& map, const Tokenizer& tokenizer,
                                                           const LexicalTextFields& fields) {
  if (map.row_count_ == kU32Max) return Err(LexicalIndexError::row_count_exhausted(map.row_count_));
  const uint32_t row = map.row_count_;
  for (const auto& [field, text] : fields) {
    const std::vector<Token> tokens = analyze_text(tokenizer, text);
    QE_TRY_VOID(add_field_tokens_to_lexical_map(map, row, field, tokens, LexicalInsertMode::Append));
  }
  map.row_count_ = row + 1;
  LexicalMapEditor(map).fit_columns();
  return row;
}

Result<void, LexicalIndexError> remove_row_from_lexical_map(LexicalMap& map, const Tokenizer& tokenizer,
                                                            uint32_t row, const LexicalTextFields& previous,
                                                            const LexicalTextFields& next) {
  if (row >= map.row_count_) return Err(LexicalIndexError::replaced_row_outside_segment(row, map.row_count_));
  {
    LexicalMapEditor edit(map);
    for (const auto& [field, text] : previous) {
      const std::vector<Token> tokens = analyze_text(tokenizer, text);
      std::vector<std::string_view> terms;
      terms.reserve(tokens.size());
      for (const Token& t : tokens) terms.push_back(t.term);
      std::sort(terms.begin(), terms.end());
      terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
      for (std::string_view term : terms) {
        const std::optional<uint64_t> found = map.find_list(term, field);
        const PostingList* current = found ? map.list(*found) : nullptr;
        auto holds_row = [&](const PostingList& list) {
          auto at = std::lower_bound(list.begin(), list.end(), row,
                                     [](const LexicalPosting& p, uint32_t r) { return p.row < r; });
          return at != list.end() && at->row == row;
        };
        if (current == nullptr || current->empty() || !holds_row(*current))
          return Err(LexicalIndexError::replaced_row_without_posting(row));
        const bool emptied = edit.change_list(*found, [&](PostingList& list, uint64_t& bytes) {
          auto at = std::lower_bound(list.begin(), list.end(), row,
                                     [](const LexicalPosting& p, uint32_t r) { return p.row < r; });
          bytes = sat_sub(bytes, posting_bytes(*at));
          list.erase(at);
          return list.empty();
        });
        if (emptied) {
          edit.release_list(*found);
          edit.erase_key(term, field);
          map.free_lists_.push_back(*found);
        }
      }
    }
    for (FieldLengthColumn& c : map.field_lengths_) {
      if (row < c.lengths.size()) c.lengths[row] = 0;
    }
  }
  for (const auto& [field, text] : next) {
    const std::vector<Token> tokens = analyze_text(tokenizer, text);
    QE_TRY_VOID(add_field_tokens_to_lexical_map(map, row, field, tokens, LexicalInsertMode::Insert));
  }
  LexicalMapEditor(map).fit_columns();
  return Ok{};
}

uint64_t estimate_lexical_map_bytes(const LexicalMap& map) {
  uint64_t total = sat_mul(41, table_capacity(map.table_));
  for (const auto& [key, number] : map.table_) total = sat_add(total, key.term.size());
  total = sat_add(total, sat_mul(24, map.lists_.capacity()));
  for (const LexicalMap::ListSlot& slot : map.lists_) {
    if (slot.list) total = sat_add(total, list_bytes(*slot.list));
  }
  total = sat_add(total, sat_mul(32, map.field_lengths_.capacity()));
  for (const FieldLengthColumn& c : map.field_lengths_) total = sat_add(total, sat_mul(4, c.lengths.capacity()));
  total = sat_add(total, sat_mul(8, map.free_lists_.capacity()));
  return total;
}

std::vector<LexicalMapEntry> collect_lexical_map_postings(const LexicalMap& map) {
  std::vector<LexicalMapEntry> out;
  out.reserve(map.key_count());
  for (const auto& [key, number] : map.table_) out.push_back({key, number});
  std::sort(out.begin(), out.end(), [](const LexicalMapEntry& a, const LexicalMapEntry& b) {
    if (a.key.term != b.key.term) return std::string_view(a.key.term) < std::string_view(b.key.term);
    return a.key.field < b.key.field;
  });
  return out;
}

}  // namespace qe
