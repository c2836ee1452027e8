/*
 * Stores variable-length rows 256 to a chunk, finding row r in chunk r / 256 and reading its
 * bounds from two neighbouring end offsets. Both write paths settle storage before changing any
 * row: appends go through ensure_room, replacements splice in place or build a new chunk with
 * make_chunk. A new chunk enters the table only through own_table, which first detaches a table
 * shared with another copy of the column. Reads stop at this column's own row count, so rows that
 * another version has appended behind it in a shared chunk stay out of sight.
 */
#include "store/active_bytes_column.h"

#include <algorithm>
#include <cstring>

namespace qe {

// With 300 rows, chunk 0 uses 256, chunk 1 uses 44 and chunk 2 uses 0. The early return also keeps
// the unsigned subtraction from wrapping.
uint64_t ActiveBytesColumn::used_rows(uint64_t k) const {
  if (rows_ <= k * kChunkRows) return 0;
  return std::min(kChunkRows, rows_ - k * kChunkRows);
}

// The end offset of the last used row is the byte count. A chunk with no used rows needs its own
// case, since there is no previous offset to read.
uint64_t ActiveBytesColumn::used_bytes(const Chunk& chunk, uint64_t used) const {
  return used == 0 ? 0 : chunk.ends.data()[used - 1];
}

uint64_t ActiveBytesColumn::total_bytes() const {
  uint64_t total = 0;
  for (uint64_t k = 0; k * kChunkRows < rows_; ++k) total += used_bytes(*table_->chunks[k], used_rows(k));
  return total;
}

Result<std::span<const uint8_t>, StoreError> ActiveBytesColumn::row(uint64_t r) const {
  if (r >= rows_) return Err(StoreError::active_row_overflow());
  const Chunk& chunk = *table_->chunks[r / kChunkRows];
  const uint64_t local = r % kChunkRows;
  const uint64_t start = local == 0 ? 0 : chunk.ends.data()[local - 1];
  const uint64_t end = chunk.ends.data()[local];
  // Offsets out of order would make the unsigned length wrap to a huge span, so they are refused
  // before the span is built.
  if (end < start || end > chunk.capacity_bytes) return Err(StoreError::active_row_overflow());
  return std::span<const uint8_t>(chunk.bytes.data() + start, end - start);
}

std::vector<uint64_t> ActiveBytesColumn::global_ends() const {
  std::vector<uint64_t> ends;
  ends.reserve(rows_);
  uint64_t base = 0;
  for (uint64_t k = 0; k * kChunkRows < rows_; ++k) {
    const Chunk& chunk = *table_->chunks[k];
    const uint64_t used = used_rows(k);
    // Local ends are shifted by the bytes of all earlier chunks: if chunk 0 holds 900 bytes, a
    // local end of 5 in chunk 1 becomes 905.
    for (uint64_t i = 0; i < used; ++i) ends.push_back(base + chunk.ends.data()[i]);
    base += used_bytes(chunk, used);
  }
  return ends;
}

std::vector<uint8_t> ActiveBytesColumn::gather_bytes() const {
  std::vector<uint8_t> bytes;
  bytes.reserve(total_bytes());
  for (uint64_t k = 0; k * kChunkRows < rows_; ++k) {
    const Chunk& chunk = *table_->chunks[k];
    const uint64_t n = used_bytes(chunk, used_rows(k));
    bytes.insert(bytes.end(), chunk.bytes.data(), chunk.bytes.data() + n);
  }
  return bytes;
}

// Counts reserved capacity, not used bytes, and counts a shared chunk in full for each version
// that refers to it.
uint64_t ActiveBytesColumn::reserved_bytes() const {
  uint64_t total = 0;
  if (table_)
    for (const auto& chunk : table_->chunks)
      if (chunk) total += chunk->ends.reserved_bytes() + chunk->bytes.reserved_bytes();
  return total;
}

// Must be called before a chunk slot is reassigned, or the new chunk would appear in other
// versions too. The copy duplicates only the chunk pointers.
ActiveBytesColumn::Table& ActiveBytesColumn::own_table() {
  if (!table_) {
    table_ = std::make_shared<Table>();
    table_->owner = identity_.value();
  } else if (table_->owner != identity_.value()) {
    auto copy = std::make_shared<Table>();
    copy->chunks = table_->chunks;
    copy->owner = identity_.value();
    table_ = std::move(copy);
  }
  return *table_;
}

Result<std::shared_ptr<ActiveBytesColumn::Chunk>, StoreError> ActiveBytesColumn::make_chunk(
    uint64_t capacity_rows, uint64_t capacity_bytes, const Chunk* from, uint64_t rows, uint64_t replace,
    std::span<const uint8_t> replacement) {
  // Without an accountant nothing can be charged, so the request fails before any allocation.
  if (!accountant_) return Err(active_column_full(rows_ + 1, sizeof(uint64_t)));
  QE_TRY(auto ends, AccountedVec<uint64_t>::create(accountant_, capacity_rows, MemoryComponent::ActiveSegment));
  QE_TRY(auto bytes, AccountedVec<uint8_t>::create(accountant_, capacity_bytes, MemoryComponent::ActiveSegment));
  auto chunk = std::make_shared<Chunk>();
  chunk->ends = std::move(ends);
  chunk->bytes = std::move(bytes);
  chunk->owner = identity_.value();
  chunk->capacity_rows = capacity_rows;
  chunk->capacity_bytes = capacity_bytes;
  uint64_t out = 0;
  for (uint64_t i = 0; i < rows; ++i) {
    const uint64_t start = i == 0 ? 0 : from->ends.data()[i - 1];
    const uint64_t end = from->ends.data()[i];
    std::span<const uint8_t> part(from->bytes.data() + start, end - start);
    // Offsets are rebuilt from the running total, so a replacement of another length shifts all
    // later rows. A replace index at or beyond rows matches none and gives a plain copy.
    if (i == replace) part = replacement;
    if (out + part.size() > capacity_bytes) return Err(StoreError::active_row_overflow());
    if (!part.empty()) std::memcpy(chunk->bytes.data() + out, part.data(), part.size());
    out += part.size();
    chunk->ends.data()[i] = out;
  }
  // Only the copied rows count as claimed, which leaves the tail free for the next append.
  chunk->claimed_rows.store(rows, std::memory_order_relaxed);
  return chunk;
}

Result<void, StoreError> ActiveBytesColumn::ensure_room(uint64_t k, uint64_t need_rows, uint64_t need_bytes,
                                                        bool grow) {
  const uint64_t used = used_rows(k);
  if (table_ && k < table_->chunks.size() && table_->chunks[k]) {
    const Chunk& chunk = *table_->chunks[k];
    const bool mine = chunk.owner == identity_.value();
    // A version with 10 rows may append to a shared chunk while claimed_rows is 10. Once another
    // version has written the eleventh row the count is 11, and this one must copy.
    const bool free_tail = chunk.claimed_rows.load(std::memory_order_relaxed) == used;
    if ((mine || free_tail) && chunk.capacity_rows >= need_rows && chunk.capacity_bytes >= need_bytes) return Ok{};
    // Room doubles as a chunk grows, so rows written a few at a time copy
    // it only a few times.
    uint64_t rows_capacity = chunk.capacity_rows;
    // Going from 4 rows to 5 gives room for 8, never more than 256. Bytes follow the same doubling
    // without a cap: 100 grows to 200 for a need of 110, but to 250 for a need of 250.
    if (rows_capacity < need_rows) rows_capacity = std::min(kChunkRows, std::max(need_rows, rows_capacity * 2));
    uint64_t bytes_capacity = chunk.capacity_bytes;
    if (bytes_capacity < need_bytes) bytes_capacity = std::max(need_bytes, bytes_capacity * 2);
    QE_TRY(auto made, make_chunk(rows_capacity, bytes_capacity, &chunk, used, kChunkRows, {}));
    // The table is touched only after make_chunk succeeds, so a refused allocation leaves the
    // column as it was.
    own_table().chunks[k] = std::move(made);
    return Ok{};
  }
  uint64_t rows_capacity = need_rows;
  uint64_t bytes_capacity = need_bytes;
  if (grow) rows_capacity = std::min(kChunkRows, std::max<uint64_t>(need_rows, 4));
  QE_TRY(auto made, make_chunk(rows_capacity, bytes_capacity, nullptr, 0, kChunkRows, {}));
  Table& table = own_table();
  if (table.chunks.size() <= k) table.chunks.resize(k + 1);
  table.chunks[k] = std::move(made);
  return Ok{};
}

Result<void, StoreError> ActiveBytesColumn::reserve(std::span<const uint64_t> row_lengths) {
  uint64_t target = 0;
  if (__builtin_add_overflow(rows_, row_lengths.size(), &target)) return Err(StoreError::active_row_overflow());
  size_t next = 0;
  // Starts at the chunk the next row falls into, which may be partly filled. With 250 rows and 10
  // lengths, chunk 0 takes the first 6 and chunk 1 the other 4.
  for (uint64_t k = rows_ / kChunkRows; k * kChunkRows < target; ++k) {
    const uint64_t used = used_rows(k);
    const uint64_t need_rows = std::min(kChunkRows, target - k * kChunkRows);
    uint64_t need_bytes = 0;
    if (table_ && k < table_->chunks.size() && table_->chunks[k]) need_bytes = used_bytes(*table_->chunks[k], used);
    for (uint64_t r = used; r < need_rows; ++r)
      if (__builtin_add_overflow(need_bytes, row_lengths[next++], &need_bytes))
        return Err(StoreError::active_row_overflow());
    QE_TRY_VOID(ensure_room(k, need_rows, need_bytes, false));
  }
  return Ok{};
}

Result<void, StoreError> ActiveBytesColumn::append_row(std::span<const uint8_t> bytes) {
  const uint64_t k = rows_ / kChunkRows;
  const uint64_t local = rows_ % kChunkRows;
  uint64_t start = 0;
  if (table_ && k < table_->chunks.size() && table_->chunks[k]) start = used_bytes(*table_->chunks[k], local);
  uint64_t end = 0;
  if (__builtin_add_overflow(start, bytes.size(), &end)) return Err(StoreError::active_row_overflow());
  QE_TRY_VOID(ensure_room(k, local + 1, end, true));
  Chunk& chunk = *table_->chunks[k];
  if (!bytes.empty()) std::memcpy(chunk.bytes.data() + start, bytes.data(), bytes.size());
  chunk.ends.data()[local] = end;
  // Raising the claim makes other versions that share the chunk and hold fewer rows copy it
  // instead of writing over this row.
  if (chunk.claimed_rows.load(std::memory_order_relaxed) < local + 1)
    chunk.claimed_rows.store(local + 1, std::memory_order_relaxed);
  ++rows_;
  return Ok{};
}

Result<void, StoreError> ActiveBytesColumn::replace_row(uint64_t r, std::span<const uint8_t> bytes) {
  if (r >= rows_) return Err(StoreError::active_row_overflow());
  const uint64_t k = r / kChunkRows;
  const uint64_t local = r % kChunkRows;
  const uint64_t used = used_rows(k);
  Chunk& chunk = *table_->chunks[k];
  const uint64_t start = local == 0 ? 0 : chunk.ends.data()[local - 1];
  const uint64_t end = chunk.ends.data()[local];
  const uint64_t total = used_bytes(chunk, used);
  if (start > end || end > total || total > chunk.capacity_bytes) return Err(StoreError::active_row_overflow());
  uint64_t new_total = 0;
  if (__builtin_add_overflow(total - (end - start), bytes.size(), &new_total))
    return Err(StoreError::active_row_overflow());

  if (chunk.owner == identity_.value() && new_total <= chunk.capacity_bytes) {
    // This version made the chunk: splice in place.
    uint8_t* data = chunk.bytes.data();
    // The tail moves first, since a longer replacement would overwrite it. The ranges can overlap,
    // hence memmove.
    if (total > end) std::memmove(data + start + bytes.size(), data + end, total - end);
    if (!bytes.empty()) std::memcpy(data + start, bytes.data(), bytes.size());
    // Ends 3, 5, 9 become 3, 7, 11 when the middle row grows from 2 bytes to 4.
    for (uint64_t i = local; i < used; ++i) chunk.ends.data()[i] = chunk.ends.data()[i] - (end - start) + bytes.size();
    return Ok{};
  }
  // Versions still holding the old chunk keep the old row.
  QE_TRY(auto made, make_chunk(chunk.capacity_rows, std::max(new_total, chunk.capacity_bytes), &chunk, used, local,
                               bytes));
  own_table().chunks[k] = std::move(made);
  return Ok{};
}

}  // namespace qe
