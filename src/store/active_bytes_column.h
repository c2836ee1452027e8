// A variable-length column of the active segment (metadata, text, encoded
// attribute lists) in chunks of rows shared between versions, as
// ActiveColumn does for fixed-width rows. Each chunk holds the end offsets
// of its rows relative to its own bytes, so replacing a row copies (or
// splices) one chunk and leaves every other chunk, and every other version,
// alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "store/active_column.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class ActiveBytesColumn {
 public:
  static constexpr uint64_t kChunkRows = 256;

  struct Chunk {
    AccountedVec<uint64_t> ends;  // capacity rows; local end offsets
    AccountedVec<uint8_t> bytes;  // capacity bytes
    uint64_t owner = 0;
    std::atomic<uint64_t> claimed_rows{0};  // rows any version has written
    uint64_t capacity_rows = 0;
    uint64_t capacity_bytes = 0;
  };

  uint64_t rows() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  // Bytes of all rows together.
  uint64_t total_bytes() const;

  // The row's bytes, or ActiveRowOverflow when the row or its stored
  // offsets are out of range.
  Result<std::span<const uint8_t>, StoreError> row(uint64_t r) const;

  // The cumulative end offset of every row over the whole column, and the
  // bytes of every row end to end (what a segment file stores).
  std::vector<uint64_t> global_ends() const;
  std::vector<uint8_t> gather_bytes() const;

  uint64_t reserved_bytes() const;

  void use_accountant(std::shared_ptr<MemoryAccountant> accountant) { accountant_ = std::move(accountant); }

  // Makes room for rows of these byte lengths appended in order; each chunk
  // they will land in is made (and charged) now.
  Result<void, StoreError> reserve(std::span<const uint64_t> row_lengths);

  Result<void, StoreError> append_row(std::span<const uint8_t> bytes);
  // Replaces row r's bytes; its chunk is copied first unless this column
  // made it.
  Result<void, StoreError> replace_row(uint64_t r, std::span<const uint8_t> bytes);

 private:
  struct Table {
    std::vector<std::shared_ptr<Chunk>> chunks;
    uint64_t owner = 0;
  };

  uint64_t used_rows(uint64_t k) const;
  uint64_t used_bytes(const Chunk& chunk, uint64_t used) const;
  Table& own_table();
  Result<void, StoreError> ensure_room(uint64_t k, uint64_t need_rows, uint64_t need_bytes, bool grow);
  // A new chunk holding the first `rows` rows of `from` (none without one),
  // with row `replace` (when below `rows`) swapped for `replacement`.
  Result<std::shared_ptr<Chunk>, StoreError> make_chunk(uint64_t capacity_rows, uint64_t capacity_bytes,
                                                        const Chunk* from, uint64_t rows, uint64_t replace,
                                                        std::span<const uint8_t> replacement);

  std::shared_ptr<Table> table_;
  std::shared_ptr<MemoryAccountant> accountant_;
  uint64_t rows_ = 0;
  ColumnIdentity identity_;
};

}  // namespace qe
