// LexicalAppendBatch: rows appended to a lexical map as one run, their
// postings moved into the lists once per distinct term instead of once per
// row.
//
// Added one at a time, a row costs a key lookup and a list append per term,
// and the lists of a run of documents lie scattered over memory: once the
// map outgrows the cache every term is a chain of misses. A batch takes each
// row's lengths into the map at once, looks each term's list up once per
// run, keeps the postings aside and moves them in term by term when it is
// flushed.
//
// What it leaves is what row-by-row adds leave: the same keys, the same
// lists under the same numbers (new keys take numbers in the order their
// first rows met them, freed numbers first), the same postings and the same
// estimate. Between rows the row count and the estimate a caller reads are
// the ones row-by-row adds would give. Until it is flushed, the map may
// otherwise only take rows without text (padding); anything else that
// reads or changes its lists waits for the flush.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fts/lexical_map.h"

namespace qe {

class LexicalAppendBatch {
 public:
  explicit LexicalAppendBatch(LexicalMap& map);
  ~LexicalAppendBatch();
  LexicalAppendBatch(const LexicalAppendBatch&) = delete;
  LexicalAppendBatch& operator=(const LexicalAppendBatch&) = delete;

  // add_grouped_row_to_lexical_map for the batch: the same checks in the
  // same order, with the same errors. The row's lengths go into the map
  // now, its postings wait for flush().
  [[nodiscard]] Result<uint32_t, LexicalIndexError> add_row(std::span<const GroupedField> fields);

  // The map's estimated_bytes() once the waiting postings are in.
  uint64_t estimated_bytes() const;
  bool empty() const { return waiting_.empty(); }

  // Moves every waiting posting into its list; the batch is then empty
  // and may take more rows.
  [[nodiscard]] Result<void, LexicalIndexError> flush();

 private:
  // A distinct (term, field) of the batch and the list it goes to.
  struct Entry {
    uint64_t hash = 0;
    uint64_t term_begin = 0;  // in terms_
    uint32_t term_size = 0;
    uint16_t field = 0;
    bool is_new = false;  // not in the map: flush gives it a list
    uint64_t number = 0;  // the list of a key the map holds
    uint32_t postings = 0;
  };
  // A posting kept aside: its entry, row and positions (in positions_).
  struct Waiting {
    uint32_t entry = 0;
    uint32_t row = 0;
    uint64_t position_begin = 0;
    uint32_t position_count = 0;
  };

  std::string_view term_of(const Entry& e) const { return std::string_view(terms_).substr(e.term_begin, e.term_size); }
  // The entry of (term, field), none yet: entries_.size().
  uint32_t find_entry(std::string_view term, uint16_t field, uint64_t hash) const;
  void prefetch_slot(uint64_t hash) const;
  void index_entry(uint32_t entry);
  void clear();
  // The working lists' room, kept per thread from batch to batch: a batch
  // borrows it while it lives, unless another batch of the thread holds it.
  struct Buffers;
  static Buffers& thread_buffers();
  void swap_buffers(Buffers& kept) noexcept;

  LexicalMap& map_;
  bool borrowed_ = false;
  std::vector<Entry> entries_;
  std::vector<uint64_t> slots_;  // open addressing (see slot_of), 0 for free
  std::string terms_;
  std::vector<Waiting> waiting_;
  std::vector<uint32_t> positions_;
  std::vector<Waiting> sorted_;  // flush's postings by entry
  std::vector<uint64_t> starts_;
  // The estimate's parts the waiting postings add.
  uint64_t new_keys_ = 0;  // each takes a new list
  uint64_t new_term_bytes_ = 0;
  uint64_t reused_bytes_ = 0;  // what the free slots the new lists take held
  uint64_t waiting_bytes_ = 0;
};

}  // namespace qe
