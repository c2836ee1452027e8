// LexicalMapBatch: many rows' changes to a lexical map, taken into each
// touched list once.
//
// A writer that adds and replaces many rows stages them here in the order it
// would make the row-at-a-time calls (add_row_to_lexical_map,
// remove_row_from_lexical_map). Field lengths and the row count change in
// the map at once. Postings go to flat storage of the batch, each tagged with
// its (term, field) key; per key the batch keeps the posting count and bytes
// the list would have, and the list numbers keys take and give up as lists
// fill and empty, so the map's byte estimate after every staged row is known
// without touching a list. finish() then changes each touched list once (its
// removals and insertions merged in one pass, or a new list built whole),
// enters and removes keys, and records each touched key once in the map's
// key order cell. The map it leaves holds what the same calls made one by one
// leave: the same postings, list numbers, free numbers, lengths and estimate.
//
// Refusals come when a row is staged, in the order the row-at-a-time calls
// make them. A refused row leaves the map and the batch part-changed, as a
// refused row-at-a-time call leaves the map: callers work on a copy and drop
// it. Every posting of the map must lie below its row count (true of maps
// changed only through these calls and the row-at-a-time ones).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fts/lexical_index_error.h"
#include "fts/lexical_map.h"
#include "fts/token.h"
#include "fts/tokenizer_config.h"
#include "sys/result.h"

namespace qe {

class LexicalMapBatch {
 public:
  explicit LexicalMapBatch(LexicalMap& map);
  LexicalMapBatch(const LexicalMapBatch&) = delete;
  LexicalMapBatch& operator=(const LexicalMapBatch&) = delete;

  // As add_row_to_lexical_map.
  [[nodiscard]] Result<uint32_t, LexicalIndexError> add_row(const Tokenizer& tokenizer,
                                                            const LexicalTextFields& fields);
  // As remove_row_from_lexical_map.
  [[nodiscard]] Result<void, LexicalIndexError> replace_row(const Tokenizer& tokenizer, uint32_t row,
                                                            const LexicalTextFields& previous,
                                                            const LexicalTextFields& next);

  // The map's estimated_bytes() as it will be once the rows staged so far
  // are finished.
  uint64_t estimated_bytes() const;
  uint32_t row_count() const { return map_.row_count(); }

  // Takes the staged postings into the map's lists; the batch is empty
  // afterwards and may stage more.
  void finish();

 private:
  struct Key {
    std::string_view term;                 // in the batch's term storage
    uint16_t field = 0;
    std::optional<uint64_t> base;          // its list number in the map
    const SharedPostingList* base_list = nullptr;
    std::optional<uint64_t> number;        // its list number now
    uint64_t count = 0;                    // postings now
    uint64_t bytes = 0;                    // its slot's bytes now
    bool reset = false;                    // the map's list was emptied and given up
    bool keyed = false;                    // entered or left the table
  };
  struct Entry {
    uint32_t key = 0;
    uint32_t row = 0;
    uint32_t tf = 0;
    bool alive = true;
    uint64_t positions = 0;  // first position in positions_
    uint64_t count = 0;      // positions
  };
  struct Span {
    size_t begin = 0, end = 0;
  };
  struct KeyRef {
    std::string_view term;
    uint16_t field = 0;
    bool operator==(const KeyRef&) const = default;
  };
  struct KeyRefHash {
    size_t operator()(const KeyRef& k) const;
  };

  void start();
  Result<void, PostingStreamError> stage_field(uint32_t row, uint16_t field, std::span<const Token> tokens,
                                               bool replacing, Span before);
  // The batch's key for each term of `terms` in `field`, made on first use
  // from the map's table; none for a term the map lacks when `make_absent`
  // is false.
  void resolve_keys(uint16_t field, std::span<const std::string_view> terms, bool make_absent);
  uint64_t take_number();
  std::string_view keep_term(std::string_view term);
  Span span_of(uint32_t row) const;
  void set_span(uint32_t row, Span span);
  // The staged posting of `key` at the row whose postings `before` holds,
  // if it is still there.
  Entry* staged_at(Span before, uint32_t key);
  // The index of the map's posting of `key` at `row`, if the batch has not
  // taken it out.
  std::optional<size_t> base_at(const Key& key, uint32_t key_index, uint32_t row) const;
  static uint64_t removed_tag(uint32_t key, uint32_t row) { return uint64_t{key} << 32 | row; }
  // Postings of `before` a replacement left in place move after the row's
  // new ones, so the row's postings stay one sorted span.
  void carry_over(Span before, size_t first_new);

  LexicalMap& map_;
  uint32_t start_rows_ = 0;              // the map's rows when the batch began
  uint64_t lists_ = 0;                   // the list table's size now
  std::vector<uint64_t> free_;           // the free numbers now
  int64_t key_delta_ = 0;
  int64_t term_bytes_delta_ = 0;
  int64_t list_bytes_delta_ = 0;

  std::vector<Key> keys_;
  std::unordered_map<KeyRef, uint32_t, KeyRefHash> index_;
  std::vector<std::unique_ptr<char[]>> term_blocks_;
  char* term_block_next_ = nullptr;
  size_t term_block_left_ = 0;
  std::vector<Entry> entries_;
  std::vector<uint32_t> positions_;
  // Each row's postings from its latest staging: rows the batch added, and
  // rows of the map it replaced.
  std::vector<Span> added_spans_;
  std::unordered_map<uint32_t, Span> spans_;
  std::vector<std::pair<uint32_t, size_t>> removed_;   // (key, index) of map postings taken out
  std::unordered_set<uint64_t> removed_set_;           // removed_tag of the same

  // Per-row working lists, kept for their capacity.
  std::vector<std::pair<std::string_view, uint32_t>> pairs_;
  std::vector<std::string_view> terms_;
  std::vector<std::pair<uint64_t, uint64_t>> term_positions_;
  std::vector<std::optional<uint32_t>> key_of_term_;
  std::vector<LexicalKeyProbe> probes_;
  std::vector<std::optional<uint64_t>> found_;
  std::vector<size_t> misses_;
};

}  // namespace qe
