#include "fts/posting_list.h"

namespace qe {

Result<void, PostingStreamError> check_posting_positions(const LexicalPosting& posting) {
  if (posting.tf == 0 || posting.positions.empty())
    return Err(PostingStreamError(PostingStreamError::ZeroTermFrequency{}));
  if (posting.tf != term_frequency_of(posting.positions))
    return Err(PostingStreamError::term_frequency_mismatch(posting.tf, posting.positions.size()));
  return Ok{};
}

Result<void, PostingStreamError> validate_posting_list_input(PostingList& list, LexicalPosting&& posting) {
  QE_TRY_VOID(check_posting_positions(posting));
  if (!list.empty() && posting.row <= list.back().row)
    return Err(PostingStreamError::docids_not_ascending(posting.row));
  const std::vector<uint32_t>& p = posting.positions;
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] <= p[i - 1]) return Err(PostingStreamError::positions_not_ascending(p[i]));
  }
  list.push_back(std::move(posting));
  return Ok{};
}

}  // namespace qe
