#include "fts/lexical_append_batch.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "fts/lexical_map_editor.h"
#include "sys/prefetch.h"

namespace qe {
namespace {

using namespace lexical_map_detail;

constexpr uint32_t kNoEntry = std::numeric_limits<uint32_t>::max();

// The checks a row-by-row append makes of one grouped term's positions (a
// tf of their count always matches; the row is always above the list's
// last, as every row of the map is below the new one).
Result<void, PostingStreamError> check_positions(std::span<const uint32_t> positions) {
  if (positions.empty()) return Err(PostingStreamError(PostingStreamError::ZeroTermFrequency{}));
  return check_positions_ascend(positions);
}

// The working lists of add_row, one set per thread.
struct RowScratch {
  std::vector<uint64_t> hashes;    // per term of the row, fields in order
  std::vector<uint32_t> entries;   // the same terms' entries, kNoEntry until known
  std::vector<LexicalKeyProbe> probes;
  std::vector<size_t> probed;      // per probe: its term's place in `entries`
  std::vector<std::optional<uint64_t>> found;
};

RowScratch& row_scratch() {
  thread_local RowScratch scratch;
  return scratch;
}

// Lists changed by one flush step: their cache lines are asked for side by
// side before the step changes them.
constexpr size_t kFlushStep = 16;

}  // namespace

struct LexicalAppendBatch::Buffers {
  std::vector<Entry> entries;
  std::vector<uint64_t> slots;
  std::string terms;
  std::vector<Waiting> waiting;
  std::vector<uint32_t> positions;
  std::vector<Waiting> sorted;
  std::vector<uint64_t> starts;
  bool lent = false;
};

namespace {
// Room beyond this is given back when a batch ends.
constexpr size_t kKeptBytes = size_t{64} << 20;
}  // namespace

void LexicalAppendBatch::swap_buffers(Buffers& kept) noexcept {
  entries_.swap(kept.entries);
  slots_.swap(kept.slots);
  terms_.swap(kept.terms);
  waiting_.swap(kept.waiting);
  positions_.swap(kept.positions);
  sorted_.swap(kept.sorted);
  starts_.swap(kept.starts);
}

LexicalAppendBatch::Buffers& LexicalAppendBatch::thread_buffers() {
  thread_local Buffers kept;
  return kept;
}

LexicalAppendBatch::LexicalAppendBatch(LexicalMap& map) : map_(map) {
  Buffers& kept = thread_buffers();
  if (kept.lent) return;
  swap_buffers(kept);
  kept.lent = true;
  borrowed_ = true;
}

LexicalAppendBatch::~LexicalAppendBatch() {
  if (!borrowed_) return;
  clear();
  Buffers& kept = thread_buffers();
  kept.lent = false;
  auto too_big = [](const auto& v) { return v.capacity() * sizeof(v[0]) > kKeptBytes; };
  if (too_big(entries_) || too_big(slots_) || too_big(terms_) || too_big(waiting_) || too_big(positions_) ||
      too_big(sorted_) || too_big(starts_))
    return;  // the room goes with the batch; the thread keeps empty lists
  swap_buffers(kept);
}

// A slot holds its entry's hash's high half beside the entry + 1, so a probe
// reads an entry only when the halves agree.
namespace {
uint64_t slot_of(uint64_t hash, uint32_t entry) { return (hash & ~uint64_t{0xffffffff}) | (uint64_t{entry} + 1); }
}  // namespace

uint32_t LexicalAppendBatch::find_entry(std::string_view term, uint16_t field, uint64_t hash) const {
  if (slots_.empty()) return kNoEntry;
  const size_t mask = slots_.size() - 1;
  const uint64_t high = hash & ~uint64_t{0xffffffff};
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return kNoEntry;
    if ((slot & ~uint64_t{0xffffffff}) != high) continue;
    const uint32_t entry = static_cast<uint32_t>(slot) - 1;
    const Entry& e = entries_[entry];
    if (e.hash == hash && e.field == field && term_of(e) == term) return entry;
  }
}

void LexicalAppendBatch::prefetch_slot(uint64_t hash) const {
  if (!slots_.empty()) prefetch_read(&slots_[hash & (slots_.size() - 1)]);
}

void LexicalAppendBatch::index_entry(uint32_t entry) {
  if (2 * entries_.size() > slots_.size()) {
    slots_.assign(std::bit_ceil(std::max<size_t>(1024, 4 * entries_.size())), 0);  // a power of two
    const size_t mask = slots_.size() - 1;
    for (uint32_t e = 0; e < entries_.size(); ++e) {
      size_t at = entries_[e].hash & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = slot_of(entries_[e].hash, e);
    }
    return;
  }
  const size_t mask = slots_.size() - 1;
  size_t at = entries_[entry].hash & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = slot_of(entries_[entry].hash, entry);
}

Result<uint32_t, LexicalIndexError> LexicalAppendBatch::add_row(std::span<const GroupedField> fields) {
  LexicalMap& map = map_;
  if (map.row_count_ == kU32Max) return Err(LexicalIndexError::row_count_exhausted(map.row_count_));

  // Every term's entry, the map asked (side by side) only for the keys
  // the batch has not met. That reads the map alone, so a map whose table
  // names a list it does not hold, where a row-by-row add gives the key a
  // new list, can still take this row the row-by-row way.
  RowScratch& scratch = row_scratch();
  scratch.hashes.clear();
  scratch.entries.clear();
  scratch.probes.clear();
  scratch.probed.clear();
  // The hashes first, asking for their slots, so the probes' misses overlap.
  for (const GroupedField& f : fields) {
    for (size_t k = 0; k < f.text.term_count(); ++k) {
      const uint64_t hash = hash_lexical_key(f.text.term(k), f.field);
      prefetch_slot(hash);
      scratch.hashes.push_back(hash);
    }
  }
  for (const GroupedField& f : fields) {
    for (size_t k = 0; k < f.text.term_count(); ++k) {
      const std::string_view term = f.text.term(k);
      const uint32_t entry = find_entry(term, f.field, scratch.hashes[scratch.entries.size()]);
      if (entry == kNoEntry) {
        scratch.probes.push_back({term, f.field});
        scratch.probed.push_back(scratch.entries.size());
      }
      scratch.entries.push_back(entry);
    }
  }
  std::vector<std::optional<uint64_t>>& found = scratch.found;
  found.assign(scratch.probes.size(), std::nullopt);
  if (!scratch.probes.empty()) map.table_.find_many(scratch.probes, found);
  for (const std::optional<uint64_t>& f : found) {
    if (f && *f >= map.lists_.size()) {
      QE_TRY_VOID(flush());
      return add_grouped_row_to_lexical_map(map, fields);
    }
  }

  const LexicalPiecesGuard guard = LexicalPiecesGuard::for_change(map);
  LexicalMapEditor edit(map);
  const uint32_t row = map.row_count_;
  size_t term_at = 0, probe_at = 0;
  for (const GroupedField& f : fields) {
    // The row's length in this field, as a row-by-row add sets it.
    const uint32_t length = f.text.length();
    LexicalMap::ColumnSlot& column = edit.column(f.field);
    if (row < column.lengths.size()) {
      column.lengths.mutable_at(row) = length;
    } else {
      while (column.lengths.size() < row) edit.push_length(column, 0);
      edit.push_length(column, length);
    }
    for (size_t k = 0; k < f.text.term_count(); ++k, ++term_at) {
      const std::span<const uint32_t> positions = f.text.positions(k);
      QE_TRY_VOID(check_positions(positions));
      uint32_t entry = scratch.entries[term_at];
      if (entry == kNoEntry) {
        // A key first met here: the map's list, or a new one in the order
        // of first rows.
        const std::string_view term = f.text.term(k);
        const std::optional<uint64_t>& number = found[probe_at++];
        Entry e;
        e.hash = scratch.hashes[term_at];
        e.term_begin = terms_.size();
        e.term_size = term.size();
        e.field = f.field;
        e.is_new = !number.has_value();
        e.number = number.value_or(0);
        terms_.append(term);
        if (e.is_new) {
          ++new_keys_;
          new_term_bytes_ = sat_add(new_term_bytes_, term.size());
          const std::vector<uint64_t>& free = map.free_lists_;
          if (new_keys_ <= free.size()) reused_bytes_ += map.lists_[free[free.size() - new_keys_]].bytes;
        }
        entry = static_cast<uint32_t>(entries_.size());
        entries_.push_back(e);
        index_entry(entry);
      }
      ++entries_[entry].postings;
      waiting_.push_back({entry, row, positions_.size(), term_frequency_of(positions)});
      positions_.insert(positions_.end(), positions.begin(), positions.end());
      waiting_bytes_ = sat_add(waiting_bytes_, posting_bytes(positions.size()));
    }
  }
  map.row_count_ = row + 1;
  edit.fit_columns();
  return row;
}

uint64_t LexicalAppendBatch::estimated_bytes() const {
  const LexicalMap& map = map_;
  const uint64_t free = map.free_lists_.size();
  const uint64_t reused = std::min<uint64_t>(new_keys_, free);
  return estimate_of(sat_add(map.table_.size(), new_keys_), sat_add(map.term_bytes_, new_term_bytes_),
                     sat_add(map.lists_.size(), new_keys_ - reused),
                     sat_add(sat_sub(map.list_bytes_, reused_bytes_), waiting_bytes_), map.columns_.size(),
                     map.length_entries_, free - reused);
}

Result<void, LexicalIndexError> LexicalAppendBatch::flush() {
  if (waiting_.empty()) {
    clear();
    return Ok{};
  }
  const LexicalPiecesGuard guard = LexicalPiecesGuard::for_change(map_);
  LexicalMapEditor edit(map_);

  // The postings by entry, rows ascending within each (a counting sort
  // that moves them, so the lists take them in order of memory).
  std::vector<uint64_t>& starts = starts_;
  starts.assign(entries_.size() + 1, 0);
  for (size_t e = 0; e < entries_.size(); ++e) starts[e + 1] = starts[e] + entries_[e].postings;
  std::vector<Waiting>& sorted = sorted_;
  sorted.resize(waiting_.size());
  for (const Waiting& w : waiting_) sorted[starts[w.entry]++] = w;
  // Each start moved to the next entry's: shift them back.
  for (size_t e = entries_.size(); e > 0; --e) starts[e] = starts[e - 1];
  starts[0] = 0;

  std::vector<SharedPostingList::PostingView> views;
  std::vector<std::optional<uint64_t>> step_lists;
  std::vector<size_t> numbers;
  for (size_t first = 0; first < entries_.size(); first += kFlushStep) {
    const size_t last = std::min(entries_.size(), first + kFlushStep);
    step_lists.clear();
    for (size_t e = first; e < last; ++e)
      if (!entries_[e].is_new) step_lists.push_back(entries_[e].number);
    edit.prefetch_lists(step_lists, numbers);
    for (size_t e = first; e < last; ++e) {
      const Entry& entry = entries_[e];
      views.clear();
      uint64_t bytes = 0;
      for (uint64_t at = starts[e]; at < starts[e + 1]; ++at) {
        const Waiting& w = sorted[at];
        views.push_back({w.row, w.position_count, {positions_.data() + w.position_begin, w.position_count}});
        bytes = sat_add(bytes, posting_bytes(w.position_count));
      }
      const std::string_view term = term_of(entry);
      // A new key's list takes its number as its first row met it.
      const uint64_t number = entry.is_new ? edit.new_empty_list() : entry.number;
      LexicalMap::ListSlot& slot = edit.own_slot(number);
      slot.list->append(std::span<const SharedPostingList::PostingView>(views));
      edit.add_bytes(slot, bytes);
      if (entry.is_new) {
        edit.insert_key(term, entry.field, number);
        if (views.size() > 1) edit.touch_key(term, entry.field, true);
      } else {
        edit.touch_key(term, entry.field, true);
      }
    }
  }
  sorted_.clear();
  clear();
  return Ok{};
}

void LexicalAppendBatch::clear() {
  entries_.clear();
  slots_.clear();  // made again, empty, by the next entry
  terms_.clear();
  waiting_.clear();
  positions_.clear();
  new_keys_ = 0;
  new_term_bytes_ = 0;
  reused_bytes_ = 0;
  waiting_bytes_ = 0;
}

}  // namespace qe
