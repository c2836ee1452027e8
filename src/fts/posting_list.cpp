/*
 * Admits one posting at a time: its count, its row against the list's end and its positions are
 * tested before the move, so a refusal leaves the list as it was.
 */
#include "fts/posting_list.h"

namespace qe {

Result<void, PostingStreamError> check_posting_positions(const LexicalPosting& posting) {
  if (posting.tf == 0 || posting.positions.empty())
    return Err(PostingStreamError(PostingStreamError::ZeroTermFrequency{}));
  if (posting.tf != term_frequency_of(posting.positions))
    return Err(PostingStreamError::term_frequency_mismatch(posting.tf, posting.positions.size()));
  return Ok{};
}

Result<void, PostingStreamError> check_positions_ascend(std::span<const uint32_t> positions) {
  for (size_t i = 1; i < positions.size(); ++i) {
    // Equal neighbours are refused too: 3, 3 fails on the second 3. With no position or one, the
    // loop has nothing to compare and passes.
    if (positions[i] <= positions[i - 1]) return Err(PostingStreamError::positions_not_ascending(positions[i]));
  }
  return Ok{};
}

Result<void, PostingStreamError> validate_posting_list_input(PostingList& list, LexicalPosting&& posting) {
  QE_TRY_VOID(check_posting_positions(posting));
  if (!list.empty() && posting.row <= list.back().row)
    return Err(PostingStreamError::docids_not_ascending(posting.row));
  QE_TRY_VOID(check_positions_ascend(posting.positions));
  list.push_back(std::move(posting));
  return Ok{};
}

}  // namespace qe
