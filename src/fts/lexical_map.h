// LexicalMap: the in-memory inverted index of rows not yet sealed.
//
// For every (term, field) it holds the postings of the rows whose text in
// that field contains the term (positions and tf), and for every field the
// length of every row (one more than its largest token position, 0 without
// tokens). Rows are appended at the end or replaced in place; emptied lists
// go on a free stack and their numbers are reused last in, first out, so the
// numbers held by table entries never move.
//
// Copies are cheap: posting lists, the list table, the field columns and the
// key table are shared between a map and its copies in small pieces, and a
// change copies only the pieces it touches while they are shared, so a
// writer's working copy costs what its rows touch, not what the map holds.
// (Appending to a list rebuilds only its last leaf; placing a replaced row's
// posting in a list, or taking it out, rebuilds only the leaf it lies in.) The
// byte estimate for memory accounting is kept as changes happen; it equals
// what estimate_lexical_map_bytes computes by walking the map.
//
// A map is changed only through a copy no reader can see, and readers take
// no lock. The shared pieces' reference counts are plain integers (see
// PlainShared), so every map copied from one another shares one lock, taken
// only where counts change: copying a map, changing one and freeing one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fts/grouped_field_tokens.h"
#include "fts/lexical_index_error.h"
#include "fts/lexical_key_table.h"
#include "fts/persistent_vector.h"
#include "fts/posting_list.h"
#include "fts/shared_posting_list.h"
#include "fts/token.h"
#include "fts/tokenizer_config.h"
#include "sys/plain_shared.h"
#include "sys/result.h"

namespace qe {

struct FieldLengthColumn {
  uint16_t field = 0;
  std::vector<uint32_t> lengths;  // one per row of the map
  bool operator==(const FieldLengthColumn&) const = default;
};

// Field id to text; fields are indexed in ascending id order.
using LexicalTextFields = std::map<uint16_t, std::string_view>;

enum class LexicalInsertMode : uint8_t { Append, Insert };

// One field of a row whose text was grouped ahead.
struct GroupedField {
  uint16_t field = 0;
  GroupedFieldText text;
};

struct LexicalMapEntry {
  LexicalKey key;
  uint64_t list = 0;
};

struct LexicalRegion;
class LexicalPiecesGuard;

// The map's keys in (term bytes, field) order, as region builds walk them,
// kept per version of the map's keys and lists: a cell is shared by the
// copies of a map until one of them enters or removes a key or changes a
// list, which gives that copy a new cell holding the cell before (its base)
// and the changes since. A cell is made once a reader has its key order or
// has built a region from it. The first reader that needs a cell's order
// makes it once: from the nearest base whose order is made, by merging in
// the key changes, or by a full sort of the key table when there is none.
// A region build starts from the region of the nearest made cell while
// someone still holds that region, and redoes only the keys changed since;
// a list that only had postings appended keeps the full blocks of its
// stream there.
// A chain of more than kMaxDepth unread cells, or a cell of more than
// kMaxChanges changes, is cut (the next reader sorts and builds in full), so
// writes without reads keep no growing history.
struct LexicalKeyOrderCell {
  static constexpr uint32_t kMaxDepth = 64;
  static constexpr size_t kMaxChanges = size_t{1} << 16;
  struct Change {
    LexicalKey key;
    std::optional<uint64_t> list;  // none: the key was removed
  };
  std::mutex mutex;
  std::shared_ptr<const std::vector<LexicalMapEntry>> sorted;  // once made
  std::weak_ptr<const LexicalRegion> region;                  // built from this version
  bool made = false;                                           // sorted or region set
  std::shared_ptr<LexicalKeyOrderCell> base;                   // until made
  std::vector<Change> changes;                                 // key changes since base, in order
  std::vector<LexicalKey> touched;                             // keys whose lists changed since base
  std::vector<LexicalKey> edited;  // those of them changed other than by appending postings
  uint32_t depth = 0;                                          // cells up to the base made
};

// A region built from an earlier version of a map, still held, and the keys
// whose lists (or presence) changed since, in (term bytes, field) order;
// appended[k] is true when changed[k] kept its list and the list only had
// postings appended (so its earlier postings, and their rows' lengths, are
// as the region has them).
struct LexicalRegionBase {
  std::shared_ptr<const LexicalRegion> region;
  std::vector<LexicalKey> changed;
  std::vector<bool> appended;
};

class LexicalMap {
 public:
  LexicalMap() = default;
  LexicalMap(const LexicalMap& other);
  LexicalMap(LexicalMap&&) = default;  // the lock goes with the pieces
  LexicalMap& operator=(const LexicalMap& other);
  LexicalMap& operator=(LexicalMap&& other) noexcept;
  ~LexicalMap();

  uint32_t row_count() const { return row_count_; }
  uint64_t list_count() const { return lists_.size(); }
  // Postings in list `number` (0 past the end or for an emptied list).
  uint64_t list_size(uint64_t number) const;
  // A copy of list `number` (empty past the end).
  PostingList list_postings(uint64_t number) const;
  // List `number` itself, null past the end or for an emptied list.
  const SharedPostingList* list(uint64_t number) const;
  // Copies of the field columns, ascending by field id.
  std::vector<FieldLengthColumn> field_lengths() const;
  std::optional<FieldLengthColumn> field_column(uint16_t field) const;
  const std::vector<uint64_t>& free_lists() const { return free_lists_; }
  std::optional<uint64_t> find_list(std::string_view term, uint16_t field) const;
  uint64_t key_count() const { return table_.size(); }
  // The estimate from the figures kept as the map changes: constant time
  // apart from one term per field column.
  uint64_t estimated_bytes() const;
  // True when the two maps hold the same list object at `number` (shared,
  // not copied).
  bool shares_list_with(const LexicalMap& other, uint64_t number) const;
  // Every table entry in ascending (term bytes, field) order, made once per
  // key set (see LexicalKeyOrderCell).
  std::shared_ptr<const std::vector<LexicalMapEntry>> sorted_keys() const;
  // The region a build may start from, none when no earlier region of this
  // map's lineage is reachable.
  std::optional<LexicalRegionBase> region_base() const;
  // Records `region` as built from this version of the map.
  void keep_region(const std::shared_ptr<const LexicalRegion>& region) const;

 private:
  friend Result<uint32_t, LexicalIndexError> add_row_to_lexical_map(LexicalMap&, const Tokenizer&,
                                                                    const LexicalTextFields&);
  friend Result<void, LexicalIndexError> remove_row_from_lexical_map(LexicalMap&, const Tokenizer&, uint32_t,
                                                                     const LexicalTextFields&,
                                                                     const LexicalTextFields&);
  friend Result<uint32_t, LexicalIndexError> add_grouped_row_to_lexical_map(LexicalMap&,
                                                                            std::span<const GroupedField>);
  friend Result<void, PostingStreamError> add_grouped_field_to_lexical_map(LexicalMap&, uint32_t, uint16_t,
                                                                           const GroupedFieldText&,
                                                                           LexicalInsertMode);
  friend uint64_t estimate_lexical_map_bytes(const LexicalMap&);
  friend std::vector<struct LexicalMapEntry> collect_lexical_map_postings(const LexicalMap&);
  friend class LexicalMapEditor;
  friend class LexicalAppendBatch;
  friend struct LexicalMapTestAccess;  // defined by tests only

  struct ListSlot {
    PlainShared<SharedPostingList> list;  // null for an emptied list
    uint64_t bytes = 0;                    // 32 x postings + 4 x their positions
    // The list table's leaves lend their slots to their copies.
    ListSlot lend() const { return {list.lend(), bytes}; }
    void claim() { list.claim(); }
    void forget() { list.forget(); }
  };
  struct ColumnSlot {
    uint16_t field = 0;
    // A write copies the last leaf while the installed map shares it: 512
    // bytes, a size the allocator serves from its per-thread cache.
    PersistentVector<uint32_t, 128, 16, 16> lengths;
  };

  // A document's terms land in scattered lists, so once the table is large
  // each term's path is a copy of its own, which increments the counts of
  // every child on its nodes (a copied leaf borrows its other slots' lists
  // instead: see LendingLeaf). Writes ask the cache for those counts ahead,
  // side by side, so what a path costs is mostly its chain of levels, not
  // its width;
  // wide nodes keep the top table, which every map copy copies, short (one
  // entry per 2,048 lists).
  PersistentVector<ListSlot, 8, 16, 16> lists_;
  std::vector<ColumnSlot> columns_;
  std::vector<uint64_t> free_lists_;
  LexicalKeyTable table_;
  std::shared_ptr<LexicalKeyOrderCell> key_order_ = std::make_shared<LexicalKeyOrderCell>();
  uint32_t row_count_ = 0;

  // The estimate's running parts.
  uint64_t list_bytes_ = 0;  // sum of the slots' bytes
  uint64_t term_bytes_ = 0;  // the live keys' term bytes
  uint64_t length_entries_ = 0;  // entries over all columns

  // The lock of the pieces' counts, shared by every copy; null until the
  // map first holds pieces (an empty map has none to count).
  std::shared_ptr<std::recursive_mutex> pieces_lock_;
  friend class LexicalPiecesGuard;
  // The copy, made while `guard` holds the pieces' lock.
  LexicalMap(const LexicalMap& other, const LexicalPiecesGuard& guard);
  void swap_with(LexicalMap& other) noexcept;
};

// Indexes the fields as the new row row_count(). A map already holding
// 2^32 - 1 rows refuses before changing anything. On a failure the row count
// stays, but postings and lengths already added for the row remain: callers
// that must stay consistent work on a copy.
[[nodiscard]] Result<uint32_t, LexicalIndexError> add_row_to_lexical_map(LexicalMap& map, const Tokenizer& tokenizer,
                                                                         const LexicalTextFields& fields);

// Replaces the postings of `row`: those of `previous` (the texts the row was
// indexed with) go, `next` is indexed at the same row.
[[nodiscard]] Result<void, LexicalIndexError> remove_row_from_lexical_map(LexicalMap& map,
                                                                          const Tokenizer& tokenizer, uint32_t row,
                                                                          const LexicalTextFields& previous,
                                                                          const LexicalTextFields& next);

// The step both share: one field text's tokens at `row`.
[[nodiscard]] Result<void, PostingStreamError> add_field_tokens_to_lexical_map(LexicalMap& map, uint32_t row,
                                                                               uint16_t field,
                                                                               std::span<const Token> tokens,
                                                                               LexicalInsertMode mode);

// add_row_to_lexical_map with the fields' texts grouped already (fields in
// ascending id order): the same map, without analysing anything.
[[nodiscard]] Result<uint32_t, LexicalIndexError> add_grouped_row_to_lexical_map(LexicalMap& map,
                                                                                 std::span<const GroupedField> fields);

// What every one of them ends in: one grouped field text at `row`.
[[nodiscard]] Result<void, PostingStreamError> add_grouped_field_to_lexical_map(LexicalMap& map, uint32_t row,
                                                                                uint16_t field,
                                                                                const GroupedFieldText& text,
                                                                                LexicalInsertMode mode);

// The byte estimate by a walk of the whole map (every sum saturating).
[[nodiscard]] uint64_t estimate_lexical_map_bytes(const LexicalMap& map);

// Every table entry in ascending (term bytes, field) order.
[[nodiscard]] std::vector<LexicalMapEntry> collect_lexical_map_postings(const LexicalMap& map);

}  // namespace qe
