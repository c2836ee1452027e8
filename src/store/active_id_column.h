// The id column of the active segment and its index: chunks of ids shared
// between versions (as ActiveColumn), each chunk with its own open-addressing
// hash table from id to row, so finding a document probes one small table per
// chunk instead of scanning every id.
//
// Ids are only appended (a replaced row keeps its id). Appending behind a
// shared chunk's claimed rows also inserts into its table, in slots older
// versions may probe; each slot holds a row number, and a version ignores
// rows past its own length, so it still finds exactly its own rows. Slots
// are read and written atomically; besides the row, a slot keeps a few bits
// of the id's hash, so a probe seldom reads an id it will not match.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "segment/doc_id.h"
#include "store/active_column.h"
#include "store/indexed_iterator.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class ActiveIdColumn {
 public:
  static constexpr uint64_t kChunkRows = 4096;

  struct Chunk {
    AccountedVec<DocId> ids;       // capacity rows
    AccountedVec<uint32_t> slots;  // 2 × capacity rounded up to a power of two; row + 1, 0 = free
    uint64_t owner = 0;
    std::atomic<uint64_t> claimed{0};
    uint64_t capacity_rows = 0;
  };

  uint64_t rows() const { return rows_; }
  uint64_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  const DocId& operator[](uint64_t r) const { return table_->chunks[r / kChunkRows]->ids.data()[r % kChunkRows]; }

  uint64_t chunk_count() const { return (rows_ + kChunkRows - 1) / kChunkRows; }
  std::span<const DocId> chunk(uint64_t k) const {
    const uint64_t used = std::min(kChunkRows, rows_ - k * kChunkRows);
    return {table_->chunks[k]->ids.data(), static_cast<size_t>(used)};
  }

  std::span<const DocId> row_range(uint64_t first, uint64_t count) const {
    if (count == 0) return {};
    return {&(*this)[first], static_cast<size_t>(count)};
  }

  using const_iterator = IndexedConstIterator<ActiveIdColumn, DocId>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, rows_}; }

  // The row holding `id` in this version, if any.
  std::optional<uint64_t> find(const DocId& id) const;

  uint64_t reserved_bytes() const;

  void use_accountant(std::shared_ptr<MemoryAccountant> accountant) { accountant_ = std::move(accountant); }
  Result<void, StoreError> reserve(uint64_t extra);
  Result<void, StoreError> append(const DocId& id);

 private:
  struct Table {
    std::vector<std::shared_ptr<Chunk>> chunks;
    uint64_t owner = 0;
  };

  uint64_t used_rows(uint64_t k) const;
  Table& own_table();
  Result<void, StoreError> ensure_room(uint64_t k, uint64_t need, bool grow);
  Result<std::shared_ptr<Chunk>, StoreError> make_chunk(uint64_t capacity_rows, const Chunk* from, uint64_t rows);

  std::shared_ptr<Table> table_;
  std::shared_ptr<MemoryAccountant> accountant_;
  uint64_t rows_ = 0;
  ColumnIdentity identity_;
};

}  // namespace qe
