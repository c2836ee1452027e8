#include "store/active_segment_copy.h"

#include <cstring>
#include <unordered_map>

#include "store/write_document.h"

namespace qe {
namespace {


template <class T>
Result<void, StoreError> copy_exact(const std::shared_ptr<MemoryAccountant>& accountant, const AccountedVec<T>& from,
                                    AccountedVec<T>& to, uint64_t extra = 0) {
  QE_TRY(auto copied, copy_to_accounted_vec<T>(accountant, from.span(), from.size() + extra));
  to = std::move(copied);
  return Ok{};
}

}  // namespace

Result<void, StoreError> replace_variable_length_row(uint64_t row, AccountedVec<uint64_t>& ends,
                                                     AccountedVec<uint8_t>& bytes,
                                                     std::span<const uint8_t> new_bytes) {
  if (row >= ends.size()) return Err(StoreError::active_row_overflow());
  const uint64_t start = row == 0 ? 0 : ends[row - 1];
  const uint64_t end = ends[row];
  const uint64_t total = bytes.size();
  if (start > end || end > total) return Err(StoreError::active_row_overflow());
  const uint64_t old_len = end - start;
  const uint64_t new_len = new_bytes.size();
  uint64_t new_total = 0;
  if (__builtin_add_overflow(total - old_len, new_len, &new_total)) return Err(StoreError::active_row_overflow());
  if (new_total > bytes.capacity() || (bytes.max_len() && new_total > *bytes.max_len()))
    return Err(StoreError::allocation_failed("accounted vector capacity", new_total));
  uint64_t new_end = 0;
  if (__builtin_add_overflow(start, new_len, &new_end)) return Err(StoreError::active_row_overflow());
  // The shifted end offsets must all fit before anything moves.
  const bool grows = new_len >= old_len;
  const uint64_t delta = grows ? new_len - old_len : old_len - new_len;
  for (uint64_t i = row; i < ends.size(); ++i) {
    if (grows ? ends[i] > UINT64_MAX - delta : ends[i] < delta) return Err(StoreError::active_row_overflow());
  }

  if (grows && delta > 0) {
    static const uint8_t kZero[256] = {};
    uint64_t left = delta;
    while (left > 0) {
      const uint64_t n = left < sizeof kZero ? left : sizeof kZero;
      QE_TRY_VOID(bytes.append(std::span<const uint8_t>(kZero, n)));
      left -= n;
    }
  }
  uint8_t* data = bytes.data();
  if (total > end) std::memmove(data + new_end, data + end, total - end);
  if (new_len > 0) std::memcpy(data + start, new_bytes.data(), new_len);
  if (!grows) QE_TRY_VOID(bytes.remove_range(new_total, total));
  for (uint64_t i = row; i < ends.size(); ++i) ends[i] = grows ? ends[i] + delta : ends[i] - delta;
  return Ok{};
}

Result<void, StoreError> copy_active_columns_exact(const ActiveSegment& segment, ActiveSegment& copy,
                                                   const std::shared_ptr<MemoryAccountant>& accountant,
                                                   uint64_t extra_deleted_capacity) {
  QE_TRY_VOID(copy_exact(accountant, segment.ids, copy.ids));
  QE_TRY_VOID(copy_exact(accountant, segment.revisions, copy.revisions));
  QE_TRY_VOID(copy_exact(accountant, segment.log_seqs, copy.log_seqs));
  QE_TRY_VOID(copy_exact(accountant, segment.timestamps, copy.timestamps));
  QE_TRY_VOID(copy_exact(accountant, segment.metadata_ends, copy.metadata_ends));
  QE_TRY_VOID(copy_exact(accountant, segment.metadata_bytes, copy.metadata_bytes));
  QE_TRY_VOID(copy_exact(accountant, segment.text_present, copy.text_present));
  QE_TRY_VOID(copy_exact(accountant, segment.text_ends, copy.text_ends));
  QE_TRY_VOID(copy_exact(accountant, segment.text_bytes, copy.text_bytes));
  QE_TRY_VOID(copy_exact(accountant, segment.attribute_ends, copy.attribute_ends));
  QE_TRY_VOID(copy_exact(accountant, segment.attribute_bytes, copy.attribute_bytes));
  QE_TRY_VOID(copy_exact(accountant, segment.vectors, copy.vectors));
  QE_TRY_VOID(copy_exact(accountant, segment.codes, copy.codes));
  QE_TRY_VOID(copy_exact(accountant, segment.factors, copy.factors));
  QE_TRY_VOID(copy_exact(accountant, segment.deleted_rows, copy.deleted_rows, extra_deleted_capacity));
  copy.dims = segment.dims;
  return Ok{};
}

Result<ClonedActiveSegment, StoreError> clone_active_segment_accounted(
    const ActiveSegment& segment, std::span<const DocId> ids, const std::shared_ptr<MemoryAccountant>& accountant) {
  // Rows of the named ids, in the order the ids were given.
  std::unordered_map<DocId, uint64_t, DocIdHash> row_of;
  row_of.reserve(segment.ids.size());
  for (uint64_t r = 0; r < segment.ids.size(); ++r) row_of.emplace(segment.ids[r], r);
  std::vector<uint64_t> affected;
  for (const DocId& id : ids) {
    auto found = row_of.find(id);
    if (found != row_of.end()) affected.push_back(found->second);
  }

  auto copy = std::make_shared<ActiveSegment>();
  QE_TRY_VOID(copy_active_columns_exact(segment, *copy, accountant, affected.size()));
  for (uint64_t row : affected) {
    if (row > UINT32_MAX) return Err(StoreError::active_row_overflow());
    const auto r32 = static_cast<uint32_t>(row);
    bool listed = false;
    for (uint32_t d : copy->deleted_rows) listed = listed || d == r32;
    if (!listed) QE_TRY_VOID(copy->deleted_rows.push(uint32_t{r32}));
  }
  // The lexical map is cloned (with a new reservation when the segment has
  // one) here once the lexical index exists; the contribution starts empty.
  return ClonedActiveSegment{std::move(copy), std::move(affected)};
}

}  // namespace qe
