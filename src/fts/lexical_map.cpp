#include "fts/lexical_map.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "fts/analyzer.h"
#include "fts/grouped_field_tokens.h"
#include "fts/lexical_map_editor.h"
#include "sys/prefetch.h"

namespace qe {

namespace {

using namespace lexical_map_detail;


// The checks of validate_posting_list_input against a list's last row.
Result<void, PostingStreamError> check_after(const uint32_t* last_row, const LexicalPosting& p) {
  QE_TRY_VOID(check_posting_positions(p));
  if (last_row != nullptr && p.row <= *last_row) return Err(PostingStreamError::docids_not_ascending(p.row));
  return check_positions_ascend(p.positions);
}

// The working lists of add_grouped_field_to_lexical_map, one set per thread,
// and the grouped text of the row being added when it was not grouped ahead.
struct FieldTokenScratch {
  std::vector<LexicalKeyProbe> probes;
  std::vector<LexicalPosting> postings;  // the first probes.size() are this call's
  std::vector<std::optional<uint64_t>> found;
  std::vector<size_t> numbers;
  GroupedFieldTexts grouped;
  std::vector<GroupedField> grouped_fields;
};

FieldTokenScratch& field_token_scratch() {
  thread_local FieldTokenScratch scratch;
  return scratch;
}

}  // namespace


// Every member is copied here; a new one must be too. The size checked is
// the one the members have with libstdc++ on a 64-bit target.
#if defined(__GLIBCXX__) && UINTPTR_MAX == UINT64_MAX
static_assert(sizeof(LexicalMap) == 176, "copy every member in LexicalMap's copy constructor and swap_with");
#endif

LexicalMap::LexicalMap(const LexicalMap& other) : LexicalMap(other, LexicalPiecesGuard(other)) {}

LexicalMap::LexicalMap(const LexicalMap& other, const LexicalPiecesGuard&)
    : lists_(other.lists_),
      columns_(other.columns_),
      free_lists_(other.free_lists_),
      table_(other.table_),
      key_order_(other.key_order_),
      row_count_(other.row_count_),
      list_bytes_(other.list_bytes_),
      term_bytes_(other.term_bytes_),
      length_entries_(other.length_entries_),
      pieces_lock_(other.pieces_lock_) {}

LexicalMap& LexicalMap::operator=(const LexicalMap& other) {
  LexicalMap copy(other);
  swap_with(copy);
  return *this;  // the copy frees what this map held, under its lock
}

LexicalMap& LexicalMap::operator=(LexicalMap&& other) noexcept {
  LexicalMap taken(std::move(other));
  swap_with(taken);
  return *this;
}

void LexicalMap::swap_with(LexicalMap& other) noexcept {
  using std::swap;
  swap(lists_, other.lists_);
  swap(columns_, other.columns_);
  swap(free_lists_, other.free_lists_);
  swap(table_, other.table_);
  swap(key_order_, other.key_order_);
  swap(row_count_, other.row_count_);
  swap(list_bytes_, other.list_bytes_);
  swap(term_bytes_, other.term_bytes_);
  swap(length_entries_, other.length_entries_);
  swap(pieces_lock_, other.pieces_lock_);
}

LexicalMap::~LexicalMap() {
  // Every piece is dropped here, under the lock; the members left are
  // empty or counted by themselves.
  const LexicalPiecesGuard guard(*this);
  // A version replaced by a write holds the lists and leaves the write
  // copied, alone: their counts, then the counts of what each list frees,
  // are asked for a leaf at a time before anything is dropped.
  lists_.release([](const ListSlot& slot) { prefetch_shared_count(slot.list); },
                 [](const ListSlot& slot) {
                   if (slot.list.use_count() == 1) slot.list->prefetch_counts();
                 });
  columns_.clear();
}

uint64_t LexicalMap::estimated_bytes() const {
  return estimate_of(table_.size(), term_bytes_, lists_.size(), list_bytes_, columns_.size(), length_entries_,
                     free_lists_.size());
}

uint64_t LexicalMap::list_size(uint64_t number) const {
  if (number >= lists_.size() || !lists_[number].list) return 0;
  return lists_[number].list->size();
}

PostingList LexicalMap::list_postings(uint64_t number) const {
  if (number >= lists_.size() || !lists_[number].list) return {};
  return lists_[number].list->to_vector();
}

const SharedPostingList* LexicalMap::list(uint64_t number) const {
  if (number >= lists_.size()) return nullptr;
  return lists_[number].list.get();
}

namespace {

// A column's lengths, written into a vector sized once (no check of room per
// element).
std::vector<uint32_t> column_lengths(const PersistentVector<uint32_t, 128, 16, 16>& lengths) {
  std::vector<uint32_t> out(lengths.size());
  uint32_t* at = out.data();
  lengths.for_each([&](uint32_t v) { *at++ = v; });
  return out;
}

}  // namespace

std::vector<FieldLengthColumn> LexicalMap::field_lengths() const {
  std::vector<FieldLengthColumn> out;
  out.reserve(columns_.size());
  for (const ColumnSlot& c : columns_) out.push_back({c.field, column_lengths(c.lengths)});
  return out;
}

std::optional<FieldLengthColumn> LexicalMap::field_column(uint16_t field) const {
  for (const ColumnSlot& c : columns_) {
    if (c.field == field) return FieldLengthColumn{c.field, column_lengths(c.lengths)};
  }
  return std::nullopt;
}

std::optional<uint64_t> LexicalMap::find_list(std::string_view term, uint16_t field) const {
  return table_.find(term, field);
}

bool LexicalMap::shares_list_with(const LexicalMap& other, uint64_t number) const {
  return number < lists_.size() && number < other.lists_.size() && lists_[number].list &&
         lists_[number].list == other.lists_[number].list;
}

Result<void, PostingStreamError> add_field_tokens_to_lexical_map(LexicalMap& map, uint32_t row, uint16_t field,
                                                                 std::span<const Token> tokens,
                                                                 LexicalInsertMode mode) {
  GroupedFieldTexts& grouped = field_token_scratch().grouped;
  grouped.clear();
  grouped.add_tokens(tokens);
  return add_grouped_field_to_lexical_map(map, row, field, grouped.text(0), mode);
}

Result<void, PostingStreamError> add_grouped_field_to_lexical_map(LexicalMap& map, uint32_t row, uint16_t field,
                                                                  const GroupedFieldText& text,
                                                                  LexicalInsertMode mode) {
  const LexicalPiecesGuard guard = LexicalPiecesGuard::for_change(map);
  LexicalMapEditor edit(map);
  // 1-3. The row's length in this field.
  const uint32_t length = text.length();
  LexicalMap::ColumnSlot& column = edit.column(field);
  if (row < column.lengths.size()) {
    column.lengths.mutable_at(row) = length;
  } else {
    while (column.lengths.size() < row) edit.push_length(column, 0);
    edit.push_length(column, length);
  }
  if (text.term_count() == 0) return Ok{};

  // 5. One posting per distinct term: one lookup per term. The working
  // lists live in per-thread scratch that keeps its capacity (postings
  // included) from row to row: the lists copy what they keep.
  FieldTokenScratch& scratch = field_token_scratch();
  std::vector<LexicalKeyProbe>& probes = scratch.probes;
  std::vector<LexicalPosting>& postings = scratch.postings;
  probes.clear();
  if (postings.size() < text.term_count()) postings.resize(text.term_count());
  for (size_t k = 0; k < text.term_count(); ++k) {
    LexicalPosting& posting = postings[k];
    const std::span<const uint32_t> positions = text.positions(k);
    posting.positions.assign(positions.begin(), positions.end());
    posting.row = row;
    posting.tf = term_frequency_of(posting.positions);
    probes.push_back({text.term(k), field});
  }

  // Every lookup, then the cache hints for every list the row changes, and
  // only then the changes: once the map outgrows the cache each term's path
  // is a chain of misses, and taking them side by side overlaps them.
  std::vector<std::optional<uint64_t>>& found = scratch.found;
  found.assign(probes.size(), std::nullopt);
  map.table_.find_many(probes, found);
  edit.prefetch_lists(found, scratch.numbers);

  for (size_t t = 0; t < probes.size(); ++t) {
    const std::string_view term = probes[t].term;
    LexicalPosting& posting = postings[t];
    const uint64_t bytes = posting_bytes(posting);
    if (found[t] && *found[t] < map.lists_.size()) {
      const uint64_t number = *found[t];
      const SharedPostingList* current = map.lists_[number].list.get();
      const size_t size = current ? current->size() : 0;
      if (mode == LexicalInsertMode::Append) {
        const uint32_t last_row = size ? current->row(size - 1) : 0;
        QE_TRY_VOID(check_after(size ? &last_row : nullptr, posting));
        LexicalMap::ListSlot& slot = edit.own_slot(number);
        slot.list->push_back(posting);
        edit.add_bytes(slot, bytes);
        edit.touch_key(term, field, true);
      } else {
        QE_TRY_VOID(check_posting_positions(posting));
        const size_t at = size ? current->lower_bound_row(row) : 0;
        if (at < size && current->row(at) == row) return Err(PostingStreamError::docids_not_ascending(row));
        LexicalMap::ListSlot& slot = edit.own_slot(number);
        slot.list->insert(at, posting);
        edit.add_bytes(slot, bytes);
        edit.touch_key(term, field, false);
      }
      continue;
    }
    QE_TRY_VOID(check_after(nullptr, posting));
    const uint64_t number = edit.new_list(posting);
    edit.insert_key(term, field, number);
  }
  return Ok{};
}

Result<uint32_t, LexicalIndexError> add_row_to_lexical_map(LexicalMap& map, const Tokenizer& tokenizer,
                                                           const LexicalTextFields& fields) {
  if (map.row_count_ == kU32Max) return Err(LexicalIndexError::row_count_exhausted(map.row_count_));
  // Every field grouped first (the views index the shared buffers, so they
  // stay valid as more texts are added), then added as a grouped row.
  FieldTokenScratch& scratch = field_token_scratch();
  scratch.grouped.clear();
  scratch.grouped_fields.clear();
  for (const auto& [field, text] : fields) {
    scratch.grouped.add_text(tokenizer, text);
    scratch.grouped_fields.push_back(GroupedField{field, scratch.grouped.text(scratch.grouped.size() - 1)});
  }
  return add_grouped_row_to_lexical_map(map, scratch.grouped_fields);
}

Result<uint32_t, LexicalIndexError> add_grouped_row_to_lexical_map(LexicalMap& map,
                                                                   std::span<const GroupedField> fields) {
  if (map.row_count_ == kU32Max) return Err(LexicalIndexError::row_count_exhausted(map.row_count_));
  const LexicalPiecesGuard guard = LexicalPiecesGuard::for_change(map);
  const uint32_t row = map.row_count_;
  for (const GroupedField& f : fields)
    QE_TRY_VOID(add_grouped_field_to_lexical_map(map, row, f.field, f.text, LexicalInsertMode::Append));
  map.row_count_ = row + 1;
  LexicalMapEditor(map).fit_columns();
  return row;
}

Result<void, LexicalIndexError> remove_row_from_lexical_map(LexicalMap& map, const Tokenizer& tokenizer,
                                                            uint32_t row, const LexicalTextFields& previous,
                                                            const LexicalTextFields& next) {
  if (row >= map.row_count_) return Err(LexicalIndexError::replaced_row_outside_segment(row, map.row_count_));
  const LexicalPiecesGuard guard = LexicalPiecesGuard::for_change(map);
  LexicalMapEditor edit(map);
  for (const auto& [field, text] : previous) {
    const std::vector<Token> tokens = analyze_text(tokenizer, text);
    std::vector<std::string_view> terms;
    terms.reserve(tokens.size());
    for (const Token& t : tokens) terms.push_back(t.term);
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    // Every lookup first, side by side (see add_field_tokens_to_lexical_map).
    std::vector<LexicalKeyProbe> probes;
    probes.reserve(terms.size());
    for (std::string_view term : terms) probes.push_back({term, field});
    std::vector<std::optional<uint64_t>> found_lists(terms.size());
    map.table_.find_many(probes, found_lists);
    for (size_t t = 0; t < terms.size(); ++t) {
      const std::string_view term = terms[t];
      const std::optional<uint64_t>& found = found_lists[t];
      const SharedPostingList* current =
          found && *found < map.lists_.size() ? map.lists_[*found].list.get() : nullptr;
      const size_t at = current ? current->lower_bound_row(row) : 0;
      if (current == nullptr || current->empty() || at == current->size() || current->row(at) != row)
        return Err(LexicalIndexError::replaced_row_without_posting(row));
      const uint64_t bytes = posting_bytes(current->positions(at).size());
      LexicalMap::ListSlot& slot = edit.own_slot(*found);
      slot.list->erase(at);
      edit.remove_bytes(slot, bytes);
      edit.touch_key(term, field, false);
      if (slot.list->empty()) {
        edit.release_list(*found);
        edit.erase_key(term, field);
        map.free_lists_.push_back(*found);
      }
    }
  }
  for (LexicalMap::ColumnSlot& c : map.columns_) {
    if (row < c.lengths.size()) c.lengths.mutable_at(row) = 0;
  }
  for (const auto& [field, text] : next) {
    const std::vector<Token> tokens = analyze_text(tokenizer, text);
    QE_TRY_VOID(add_field_tokens_to_lexical_map(map, row, field, tokens, LexicalInsertMode::Insert));
  }
  edit.fit_columns();
  return Ok{};
}

uint64_t estimate_lexical_map_bytes(const LexicalMap& map) {
  uint64_t keys = 0, total = 0;
  map.table_.for_each([&](const LexicalKey& key, uint64_t) {
    ++keys;
    total = sat_add(total, key.term.size());
  });
  total = sat_add(total, sat_mul(kBytesPerKey, keys));
  total = sat_add(total, sat_mul(24, map.lists_.size()));
  map.lists_.for_each([&](const LexicalMap::ListSlot& slot) {
    if (!slot.list) return;
    slot.list->for_each([&](uint32_t, uint32_t, std::span<const uint32_t> positions) {
      total = sat_add(total, posting_bytes(positions.size()));
    });
  });
  total = sat_add(total, sat_mul(32, map.columns_.size()));
  for (const LexicalMap::ColumnSlot& c : map.columns_) total = sat_add(total, sat_mul(4, c.lengths.size()));
  return sat_add(total, sat_mul(8, map.free_lists_.size()));
}

namespace {

bool key_less(const LexicalKey& a, const LexicalKey& b) {
  const int c = std::string_view(a.term).compare(b.term);
  return c != 0 ? c < 0 : a.field < b.field;
}

// `base` with `changes` applied in order, still in key order.
std::vector<LexicalMapEntry> merge_key_changes(const std::vector<LexicalMapEntry>& base,
                                               std::vector<const LexicalKeyOrderCell::Change*> changes) {
  // The last change of each key decides it.
  std::stable_sort(changes.begin(), changes.end(), [](const auto* a, const auto* b) { return key_less(a->key, b->key); });
  std::vector<const LexicalKeyOrderCell::Change*> last;
  for (size_t i = 0; i < changes.size(); ++i)
    if (i + 1 == changes.size() || !(changes[i]->key == changes[i + 1]->key)) last.push_back(changes[i]);
  std::vector<LexicalMapEntry> out;
  out.reserve(base.size() + last.size());
  size_t b = 0;
  for (const LexicalKeyOrderCell::Change* c : last) {
    while (b < base.size() && key_less(base[b].key, c->key)) out.push_back(base[b++]);
    if (b < base.size() && base[b].key == c->key) ++b;
    if (c->list) out.push_back({c->key, *c->list});
  }
  out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(b), base.end());
  return out;
}

// The locks a reader holds on a chain of base cells, released deepest
// first. A cell's base goes only under the cell's own lock, so while the
// lock on a cell is held its base stays; releasing the shallower lock first
// would let that cell's holder drop the deeper cell while its lock is still
// being released.
class BaseChainLocks {
 public:
  BaseChainLocks() = default;
  BaseChainLocks(const BaseChainLocks&) = delete;
  BaseChainLocks& operator=(const BaseChainLocks&) = delete;
  ~BaseChainLocks() { release(); }

  void lock(std::mutex& mutex) { locks_.emplace_back(mutex); }
  void release() {
    while (!locks_.empty()) locks_.pop_back();
  }

 private:
  std::vector<std::unique_lock<std::mutex>> locks_;
};

}  // namespace

std::shared_ptr<const std::vector<LexicalMapEntry>> LexicalMap::sorted_keys() const {
  LexicalKeyOrderCell& cell = *key_order_;
  std::lock_guard<std::mutex> lock(cell.mutex);
  if (cell.sorted) return cell.sorted;
  // The unmade cells back to a made one (a cut chain ends without one).
  std::vector<LexicalKeyOrderCell*> chain{&cell};
  BaseChainLocks locks;
  std::shared_ptr<const std::vector<LexicalMapEntry>> base;
  for (LexicalKeyOrderCell* at = cell.base.get(); at != nullptr;) {
    locks.lock(at->mutex);
    if (at->sorted) {
      base = at->sorted;
      break;
    }
    chain.push_back(at);
    at = at->base.get();
  }
  std::vector<LexicalMapEntry> made;
  if (base) {
    std::vector<const LexicalKeyOrderCell::Change*> changes;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      for (const LexicalKeyOrderCell::Change& c : (*it)->changes) changes.push_back(&c);
    made = merge_key_changes(*base, std::move(changes));
  } else {
    made.reserve(table_.size());
    table_.for_each([&](const LexicalKey& key, uint64_t number) { made.push_back({key, number}); });
    std::sort(made.begin(), made.end(),
              [](const LexicalMapEntry& a, const LexicalMapEntry& b) { return key_less(a.key, b.key); });
  }
  locks.release();
  cell.sorted = std::make_shared<const std::vector<LexicalMapEntry>>(std::move(made));
  cell.made = true;
  cell.base.reset();
  cell.changes = {};
  cell.touched = {};
  cell.edited = {};
  return cell.sorted;
}

std::optional<LexicalRegionBase> LexicalMap::region_base() const {
  LexicalKeyOrderCell& cell = *key_order_;
  std::lock_guard<std::mutex> lock(cell.mutex);
  LexicalRegionBase out;
  if ((out.region = cell.region.lock())) return out;
  // The cells back to the nearest made one, which must still have its
  // region held; their changes name every key whose entry may differ.
  BaseChainLocks locks;
  std::vector<const LexicalKeyOrderCell*> chain{&cell};
  for (LexicalKeyOrderCell* at = cell.base.get(); at != nullptr; at = at->base.get()) {
    locks.lock(at->mutex);
    if (at->made) {
      out.region = at->region.lock();
      break;
    }
    chain.push_back(at);
  }
  if (!out.region) return std::nullopt;
  // Keys entered or removed, or whose lists changed other than at their
  // end, are built again in full; the others only had postings appended.
  std::vector<LexicalKey> edited;
  for (const LexicalKeyOrderCell* c : chain) {
    for (const LexicalKeyOrderCell::Change& change : c->changes) {
      out.changed.push_back(change.key);
      edited.push_back(change.key);
    }
    out.changed.insert(out.changed.end(), c->touched.begin(), c->touched.end());
    edited.insert(edited.end(), c->edited.begin(), c->edited.end());
  }
  locks.release();
  std::sort(out.changed.begin(), out.changed.end(), key_less);
  out.changed.erase(std::unique(out.changed.begin(), out.changed.end()), out.changed.end());
  std::sort(edited.begin(), edited.end(), key_less);
  out.appended.reserve(out.changed.size());
  for (const LexicalKey& key : out.changed)
    out.appended.push_back(!std::binary_search(edited.begin(), edited.end(), key, key_less));
  return out;
}

void LexicalMap::keep_region(const std::shared_ptr<const LexicalRegion>& region) const {
  LexicalKeyOrderCell& cell = *key_order_;
  std::lock_guard<std::mutex> lock(cell.mutex);
  cell.region = region;
  cell.made = true;
  cell.base.reset();
  cell.changes = {};
  cell.touched = {};
  cell.edited = {};
}

std::vector<LexicalMapEntry> collect_lexical_map_postings(const LexicalMap& map) { return *map.sorted_keys(); }

}  // namespace qe
