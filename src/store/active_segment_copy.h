// Accounted copies of the active segment: a write never changes the
// installed segment; it works on a copy whose columns are fresh accounted
// vectors charged to the store's accountant under "active segment".
//
// This file holds the pieces every such copy is made of: the column copy
// with a fixed capacity, the splice that replaces one row's bytes in a
// variable-length column, and the exact copy a delete makes while marking
// the rows of given ids deleted.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "segment/doc_id.h"
#include "store/active_segment.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// A new accounted vector holding a copy of `values` with room for exactly
// `capacity` elements, charged capacity × sizeof(T) bytes of "active
// segment". A slice longer than the capacity is AllocationFailed
// {"accounted vector capacity", its bytes}; nothing stays charged on failure.
// Capacity 0 charges nothing.
template <class T>
[[nodiscard]] Result<AccountedVec<T>, StoreError> copy_to_accounted_vec(
    const std::shared_ptr<MemoryAccountant>& accountant, std::span<const T> values, uint64_t capacity) {
  if (values.size() > capacity) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(values.size()), uint64_t{sizeof(T)}, &bytes))
      bytes = kUnlimitedBudget;
    return Err(StoreError::allocation_failed("accounted vector capacity", bytes));
  }
  QE_TRY(auto vec, AccountedVec<T>::create(accountant, capacity, MemoryComponent::ActiveSegment));
  QE_TRY_VOID(vec.append(values));
  return vec;
}

// Replaces the bytes of `row` in a variable-length column (its end offsets
// `ends` and its bytes `bytes`) by `new_bytes`, moving the later rows' bytes
// and shifting their end offsets by the difference. A row outside `ends` or
// broken offsets are ActiveRowOverflow; a result longer than the byte
// column's capacity is AllocationFailed {"accounted vector capacity", new
// total}. Nothing changes on failure.
[[nodiscard]] Result<void, StoreError> replace_variable_length_row(uint64_t row, AccountedVec<uint64_t>& ends,
                                                                   AccountedVec<uint8_t>& bytes,
                                                                   std::span<const uint8_t> new_bytes);

struct ClonedActiveSegment {
  std::shared_ptr<ActiveSegment> copy;
  // The rows of the named ids in the order the ids were given (an id named
  // twice contributes its row twice; an unknown id nothing).
  std::vector<uint64_t> affected_rows;
};

// The exact copy a delete makes: every column copied with capacity equal to
// its length (deleted_rows with room for the affected rows), the affected
// rows added to deleted_rows unless already there, dims copied and an empty
// lexical contribution. The caller stamps the affected rows' log sequences
// once its record is durable. Any failure releases everything charged.
[[nodiscard]] Result<ClonedActiveSegment, StoreError> clone_active_segment_accounted(
    const ActiveSegment& segment, std::span<const DocId> ids, const std::shared_ptr<MemoryAccountant>& accountant);

// Copies the columns of `segment` into `copy` with capacity equal to their
// length; deleted_rows gets `extra_deleted_capacity` more room. Shared by the
// exact copy and the copy of replay.
[[nodiscard]] Result<void, StoreError> copy_active_columns_exact(const ActiveSegment& segment, ActiveSegment& copy,
                                                                 const std::shared_ptr<MemoryAccountant>& accountant,
                                                                 uint64_t extra_deleted_capacity);

}  // namespace qe
