// The lexical map's mutations as its own code makes them: each keeps the
// byte estimate's running parts current. Only the map's own sources include
// this header.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fts/lexical_map.h"
#include "sys/prefetch.h"

namespace qe {
namespace lexical_map_detail {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? kU64Max : out;
}
inline uint64_t sat_sub(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

// One posting's figure in the estimate: its record and its positions.
inline uint64_t posting_bytes(uint64_t positions) { return sat_add(32, sat_mul(4, positions)); }
inline uint64_t posting_bytes(const LexicalPosting& p) { return posting_bytes(p.positions.size()); }

// The key table grows by one entry per key, so the entries it can hold
// before growing are the entries it holds.
constexpr uint64_t kBytesPerKey = 41;

// The estimate from its parts (every sum saturating).
inline uint64_t estimate_of(uint64_t keys, uint64_t term_bytes, uint64_t lists, uint64_t list_bytes, uint64_t columns,
                            uint64_t length_entries, uint64_t free_lists) {
  uint64_t total = sat_add(sat_mul(kBytesPerKey, keys), term_bytes);
  total = sat_add(total, sat_mul(24, lists));
  total = sat_add(total, list_bytes);
  total = sat_add(total, sat_mul(32, columns));
  total = sat_add(total, sat_mul(4, length_entries));
  return sat_add(total, sat_mul(8, free_lists));
}

}  // namespace lexical_map_detail

// Holds the lock of a map's pieces' counts, if the map has one (a map
// without holds no pieces).
class LexicalPiecesGuard {
 public:
  explicit LexicalPiecesGuard(const LexicalMap& map) : lock_(map.pieces_lock_.get()) {
    if (lock_ != nullptr) lock_->lock();
  }
  ~LexicalPiecesGuard() {
    if (lock_ != nullptr) lock_->unlock();
  }
  LexicalPiecesGuard(const LexicalPiecesGuard&) = delete;
  LexicalPiecesGuard& operator=(const LexicalPiecesGuard&) = delete;

  // For a change, which may give the map its first pieces.
  static LexicalPiecesGuard for_change(LexicalMap& map) {
    if (!map.pieces_lock_) map.pieces_lock_ = std::make_shared<std::recursive_mutex>();
    return LexicalPiecesGuard(map);
  }

 private:
  std::recursive_mutex* lock_;
};

// The map's mutations, each keeping the estimate's parts current.
class LexicalMapEditor {
 public:
  explicit LexicalMapEditor(LexicalMap& map) : m_(map) {}

  // The slot at `number` with its list, both made private to this map
  // first when they are shared.
  LexicalMap::ListSlot& own_slot(uint64_t number) {
    LexicalMap::ListSlot& slot = m_.lists_.mutable_at(number);
    if (!slot.list) {
      slot.list = PlainShared<SharedPostingList>::make();
    } else if (slot.list.use_count() > 1) {
      slot.list = PlainShared<SharedPostingList>::make(*slot.list);
    }
    return slot;
  }

  void add_bytes(LexicalMap::ListSlot& slot, uint64_t bytes) {
    slot.bytes = lexical_map_detail::sat_add(slot.bytes, bytes);
    m_.list_bytes_ = lexical_map_detail::sat_add(m_.list_bytes_, bytes);
  }
  void remove_bytes(LexicalMap::ListSlot& slot, uint64_t bytes) {
    slot.bytes = lexical_map_detail::sat_sub(slot.bytes, bytes);
    m_.list_bytes_ = lexical_map_detail::sat_sub(m_.list_bytes_, bytes);
  }

  void release_list(uint64_t number) {
    LexicalMap::ListSlot& slot = m_.lists_.mutable_at(number);
    m_.list_bytes_ = lexical_map_detail::sat_sub(m_.list_bytes_, slot.bytes);
    slot.list.reset();
    slot.bytes = 0;
  }

  // The number of a new, empty list: a free number first, else a new one.
  uint64_t new_empty_list() {
    uint64_t number;
    if (!m_.free_lists_.empty()) {
      number = m_.free_lists_.back();
      m_.free_lists_.pop_back();
      release_list(number);
    } else {
      number = m_.lists_.size();
      m_.lists_.push_back({});
    }
    return number;
  }

  // A new list holding one posting: a free number first, else a new one.
  uint64_t new_list(const LexicalPosting& posting) {
    const uint64_t number = new_empty_list();
    const uint64_t bytes = lexical_map_detail::posting_bytes(posting);
    LexicalMap::ListSlot& slot = own_slot(number);
    slot.list->push_back(posting);
    add_bytes(slot, bytes);
    return number;
  }

  void insert_key(std::string_view term, uint16_t field, uint64_t number) {
    m_.table_.insert(term, field, number);
    m_.term_bytes_ = lexical_map_detail::sat_add(m_.term_bytes_, term.size());
    if (LexicalKeyOrderCell* cell = own_order_cell())
      cell->changes.push_back({LexicalKey{std::string(term), field}, number});
  }

  void erase_key(std::string_view term, uint16_t field) {
    if (!m_.table_.erase(term, field)) return;
    m_.term_bytes_ = lexical_map_detail::sat_sub(m_.term_bytes_, term.size());
    if (LexicalKeyOrderCell* cell = own_order_cell())
      cell->changes.push_back({LexicalKey{std::string(term), field}, std::nullopt});
  }

  // Records that the list of (term, field) changed: postings appended at
  // its end, or (`appended` false) put in or taken out elsewhere.
  void touch_key(std::string_view term, uint16_t field, bool appended) {
    LexicalKeyOrderCell* cell = own_order_cell();
    if (cell == nullptr) return;
    cell->touched.push_back(LexicalKey{std::string(term), field});
    if (!appended) cell->edited.push_back(cell->touched.back());
  }

  // This map's own order cell, ready for a change: a new one after the
  // shared or made cell, unless the map holds an unmade cell alone. Null
  // when the cell has no base (the next reader sorts and builds in full,
  // so there is no change to keep).
  LexicalKeyOrderCell* own_order_cell() {
    std::shared_ptr<LexicalKeyOrderCell>& cell = m_.key_order_;
    // A cell this editor already made its own stays so (the map is
    // private while it is edited): only the change count needs checking.
    bool own = cell.get() == owned_;
    if (!own && cell.use_count() == 1) {
      std::lock_guard<std::mutex> lock(cell->mutex);
      own = !cell->made;
    }
    if (!own) {
      auto next = std::make_shared<LexicalKeyOrderCell>();
      {
        std::lock_guard<std::mutex> lock(cell->mutex);
        if (cell->made) {
          next->base = cell;
          next->depth = 1;
        } else if (cell->base && cell->depth < LexicalKeyOrderCell::kMaxDepth) {
          next->base = cell;
          next->depth = cell->depth + 1;
        }
      }
      cell = std::move(next);
    }
    owned_ = cell.get();
    if (!cell->base) return nullptr;
    if (cell->changes.size() + cell->touched.size() >= LexicalKeyOrderCell::kMaxChanges) {
      cell->base.reset();
      cell->changes = {};
      cell->touched = {};
      cell->edited = {};
      return nullptr;
    }
    return cell.get();
  }

  LexicalMap::ColumnSlot& column(uint16_t field) {
    auto it = std::lower_bound(m_.columns_.begin(), m_.columns_.end(), field,
                               [](const LexicalMap::ColumnSlot& c, uint16_t f) { return c.field < f; });
    if (it == m_.columns_.end() || it->field != field) it = m_.columns_.insert(it, LexicalMap::ColumnSlot{field, {}});
    return *it;
  }

  void push_length(LexicalMap::ColumnSlot& column, uint32_t length) {
    column.lengths.push_back(length);
    ++m_.length_entries_;
  }

  // Every column to exactly row_count entries.
  void fit_columns() {
    for (LexicalMap::ColumnSlot& c : m_.columns_) {
      while (c.lengths.size() < m_.row_count_) push_length(c, 0);
      while (c.lengths.size() > m_.row_count_) {
        c.lengths.pop_back();
        --m_.length_entries_;
      }
    }
  }

  // Cache hints for the lists `found` names, in steps that each read only what
  // the step before asked for: the list table's paths and the lists' counts,
  // then each list's shared parts, then its last leaf.
  void prefetch_lists(std::span<const std::optional<uint64_t>> found, std::vector<size_t>& numbers) const {
    const LexicalMap& map = m_;
    numbers.clear();
    for (const std::optional<uint64_t>& f : found) {
      if (f && *f < map.lists_.size()) numbers.push_back(static_cast<size_t>(*f));
    }
    // A copied leaf borrows its other slots' lists (see LendingLeaf): only
    // the changed list's count is taken.
    map.lists_.prefetch_paths(numbers, [](const LexicalMap::ListSlot&) {});
    for (size_t number : numbers) prefetch_shared_count(map.lists_[number].list);
    for (size_t number : numbers) {
      if (const SharedPostingList* list = map.lists_[number].list.get()) list->prefetch_counts();
    }
    for (size_t number : numbers) {
      if (const SharedPostingList* list = map.lists_[number].list.get()) list->prefetch_tail();
    }
  }

 private:
  LexicalMap& m_;
  const LexicalKeyOrderCell* owned_ = nullptr;  // the map's cell, once made this editor's own
};

}  // namespace qe
