// One posting of a positional posting list and the check every list is built
// through.
//
// A posting list holds, in strictly ascending row order, the rows of one
// segment whose text in one field contains one term, each with its term
// frequency and the term's token positions (strictly ascending, at least
// one; tf equals their number).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fts/posting_stream_error.h"
#include "sys/result.h"

namespace qe {

struct LexicalPosting {
  std::vector<uint32_t> positions;
  uint32_t row = 0;
  uint32_t tf = 0;
  bool operator==(const LexicalPosting&) const = default;
};

using PostingList = std::vector<LexicalPosting>;

// The tf a posting with these positions carries: their count, clamped to
// 2^32 - 1.
[[nodiscard]] inline uint32_t term_frequency_of(std::span<const uint32_t> positions) {
  return positions.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(positions.size());
}

// Checks `posting` against the end of `list` and appends it. Refused, in
// this order: tf 0 or no position (ZeroTermFrequency); a tf other than the
// number of positions (it would shift the positions of every later posting
// of a stream); a row not above the list's last row; a position not above
// the one before it. A refused posting is dropped and the list is unchanged.
[[nodiscard]] Result<void, PostingStreamError> validate_posting_list_input(PostingList& list,
                                                                           LexicalPosting&& posting);

// The same checks without a list end (row order is the caller's), and
// without the last (the caller's too).
[[nodiscard]] Result<void, PostingStreamError> check_posting_positions(const LexicalPosting& posting);

// The last check: every position above the one before it.
[[nodiscard]] Result<void, PostingStreamError> check_positions_ascend(std::span<const uint32_t> positions);

}  // namespace qe
