// Columns of the active segment, held in fixed-size chunks that versions of
// the segment share.
//
// A column is a table of chunk references plus its length. Copying a column
// copies only the table: both copies then share every chunk. A copy writes a
// chunk in place only when it made the chunk itself; any other chunk is
// copied first (copy on write), except for appends past the end of a shared
// chunk: every chunk records how far any version has written into it
// (`claimed`), and a copy whose length reaches exactly that far may append
// behind it, where no other version reads. A version therefore never sees a
// later version's writes, and a write costs the rows it writes plus the
// chunks it has to copy, not the size of the segment.
//
// Every chunk's storage is an AccountedVec charged to "active segment" when
// the chunk is made, so a chunk shared by several versions is charged once
// and given back when the last version holding it goes.
//
// Only one writer changes a copy at a time, and an installed version is
// never changed; readers of a version need no locks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "store/indexed_iterator.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// The identity a column writes its own chunks under. A copied column gets a
// new identity, so it treats every chunk it inherited as shared; a moved
// column keeps it (and the moved-from one gets a new one).
class ColumnIdentity {
 public:
  ColumnIdentity() : value_(next()) {}
  ColumnIdentity(const ColumnIdentity&) : value_(next()) {}
  ColumnIdentity(ColumnIdentity&& other) noexcept : value_(other.value_) { other.value_ = next(); }
  ColumnIdentity& operator=(const ColumnIdentity&) {
    value_ = next();
    return *this;
  }
  ColumnIdentity& operator=(ColumnIdentity&& other) noexcept {
    if (this != &other) {
      value_ = other.value_;
      other.value_ = next();
    }
    return *this;
  }
  uint64_t value() const { return value_; }

 private:
  static uint64_t next() {
    static std::atomic<uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t value_;
};

// Rows per chunk for rows of `row_bytes` bytes: a power of two between 64
// and 8,192 that keeps a chunk near 64 KiB, so a copied chunk stays cheap
// and the table of a large segment stays short.
inline uint64_t active_chunk_rows(uint64_t row_bytes) {
  constexpr uint64_t kTargetBytes = 64 * 1024;
  uint64_t rows = 8192;
  while (rows > 64 && rows * std::max<uint64_t>(row_bytes, 1) > kTargetBytes) rows /= 2;
  return rows;
}

// The error of a write into a column that has no room and no accountant to
// make some (a column of an empty segment that was never reserved).
inline StoreError active_column_full(uint64_t elements, uint64_t element_bytes) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(elements, element_bytes, &bytes)) bytes = kUnlimitedBudget;
  return StoreError::allocation_failed("accounted vector capacity", bytes);
}

// A fixed-width column: `width` elements of T per row (the vector column has
// the dimension, the code column the code bytes, every other column 1).
template <class T>
class ActiveColumn {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  struct Chunk {
    AccountedVec<T> storage;  // capacity only; the versions know their lengths
    uint64_t owner = 0;
    std::atomic<uint64_t> claimed{0};  // elements any version has written
    uint64_t capacity_rows = 0;
  };

  ActiveColumn() = default;
  // A copy shares every chunk; the rows it appends from here on are its own.
  ActiveColumn(const ActiveColumn& other)
      : table_(other.table_),
        accountant_(other.accountant_),
        rows_(other.rows_),
        width_(other.width_),
        chunk_rows_(other.chunk_rows_),
        private_from_(other.rows_) {}
  ActiveColumn& operator=(const ActiveColumn& other) {
    if (this != &other) {
      ActiveColumn copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ActiveColumn(ActiveColumn&&) noexcept = default;
  ActiveColumn& operator=(ActiveColumn&&) noexcept = default;

  // Fixes the row width and with it the chunk geometry; only while empty.
  void set_width(uint64_t width) {
    if (rows_ != 0 || width == 0 || width == width_) return;
    width_ = width;
    chunk_rows_ = active_chunk_rows(width * sizeof(T));
    table_.reset();
  }
  uint64_t width() const { return width_; }
  uint64_t chunk_rows() const { return chunk_rows_; }

  uint64_t rows() const { return rows_; }
  uint64_t size() const { return rows_ * width_; }  // elements
  bool empty() const { return rows_ == 0; }

  const T& operator[](uint64_t i) const {
    const uint64_t row = i / width_;
    return row_data(row)[i % width_];
  }
  std::span<const T> row(uint64_t r) const { return {row_data(r), static_cast<size_t>(width_)}; }

  // The chunks covering the rows, in order: chunk k holds rows
  // [k × chunk_rows, …) and `chunk(k)` is the part this version uses.
  uint64_t chunk_count() const { return (rows_ + chunk_rows_ - 1) / chunk_rows_; }
  std::span<const T> chunk(uint64_t k) const {
    const uint64_t used = std::min(chunk_rows_, rows_ - k * chunk_rows_);
    return {table_->chunks[k]->storage.data(), static_cast<size_t>(used * width_)};
  }

  // Rows [first, first + count) as one span; they must lie in one chunk.
  std::span<const T> row_range(uint64_t first, uint64_t count) const {
    if (count == 0) return {};
    return {row_data(first), static_cast<size_t>(count * width_)};
  }

  using const_iterator = IndexedConstIterator<ActiveColumn, T>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // Bytes charged for the chunks this version references.
  uint64_t reserved_bytes() const {
    uint64_t total = 0;
    if (table_)
      for (const auto& chunk : table_->chunks) total += chunk ? chunk->storage.reserved_bytes() : 0;
    return total;
  }

  // Chunks made from now on are charged to `accountant`.
  void use_accountant(std::shared_ptr<MemoryAccountant> accountant) { accountant_ = std::move(accountant); }

  // Makes room for `extra` more rows: every chunk the rows will land in is
  // made (and charged) now, so a refusal comes before any row is written.
  Result<void, StoreError> reserve(uint64_t extra) {
    uint64_t target = 0;
    if (__builtin_add_overflow(rows_, extra, &target)) return Err(StoreError::active_row_overflow());
    if (extra == 0) return Ok{};
    for (uint64_t k = rows_ / chunk_rows_; k * chunk_rows_ < target; ++k) {
      const uint64_t need = std::min(chunk_rows_, target - k * chunk_rows_);
      QE_TRY_VOID(ensure_room(k, need, false));
    }
    return Ok{};
  }

  // Appends one row of `width` values.
  Result<void, StoreError> append_row(std::span<const T> values) {
    if (values.size() != width_) return Err(StoreError::active_row_overflow());
    const uint64_t k = rows_ / chunk_rows_;
    const uint64_t local = rows_ % chunk_rows_;
    QE_TRY_VOID(ensure_room(k, local + 1, true));
    Chunk& chunk = *table_->chunks[k];
    std::memcpy(static_cast<void*>(chunk.storage.data() + local * width_), values.data(), width_ * sizeof(T));
    const uint64_t written = (local + 1) * width_;
    if (chunk.claimed.load(std::memory_order_relaxed) < written) chunk.claimed.store(written, std::memory_order_relaxed);
    ++rows_;
    return Ok{};
  }
  Result<void, StoreError> push(const T& value) { return append_row(std::span<const T>(&value, 1)); }

  // The row, writable: its chunk is copied first unless this column made it
  // or appended the row itself (behind every row another version sees).
  Result<std::span<T>, StoreError> writable_row(uint64_t r) {
    if (r >= rows_) return Err(StoreError::active_row_overflow());
    const uint64_t k = r / chunk_rows_;
    if (table_->chunks[k]->owner != identity_.value() && r < private_from_)
      QE_TRY_VOID(copy_chunk(k, table_->chunks[k]->capacity_rows));
    T* data = table_->chunks[k]->storage.data() + (r % chunk_rows_) * width_;
    return std::span<T>(data, static_cast<size_t>(width_));
  }
  Result<void, StoreError> set(uint64_t r, const T& value) {
    QE_TRY(std::span<T> row, writable_row(r));
    row[0] = value;
    return Ok{};
  }

 private:
  struct Table {
    std::vector<std::shared_ptr<Chunk>> chunks;
    uint64_t owner = 0;
  };

  const T* row_data(uint64_t r) const {
    return table_->chunks[r / chunk_rows_]->storage.data() + (r % chunk_rows_) * width_;
  }

  Table& own_table() {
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

  // Rows of chunk k that this version uses.
  uint64_t used_rows(uint64_t k) const {
    if (rows_ <= k * chunk_rows_) return 0;
    return std::min(chunk_rows_, rows_ - k * chunk_rows_);
  }

  // Chunk k must take `need` rows of this version: in place when this column
  // made it, or when it is shared but nobody wrote past this version's rows;
  // otherwise a new chunk with the rows so far. A new chunk gets `need`
  // rows when reserved for a batch, and a little more (`grow`) when a row
  // is appended without a reservation.
  Result<void, StoreError> ensure_room(uint64_t k, uint64_t need, bool grow) {
    const uint64_t used = used_rows(k);
    if (table_ && k < table_->chunks.size() && table_->chunks[k]) {
      Chunk& chunk = *table_->chunks[k];
      const bool mine = chunk.owner == identity_.value();
      const bool free_tail = chunk.claimed.load(std::memory_order_relaxed) == used * width_;
      if ((mine || free_tail) && chunk.capacity_rows >= need) return Ok{};
      // A chunk that grows doubles its room, so rows written a few at a
      // time copy it only O(log chunk_rows) times.
      uint64_t capacity = chunk.capacity_rows;
      if (capacity < need) capacity = k > 0 ? chunk_rows_ : std::min(chunk_rows_, std::max(need, capacity * 2));
      return copy_chunk(k, capacity);
    }
    // Past the first chunk a new chunk is made whole: it will fill anyway,
    // and growing it row by row would copy it again and again.
    uint64_t capacity = grow ? std::min(chunk_rows_, std::max<uint64_t>(need, 4)) : need;
    if (k > 0) capacity = chunk_rows_;
    QE_TRY(auto made, make_chunk(capacity, nullptr, 0));
    Table& table = own_table();
    if (table.chunks.size() <= k) table.chunks.resize(k + 1);
    table.chunks[k] = std::move(made);
    return Ok{};
  }

  Result<std::shared_ptr<Chunk>, StoreError> make_chunk(uint64_t capacity_rows, const T* from, uint64_t elements) {
    uint64_t capacity = 0;
    if (__builtin_mul_overflow(capacity_rows, width_, &capacity)) return Err(StoreError::active_row_overflow());
    if (!accountant_) return Err(active_column_full(size() + 1, sizeof(T)));
    QE_TRY(auto storage, AccountedVec<T>::create(accountant_, capacity, MemoryComponent::ActiveSegment));
    auto chunk = std::make_shared<Chunk>();
    chunk->storage = std::move(storage);
    chunk->owner = identity_.value();
    chunk->capacity_rows = capacity_rows;
    if (elements > 0) std::memcpy(static_cast<void*>(chunk->storage.data()), from, elements * sizeof(T));
    chunk->claimed.store(elements, std::memory_order_relaxed);
    return chunk;
  }

  // Replaces chunk k of this version's table by a copy of the rows it uses,
  // with room for `capacity_rows`.
  Result<void, StoreError> copy_chunk(uint64_t k, uint64_t capacity_rows) {
    const uint64_t used = used_rows(k);
    QE_TRY(auto made, make_chunk(std::max(capacity_rows, used), table_->chunks[k]->storage.data(), used * width_));
    own_table().chunks[k] = std::move(made);
    return Ok{};
  }

  std::shared_ptr<Table> table_;
  std::shared_ptr<MemoryAccountant> accountant_;
  uint64_t rows_ = 0;
  uint64_t width_ = 1;
  uint64_t chunk_rows_ = active_chunk_rows(sizeof(T));
  uint64_t private_from_ = 0;  // rows at the copy: later ones only this column sees
  ColumnIdentity identity_;
};

// The log-sequence column: a column of one u64 per row that also keeps the
// largest sequence of its rows, so reading it costs nothing. `largest_` is
// never below any row's value; while `exact_` holds it is their maximum
// (0 without rows). Lowering the row that held the maximum, or handing out
// a writable row, leaves only the bound, and `largest()` then scans; the
// next value at or above the bound (every new write's sequence) makes it
// exact again.
class ActiveSequenceColumn : private ActiveColumn<uint64_t> {
  using Base = ActiveColumn<uint64_t>;

 public:
  using Base::begin;
  using Base::chunk;
  using Base::chunk_count;
  using Base::chunk_rows;
  using Base::empty;
  using Base::end;
  using Base::reserve;
  using Base::reserved_bytes;
  using Base::row;
  using Base::row_range;
  using Base::rows;
  using Base::size;
  using Base::use_accountant;
  using Base::operator[];

  Result<void, StoreError> push(uint64_t value) {
    QE_TRY_VOID(Base::push(value));
    if (value >= largest_) note_top(value);
    return Ok{};
  }
  Result<void, StoreError> set(uint64_t r, uint64_t value) {
    const uint64_t old = r < rows() ? (*this)[r] : 0;
    QE_TRY_VOID(Base::set(r, value));
    if (value >= largest_)
      note_top(value);
    else if (old == largest_)
      exact_ = false;
    return Ok{};
  }
  // The row, writable; what the caller writes there is not tracked.
  Result<std::span<uint64_t>, StoreError> writable_row(uint64_t r) {
    QE_TRY(std::span<uint64_t> values, Base::writable_row(r));
    exact_ = false;
    return values;
  }

  // The largest sequence of the rows, 0 without rows.
  uint64_t largest() const {
    if (exact_) return largest_;
    uint64_t top = 0;
    for (uint64_t k = 0; k < chunk_count(); ++k)
      for (uint64_t s : chunk(k)) top = std::max(top, s);
    return top;
  }

 private:
  void note_top(uint64_t value) {
    largest_ = value;
    exact_ = true;
  }

  uint64_t largest_ = 0;
  bool exact_ = true;
};

}  // namespace qe
