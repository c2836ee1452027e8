// Phrase verification: whether a candidate row really holds a phrase query's
// terms in order, within the query's slop, in the phrase field.
//
// Preparation (once per query) locates every phrase term's posting list in
// every source, checks its stream header and copies its block table, and
// orders the terms rarest first. A check (once per candidate row) finds the
// row in each term's list, rejecting at the first term that lacks it, and
// only then decodes the row's positions and aligns them.
//
// Memory is charged to "temporary": 56 per source, 88 per (source, term) and
// 32 per copied block at preparation; during a check a further 40 per term,
// then 24 per term, 4 per decoded position and 16 per position of the most
// frequent term, given back when the check ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fts/control.h"
#include "fts/lexical_region.h"
#include "fts/posting_stream.h"
#include "fts/query_term.h"
#include "scan/query_error.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

struct PhraseSourcePlan {
  // One per phrase term in phrase order; absent when the source has no list
  // for the term in the phrase field.
  std::vector<std::optional<DecodedPostingStream>> terms;
  std::vector<uint64_t> probe_order;  // term indices, fewest postings first
  uint32_t row_count = 0;
};

class PhraseVerifier {
 public:
  // Absent: the query is not a phrase, every row matches.
  bool absent() const { return !sources_.has_value(); }
  uint64_t base_bytes() const { return base_bytes_; }
  uint32_t slop() const { return slop_; }
  const MemoryReservation& reservation() const { return reservation_; }

 private:
  explicit PhraseVerifier(MemoryReservation reservation) : reservation_(std::move(reservation)) {}

  friend Result<PhraseVerifier, QueryError> prepare_phrase_verifier(std::span<const std::shared_ptr<const LexicalRegion>>,
                                                                    const LexicalQueryTerm*,
                                                                    const std::shared_ptr<MemoryAccountant>&,
                                                                    const QueryControl*);
  friend Result<bool, QueryError> match_phrase_in_row(PhraseVerifier&, uint32_t, uint32_t, const QueryControl*);

  std::optional<std::vector<PhraseSourcePlan>> sources_;
  uint64_t base_bytes_ = 0;
  uint32_t slop_ = 0;
  MemoryReservation reservation_;
};

// `sources`: the regions of the query's lexical view, in view order (the
// position is the source ordinal checks are given). `query` null or not a
// phrase gives an absent verifier.
[[nodiscard]] Result<PhraseVerifier, QueryError> prepare_phrase_verifier(
    std::span<const std::shared_ptr<const LexicalRegion>> sources, const LexicalQueryTerm* query,
    const std::shared_ptr<MemoryAccountant>& accountant, const QueryControl* control);

[[nodiscard]] Result<bool, QueryError> match_phrase_in_row(PhraseVerifier& verifier, uint32_t source, uint32_t row,
                                                           const QueryControl* control);

// Sets a "temporary" reservation to `bytes`; an unknown size (an overflow)
// is refused with both byte counts at the u64 maximum.
[[nodiscard]] Result<void, QueryError> reserve_phrase_scratch(MemoryReservation& reservation,
                                                              std::optional<uint64_t> bytes);

}  // namespace qe
