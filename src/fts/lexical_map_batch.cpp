/*
 * Stages row changes as flat records and applies them to the map in one closing pass. Tokens are
 * grouped by term and resolved to batch keys; each posting becomes an entry holding its key and an
 * offset into shared position storage. Taking a posting out clears an entry's alive flag or notes
 * an index into the map's list. Keys carry the running count, bytes and list number, so later rows
 * see what earlier ones did. Until finish() has run, the map's lists and key table must not change
 * by other means, because keys hold pointers and indexes into them.
 */
#include "fts/lexical_map_batch.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "fts/analyzer.h"
#include "fts/lexical_map_editor.h"

namespace qe {

using namespace lexical_map_detail;

namespace {

// Term storage: a small first block (most writes are a few documents), then
// larger ones.
constexpr size_t kFirstTermBlock = 2 * 1024;
constexpr size_t kTermBlock = 64 * 1024;

// Clamps at 2^32 - 1 instead of letting the narrowing cast wrap.
uint32_t tf_of(uint64_t positions) { return positions > kU32Max ? kU32Max : static_cast<uint32_t>(positions); }

// Field first, then term bytes: the order in which a row's entries are staged. It is not the (term
// bytes, field) order of the map's sorted keys, so the two must not be mixed.
bool key_before(std::string_view term, uint16_t field, std::string_view other_term, uint16_t other_field) {
  return field != other_field ? field < other_field : term < other_term;
}

}  // namespace

// The multiplier is odd, so different fields give different products and the same term in two
// fields does not hash alike.
size_t LexicalMapBatch::KeyRefHash::operator()(const KeyRef& k) const {
  return std::hash<std::string_view>{}(k.term) ^ (size_t{k.field} * 0x9e3779b97f4a7c15ull);
}

LexicalMapBatch::LexicalMapBatch(LexicalMap& map) : map_(map) { start(); }

// Runs at construction and again at the end of finish(). The list count and free stack are copied,
// so numbers can be handed out during staging while the map's own stay as they were. Keys and
// index entries view the term blocks, so they are dropped together.
void LexicalMapBatch::start() {
  start_rows_ = map_.row_count_;
  lists_ = map_.lists_.size();
  free_ = map_.free_lists_;
  key_delta_ = term_bytes_delta_ = list_bytes_delta_ = 0;
  keys_.clear();
  index_.clear();
  term_blocks_.clear();
  term_block_next_ = nullptr;
  term_block_left_ = 0;
  entries_.clear();
  positions_.clear();
  spans_.clear();
  added_spans_.clear();
  removed_.clear();
  removed_set_.clear();
}

uint64_t LexicalMapBatch::estimated_bytes() const {
  // A negative delta cast to unsigned wraps modulo 2^64, so the addition subtracts: 100 with delta
  // -3 gives 97.
  const auto shifted = [](uint64_t value, int64_t delta) { return value + static_cast<uint64_t>(delta); };
  // Column count and length entries come straight from the map because staging changes them there
  // at once; the other figures are the map's old values moved by the batch's deltas.
  return estimate_from_parts(shifted(map_.table_.size(), key_delta_), shifted(map_.term_bytes_, term_bytes_delta_),
                             lists_, shifted(map_.list_bytes_, list_bytes_delta_), map_.columns_.size(),
                             map_.length_entries_, free_.size());
}

// Copies the term so that its key outlives the row's tokens. Blocks are not resized or moved once
// made, so earlier views stay valid as more are added.
std::string_view LexicalMapBatch::keep_term(std::string_view term) {
  // Terms fill blocks front to back; a block holds at least one term.
  if (term.size() > term_block_left_) {
    // The rest of the old block is left unused: with 10 bytes left, a 12-byte term opens a 64 KiB
    // block. A term longer than the usual size gets a block of exactly its own length.
    const size_t size = std::max(term_blocks_.empty() ? kFirstTermBlock : kTermBlock, term.size());
    term_blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    term_block_next_ = term_blocks_.back().get();
    term_block_left_ = size;
  }
  char* at = term_block_next_;
  // An empty term can arrive before any block exists, when the target is null, and memcpy may not
  // be given a null pointer even for zero bytes.
  if (!term.empty()) std::memcpy(at, term.data(), term.size());
  term_block_next_ += term.size();
  term_block_left_ -= term.size();
  return {at, term.size()};
}

// With 5 lists and free numbers {1, 3}, successive calls give 3, 1, 5. A number past the table's
// end is only reserved here; finish() grows the table to cover it.
uint64_t LexicalMapBatch::take_number() {
  if (!free_.empty()) {
    const uint64_t number = free_.back();
    free_.pop_back();
    return number;
  }
  return lists_++;
}

// Leaves its answers in key_of_term_, parallel to `terms`. The terms must be distinct: a new term
// given twice would miss the index twice and get two keys. Both callers group or deduplicate
// first.
void LexicalMapBatch::resolve_keys(uint16_t field, std::span<const std::string_view> terms, bool make_absent) {
  key_of_term_.assign(terms.size(), std::nullopt);
  misses_.clear();
  probes_.clear();
  for (size_t t = 0; t < terms.size(); ++t) {
    auto it = index_.find(KeyRef{terms[t], field});
    if (it != index_.end()) {
      key_of_term_[t] = it->second;
    } else {
      misses_.push_back(t);
      probes_.push_back({terms[t], field});
    }
  }
  if (misses_.empty()) return;
  // The map's table is as it was when the batch began: its lookups go side
  // by side.
  found_.assign(probes_.size(), std::nullopt);
  map_.table_.find_many(probes_, found_);
  for (size_t i = 0; i < misses_.size(); ++i) {
    std::optional<uint64_t> base = found_[i];
    // A number outside the list table is treated as if the term had no entry.
    if (base && *base >= map_.lists_.size()) base.reset();
    // No key is made for a term that is merely asked about, so its slot in key_of_term_ stays
    // empty and the caller can refuse the row.
    if (!base && !make_absent) continue;
    Key key;
    key.term = keep_term(terms[misses_[i]]);
    key.field = field;
    if (base) {
      // The key starts from the list's present size and bytes; staging then adjusts these copies
      // and leaves the slot alone.
      const LexicalMap::ListSlot& slot = map_.lists_[*base];
      key.base = base;
      key.base_list = slot.list.get();
      key.number = base;
      key.count = slot.list ? slot.list->size() : 0;
      key.bytes = slot.bytes;
    }
    const uint32_t index = static_cast<uint32_t>(keys_.size());
    keys_.push_back(key);
    index_.emplace(KeyRef{key.term, field}, index);
    key_of_term_[misses_[i]] = index;
  }
}

// Rows added by the batch are found by offset: with start_rows_ 100, row 105 is at index 5. A row
// with nothing staged yields an empty span.
LexicalMapBatch::Span LexicalMapBatch::span_of(uint32_t row) const {
  if (row >= start_rows_) {
    const size_t at = row - start_rows_;
    return at < added_spans_.size() ? added_spans_[at] : Span{};
  }
  auto it = spans_.find(row);
  return it == spans_.end() ? Span{} : it->second;
}

void LexicalMapBatch::set_span(uint32_t row, Span span) {
  if (row >= start_rows_) {
    const size_t at = row - start_rows_;
    if (added_spans_.size() <= at) added_spans_.resize(at + 1);
    added_spans_[at] = span;
  } else if (span.begin < span.end) {
    spans_[row] = span;
  } else {
    // An absent row already reads as an empty span, so an empty one needs no map entry.
    spans_.erase(row);
  }
}

// Binary search for the first entry not before the key, then a check that it is that key and still
// alive. The pointer returned is good only until entries_ grows.
LexicalMapBatch::Entry* LexicalMapBatch::staged_at(Span before, uint32_t key) {
  // A row's span is sorted by (field, term bytes), as its fields and terms
  // were staged.
  const Key& wanted = keys_[key];
  size_t lo = before.begin, hi = before.end;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const Key& at = keys_[entries_[mid].key];
    if (key_before(at.term, at.field, wanted.term, wanted.field)) lo = mid + 1; else hi = mid;
  }
  for (; lo < before.end && entries_[lo].key == key; ++lo)
    if (entries_[lo].alive) return &entries_[lo];
  return nullptr;
}

// A key whose list was emptied in this batch has no map postings left, though base_list still
// points at the old list.
std::optional<size_t> LexicalMapBatch::base_at(const Key& key, uint32_t key_index, uint32_t row) const {
  // Rows added by this batch hold no posting of the map.
  if (key.reset || key.base_list == nullptr || row >= start_rows_) return std::nullopt;
  const size_t at = key.base_list->lower_bound(row);
  if (at == key.base_list->size() || key.base_list->row(at) != row) return std::nullopt;
  // The map's list is not edited before finish(), so it still shows postings the batch has taken
  // out; this set is what hides them.
  if (removed_set_.count(removed_tag(key_index, row))) return std::nullopt;
  return at;
}

// Groups one field's tokens into postings and appends them in term order. For cat at 0, dog at 1,
// cat at 2 and cat at 2 again, it stages cat with positions 0, 2 and tf 2, then dog with position
// 1 and tf 1.
Result<void, PostingStreamError> LexicalMapBatch::stage_field(uint32_t row, uint16_t field,
                                                              std::span<const Token> tokens, bool replacing,
                                                              Span before) {
  LexicalMapEditor(map_).set_length(row, field, tokens);
  if (tokens.empty()) return Ok{};

  // (term, position) pairs grouped by term, each term's positions straight
  // into the batch's storage: ascending, a repeated position once.
  pairs_.clear();
  for (const Token& t : tokens) pairs_.emplace_back(t.term, t.position);
  std::sort(pairs_.begin(), pairs_.end());
  terms_.clear();
  term_positions_.clear();
  for (size_t i = 0; i < pairs_.size();) {
    const std::string_view term = pairs_[i].first;
    const uint64_t first = positions_.size();
    size_t j = i;
    for (; j < pairs_.size() && pairs_[j].first == term; ++j) {
      // The size test keeps a term's first position from being compared with the previous term's
      // last one. If "a" and "b" both stand at 3, "b" would otherwise lose its position.
      if (positions_.size() == first || positions_.back() != pairs_[j].second) positions_.push_back(pairs_[j].second);
    }
    i = j;
    terms_.push_back(term);
    term_positions_.emplace_back(first, positions_.size() - first);
  }
  resolve_keys(field, terms_, true);

  // In term order, as the row-at-a-time call takes them: new keys take list
  // numbers in that order. The postings are well formed by construction
  // (positions ascending, tf their count); a row added to the map lies above
  // every row it holds, so only a replaced row can meet a posting of its own.
  for (size_t t = 0; t < terms_.size(); ++t) {
    const uint32_t k = *key_of_term_[t];
    // The reference holds through the loop body because resolve_keys has already made every key
    // this field needs, so keys_ does not grow here.
    Key& key = keys_[k];
    const auto [first, count] = term_positions_[t];
    const uint64_t bytes = posting_bytes(count);
    if (key.number) {
      // Reached when the previous texts did not name a term that the row holds and the new text
      // has it too; a second posting for the same row would break the list's ascending order.
      if (replacing && (staged_at(before, k) != nullptr || base_at(key, k, row)))
        return Err(PostingStreamError::docids_not_ascending(row));
    } else {
      // The key is new or its list was emptied earlier in the batch. In the second case it may get
      // its old number back, and `reset` stays set so that finish() still builds a new list.
      key.number = take_number();
      key.keyed = true;
      ++key_delta_;
      term_bytes_delta_ += static_cast<int64_t>(key.term.size());
    }
    // Positions are kept as an offset, not a pointer, since positions_ may reallocate as later
    // rows are staged.
    entries_.push_back(Entry{k, row, tf_of(count), true, first, count});
    ++key.count;
    key.bytes = sat_add(key.bytes, bytes);
    list_bytes_delta_ += static_cast<int64_t>(bytes);
  }
  return Ok{};
}

Result<uint32_t, LexicalIndexError> LexicalMapBatch::add_row(const Tokenizer& tokenizer,
                                                             const LexicalTextFields& fields) {
  if (map_.row_count_ == kU32Max) return Err(LexicalIndexError::row_count_exhausted(map_.row_count_));
  const uint32_t row = map_.row_count_;
  const size_t first = entries_.size();
  for (const auto& [field, text] : fields) {
    const std::vector<Token> tokens = analyze_text(tokenizer, text);
    QE_TRY_VOID(stage_field(row, field, tokens, false, {}));
  }
  // The count moves only after every field is staged, so a refused row leaves it unchanged.
  map_.row_count_ = row + 1;
  LexicalMapEditor(map_).fit_columns();
  // Lets a later replace_row in the same batch find these postings.
  set_span(row, Span{first, entries_.size()});
  return row;
}

// Takes out the previous texts' postings, then stages the next texts at the same row. The span is
// read first, because it must describe the row as it was before new entries are appended.
Result<void, LexicalIndexError> LexicalMapBatch::replace_row(const Tokenizer& tokenizer, uint32_t row,
                                                             const LexicalTextFields& previous,
                                                             const LexicalTextFields& next) {
  if (row >= map_.row_count_) return Err(LexicalIndexError::replaced_row_outside_segment(row, map_.row_count_));
  const Span before = span_of(row);
  for (const auto& [field, text] : previous) {
    const std::vector<Token> tokens = analyze_text(tokenizer, text);
    terms_.clear();
    for (const Token& t : tokens) terms_.push_back(t.term);
    std::sort(terms_.begin(), terms_.end());
    // A row has one posting per term and field however often the term occurs, so each term must be
    // taken out once.
    terms_.erase(std::unique(terms_.begin(), terms_.end()), terms_.end());
    resolve_keys(field, terms_, false);
    for (size_t t = 0; t < terms_.size(); ++t) {
      if (!key_of_term_[t]) return Err(LexicalIndexError::replaced_row_without_posting(row));
      const uint32_t k = *key_of_term_[t];
      Key& key = keys_[k];
      // The batch knows the key, but its list has been emptied and so cannot hold this row.
      if (!key.number) return Err(LexicalIndexError::replaced_row_without_posting(row));
      uint64_t bytes = 0;
      // A posting staged earlier in the batch is simply marked dead, and finish() skips it. One in
      // the map is recorded twice: by index for the merge, and by tag for base_at.
      if (Entry* staged = staged_at(before, k)) {
        staged->alive = false;
        bytes = posting_bytes(staged->count);
      } else if (const std::optional<size_t> at = base_at(key, k, row)) {
        removed_.emplace_back(k, *at);
        removed_set_.insert(removed_tag(k, row));
        bytes = posting_bytes(key.base_list->positions(*at).size());
      } else {
        return Err(LexicalIndexError::replaced_row_without_posting(row));
      }
      --key.count;
      key.bytes = sat_sub(key.bytes, bytes);
      list_bytes_delta_ -= static_cast<int64_t>(bytes);
      if (key.count == 0) {
        // The list empties: its number goes on the free stack and its key
        // leaves the table.
        list_bytes_delta_ -= static_cast<int64_t>(key.bytes);
        key.bytes = 0;
        // A later key may take this number at once, even within the same row's new text.
        free_.push_back(*key.number);
        key.number.reset();
        key.reset = true;
        key.keyed = true;
        --key_delta_;
        term_bytes_delta_ -= static_cast<int64_t>(key.term.size());
      }
    }
  }
  LexicalMapEditor(map_).clear_lengths(row);
  const size_t first = entries_.size();
  for (const auto& [field, text] : next) {
    const std::vector<Token> tokens = analyze_text(tokenizer, text);
    QE_TRY_VOID(stage_field(row, field, tokens, true, before));
  }
  LexicalMapEditor(map_).fit_columns();
  // Must come before set_span, since it can append entries that the row's span has to include.
  carry_over(before, first);
  set_span(row, Span{first, entries_.size()});
  return Ok{};
}

// Rebuilds the tail of entries_ as one sorted run of new and left-over entries, because staged_at
// searches by halving. Left-over postings in the map's own lists need no move; base_at still finds
// them there.
void LexicalMapBatch::carry_over(Span before, size_t first_new) {
  bool left = false;
  for (size_t e = before.begin; e < before.end; ++e) left = left || entries_[e].alive;
  if (!left) return;
  // Only a previous text that did not name every term the row was staged
  // with gets here: its postings stay the row's.
  std::vector<Entry> row_entries(entries_.begin() + static_cast<std::ptrdiff_t>(first_new), entries_.end());
  entries_.resize(first_new);
  for (size_t e = before.begin; e < before.end; ++e) {
    if (!entries_[e].alive) continue;
    row_entries.push_back(entries_[e]);
    // The copy is the live one from here on; leaving both alive would give the list the same row
    // twice.
    entries_[e].alive = false;
  }
  std::sort(row_entries.begin(), row_entries.end(), [&](const Entry& a, const Entry& b) {
    return key_before(keys_[a.key].term, keys_[a.key].field, keys_[b.key].term, keys_[b.key].field);
  });
  entries_.insert(entries_.end(), row_entries.begin(), row_entries.end());
}

// Applies the batch in a fixed order: group records by key, release lists, grow the table, fill
// lists, update keys, install the free stack.
void LexicalMapBatch::finish() {
  LexicalMap& m = map_;
  LexicalMapEditor edit(m);
  const size_t n = keys_.size();

  // Each key's staged postings that stay, and the map postings it takes
  // out, grouped per key.
  std::vector<size_t> staged_start(n + 1, 0), removed_start(n + 1, 0);
  for (const Entry& e : entries_)
    if (e.alive) ++staged_start[e.key + 1];
  for (const auto& [key, at] : removed_) ++removed_start[key + 1];
  // Running sums turn counts into start offsets: counts 2, 0, 1 become 0, 2, 2, 3, so key 2 owns
  // just index 2 and key 1 owns nothing.
  for (size_t k = 0; k < n; ++k) {
    staged_start[k + 1] += staged_start[k];
    removed_start[k + 1] += removed_start[k];
  }
  std::vector<uint32_t> staged(staged_start[n]);
  std::vector<size_t> removed(removed_start[n]);
  {
    std::vector<size_t> fill(staged_start.begin(), staged_start.end() - 1);
    for (size_t e = 0; e < entries_.size(); ++e)
      if (entries_[e].alive) staged[fill[entries_[e].key]++] = static_cast<uint32_t>(e);
    std::vector<size_t> fill_removed(removed_start.begin(), removed_start.end() - 1);
    for (const auto& [key, at] : removed_) removed[fill_removed[key]++] = at;
  }

  // Keys in the order of their list numbers, so neighbouring slots of the
  // list table are made private once.
  std::vector<uint32_t> order(n);
  for (uint32_t k = 0; k < n; ++k) order[k] = k;
  // Keys that neither had a list nor hold one now sort last.
  const auto slot_of = [&](const Key& key) { return key.number ? *key.number : key.base.value_or(kU64Max); };
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return slot_of(keys_[a]) < slot_of(keys_[b]); });

  // Lists their keys gave up (a number taken again gets a new list below).
  for (const uint32_t k : order) {
    // All releases precede all fills. If one key gave up list 7 and another took it, both sort at
    // 7, and a single loop could release the list just built.
    const Key& key = keys_[k];
    if (key.base && (key.reset || key.number != key.base)) edit.release_list(*key.base);
  }
  while (m.lists_.size() < lists_) m.lists_.push_back({});

  std::vector<SharedPostingList::PostingView> views;
  for (const uint32_t k : order) {
    const Key& key = keys_[k];
    if (!key.number) continue;
    views.clear();
    for (size_t i = staged_start[k]; i < staged_start[k + 1]; ++i) {
      const Entry& e = entries_[staged[i]];
      views.push_back({e.row, e.tf, std::span<const uint32_t>(positions_.data() + e.positions, e.count)});
    }
    // Entries follow staging order, which need not be row order: adding row 10 and then replacing
    // row 3 gives 10, 3.
    if (!std::is_sorted(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.row < b.row; }))
      std::sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.row < b.row; });
    // The key kept its list, so it is edited in place. The removal indexes were noted in staging
    // order and refer to the list as it stood before any change, so they are sorted and handed
    // over with the insertions in one call.
    if (!key.reset && key.base == key.number) {
      const std::span<size_t> out(removed.data() + removed_start[k], removed_start[k + 1] - removed_start[k]);
      std::sort(out.begin(), out.end());
      LexicalMap::ListSlot& slot = edit.own_slot(*key.number);
      slot.list->merge(out, views);
      // The slot's old bytes are taken off the total before the slot is overwritten with the new
      // figure.
      m.list_bytes_ = sat_add(sat_sub(m.list_bytes_, slot.bytes), key.bytes);
      slot.bytes = key.bytes;
    } else {
      LexicalMap::ListSlot& slot = m.lists_.mutable_at(*key.number);
      slot.list = make_recycled_shared<SharedPostingList>();
      slot.list->append(std::span<const SharedPostingList::PostingView>(views));
      m.list_bytes_ = sat_add(sat_sub(m.list_bytes_, slot.bytes), key.bytes);
      slot.bytes = key.bytes;
    }
  }

  // The table and the change record: each key once.
  for (uint32_t k = 0; k < n; ++k) {
    const Key& key = keys_[k];
    // The key kept its number throughout, so its table entry is still right and only its list
    // changed.
    if (!key.keyed) {
      edit.touch_key(key.term, key.field);
      continue;
    }
    if (key.base && !key.number) {
      m.table_.erase(key.term, key.field);
      m.term_bytes_ = sat_sub(m.term_bytes_, key.term.size());
    } else if (!key.base && key.number) {
      m.table_.insert(key.term, key.field, *key.number);
      m.term_bytes_ = sat_add(m.term_bytes_, key.term.size());
    } else if (key.base && key.number && *key.base != *key.number) {
      // The term was in the table before and still is, so only its number is replaced and the term
      // bytes stay the same.
      m.table_.insert(key.term, key.field, *key.number);
    }
    // Also reached when the number came back unchanged, as the list behind it is new, and when a
    // key came and went within the batch, which is recorded as absent.
    edit.record_change(key.term, key.field, key.number);
  }
  // The batch's stack has the numbers in the order they were given up during staging; the releases
  // above ran in list number order, which would change which number is reused next.
  m.free_lists_ = free_;
  // Lists have just been merged or replaced, so the keys' list pointers and noted indexes no
  // longer apply and are dropped before more rows are staged.
  start();
}

}  // namespace qe
