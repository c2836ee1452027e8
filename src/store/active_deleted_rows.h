// The deleted rows of the active segment: one flag byte per row in chunks
// shared between versions (ActiveColumn), and their count. Marking a row
// copies the one chunk that holds it; testing a row reads one byte. The rows
// are listed in ascending order.
#pragma once

#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "store/active_column.h"

namespace qe {

class ActiveDeletedRows {
 public:
  uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool contains(uint64_t row) const { return row < flags_.rows() && flags_[row] != 0; }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const uint32_t*;
    using reference = uint32_t;
    const_iterator() = default;
    const_iterator(const ActiveDeletedRows* rows, uint64_t row) : rows_(rows), row_(row) { skip(); }
    uint32_t operator*() const { return static_cast<uint32_t>(row_); }
    const_iterator& operator++() {
      ++row_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return row_ == other.row_; }

   private:
    void skip() {
      while (rows_ && row_ < rows_->flags_.rows() && rows_->flags_[row_] == 0) ++row_;
    }
    const ActiveDeletedRows* rows_ = nullptr;
    uint64_t row_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, flags_.rows()}; }

  // The flags, chunk by chunk, for scans that skip deleted rows.
  const ActiveColumn<uint8_t>& flags() const { return flags_; }
  uint64_t reserved_bytes() const { return flags_.reserved_bytes(); }

  void use_accountant(std::shared_ptr<MemoryAccountant> accountant) { flags_.use_accountant(std::move(accountant)); }
  Result<void, StoreError> reserve(uint64_t extra) { return flags_.reserve(extra); }
  // Every new row starts alive.
  Result<void, StoreError> append_row() { return flags_.push(uint8_t{0}); }

  // Marks `row` deleted; false when it already was. Row numbers are u32.
  Result<bool, StoreError> mark(uint64_t row) {
    if (row > std::numeric_limits<uint32_t>::max() || row >= flags_.rows())
      return Err(StoreError::active_row_overflow());
    if (flags_[row] != 0) return false;
    QE_TRY_VOID(flags_.set(row, uint8_t{1}));
    ++count_;
    return true;
  }
  // Takes `row` off the deleted rows; false when it was not on them.
  Result<bool, StoreError> unmark(uint64_t row) {
    if (!contains(row)) return false;
    QE_TRY_VOID(flags_.set(row, uint8_t{0}));
    --count_;
    return true;
  }

 private:
  ActiveColumn<uint8_t> flags_;
  uint64_t count_ = 0;
};

}  // namespace qe
