/*
 * Resolves ids to rows on the installed segment, then forks it and marks those rows in the fork,
 * so the source is only read.
 */
#include "store/active_segment_copy.h"

#include <limits>

#include "store/active_lexical_map.h"

namespace qe {

Result<ClonedActiveSegment, StoreError> clone_active_segment_accounted(
    const ActiveSegment& segment, std::span<const DocId> ids, const std::shared_ptr<MemoryAccountant>& accountant) {
  std::vector<uint64_t> affected;
  for (const DocId& id : ids)
    if (auto row = segment.ids.find(id)) affected.push_back(*row);

  auto copy = fork_active_segment(segment);
  copy->use_accountant(accountant);
  // The fork's lexical map is charged only when the source's map was.
  if (segment.lexical_reservation) QE_TRY_VOID(account_active_lexical_map(*copy, accountant));
  for (uint64_t row : affected) {
    if (row > std::numeric_limits<uint32_t>::max()) return Err(StoreError::active_row_overflow());
    QE_TRY(bool marked, copy->deleted_rows.mark(row));
    (void)marked;  // an already deleted row stays listed once
    // Called for its effect alone: it makes this row's chunk the fork's own.
    QE_TRY(std::span<uint64_t> seq, copy->log_seqs.writable_row(row));
    (void)seq;
  }
  return ClonedActiveSegment{std::move(copy), std::move(affected)};
}

}  // namespace qe
