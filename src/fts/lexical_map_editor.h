// The lexical map's mutations, shared by the row-at-a-time calls and by
// LexicalMapBatch: each keeps the byte estimate's running parts current and
// records key and list changes in the map's key order cell.
//
// Internal to the map's own sources.
#pragma once

#include <algorithm>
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
#include "sys/recycling_allocator.h"

namespace qe::lexical_map_detail {

inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
inline constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? kU64Max : out;
}
inline uint64_t sat_sub(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

// One posting's figure in the estimate: its record and its positions.
inline uint64_t posting_bytes(uint64_t positions) { return sat_add(32, sat_mul(4, positions)); }

// The key table grows by one entry per key, so the entries it can hold
// before growing are the entries it holds.
inline constexpr uint64_t kBytesPerKey = 41;

// The estimate from its running parts.
inline uint64_t estimate_from_parts(uint64_t keys, uint64_t term_bytes, uint64_t lists, uint64_t list_bytes,
                                    uint64_t columns, uint64_t length_entries, uint64_t free_lists) {
  uint64_t total = sat_add(sat_mul(kBytesPerKey, keys), term_bytes);
  total = sat_add(total, sat_mul(24, lists));
  total = sat_add(total, list_bytes);
  total = sat_add(total, sat_mul(32, columns));
  total = sat_add(total, sat_mul(4, length_entries));
  return sat_add(total, sat_mul(8, free_lists));
}

}  // namespace qe::lexical_map_detail

namespace qe {

class LexicalMapEditor {
 public:
  explicit LexicalMapEditor(LexicalMap& map) : m_(map) {}

  // The slot at `number` with its list, both made private to this map
  // first when they are shared.
  LexicalMap::ListSlot& own_slot(uint64_t number) {
    LexicalMap::ListSlot& slot = m_.lists_.mutable_at(number);
    if (!slot.list) {
      slot.list = make_recycled_shared<SharedPostingList>();
    } else if (slot.list.use_count() > 1) {
      slot.list = make_recycled_shared<SharedPostingList>(*slot.list);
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

  // The number a new list takes: a free one first (last in, first out),
  // else one past the end.
  uint64_t take_list_number() {
    if (!m_.free_lists_.empty()) {
      const uint64_t number = m_.free_lists_.back();
      m_.free_lists_.pop_back();
      release_list(number);
      return number;
    }
    m_.lists_.push_back({});
    return m_.lists_.size() - 1;
  }

  // A new list holding one posting.
  uint64_t new_list(const LexicalPosting& posting) {
    const uint64_t number = take_list_number();
    LexicalMap::ListSlot& slot = own_slot(number);
    slot.list->push_back(posting);
    add_bytes(slot, lexical_map_detail::posting_bytes(posting.positions.size()));
    return number;
  }

  void insert_key(std::string_view term, uint16_t field, uint64_t number) {
    m_.table_.insert(term, field, number);
    m_.term_bytes_ = lexical_map_detail::sat_add(m_.term_bytes_, term.size());
    record_change(term, field, number);
  }

  void erase_key(std::string_view term, uint16_t field) {
    if (!m_.table_.erase(term, field)) return;
    m_.term_bytes_ = lexical_map_detail::sat_sub(m_.term_bytes_, term.size());
    record_change(term, field, std::nullopt);
  }

  // Records that the list of (term, field) changed.
  void touch_key(std::string_view term, uint16_t field) {
    if (LexicalKeyOrderCell* cell = order_cell()) cell->touched.push_back(LexicalKey{std::string(term), field});
  }
  // Records that (term, field) entered the table with `list`, or left it.
  void record_change(std::string_view term, uint16_t field, std::optional<uint64_t> list) {
    if (LexicalKeyOrderCell* cell = order_cell())
      cell->changes.push_back({LexicalKey{std::string(term), field}, list});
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

  // The row's length in `field`: one more than its largest token position.
  void set_length(uint32_t row, uint16_t field, std::span<const Token> tokens) {
    uint32_t length = 0;
    for (const Token& t : tokens)
      length = std::max(length, t.position == lexical_map_detail::kU32Max ? lexical_map_detail::kU32Max : t.position + 1);
    LexicalMap::ColumnSlot& c = column(field);
    if (row < c.lengths.size()) {
      c.lengths.mutable_at(row) = length;
    } else {
      while (c.lengths.size() < row) push_length(c, 0);
      push_length(c, length);
    }
  }

  // A replaced row's lengths go to 0 in every column.
  void clear_lengths(uint32_t row) {
    for (LexicalMap::ColumnSlot& c : m_.columns_) {
      if (row < c.lengths.size()) c.lengths.mutable_at(row) = 0;
    }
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
    map.lists_.prefetch_paths(numbers, [](const LexicalMap::ListSlot& slot) { prefetch_shared_count(slot.list); });
    for (size_t number : numbers) {
      if (const SharedPostingList* list = map.lists_[number].list.get()) list->prefetch_counts();
    }
    for (size_t number : numbers) {
      if (const SharedPostingList* list = map.lists_[number].list.get()) list->prefetch_tail();
    }
  }

 private:
  // This map's own order cell, ready for a change, found once per editor:
  // a new one after the shared or made cell, unless the map holds an
  // unmade cell alone. Null when the cell has no base (the next reader
  // sorts and builds in full, so there is no change to keep), or once the
  // cell has reached its change limit and was cut.
  LexicalKeyOrderCell* order_cell() {
    if (!cell_found_) {
      cell_ = own_order_cell();
      cell_found_ = true;
    }
    if (cell_ && cell_->changes.size() + cell_->touched.size() >= LexicalKeyOrderCell::kMaxChanges) {
      cell_->base.reset();
      cell_->changes = {};
      cell_->touched = {};
      cell_ = nullptr;
    }
    return cell_;
  }

  LexicalKeyOrderCell* own_order_cell() {
    std::shared_ptr<LexicalKeyOrderCell>& cell = m_.key_order_;
    bool own = false;
    if (cell.use_count() == 1) {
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
    return cell->base ? cell.get() : nullptr;
  }

  LexicalMap& m_;
  LexicalKeyOrderCell* cell_ = nullptr;
  bool cell_found_ = false;
};

}  // namespace qe
