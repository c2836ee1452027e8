/*
 * Scores a batch of candidates in two passes: the first maps each candidate to a lexical source
 * and verifies its row, the second scores the rows source by source and writes the results back in
 * input order. Pins, live rows and sources of the view are parallel arrays, so one ordinal
 * addresses all three. The prepared statistics are looked at only once some candidate has a
 * source, and phrase matching runs only on rows the scorer matched. An error at any step ends the
 * call with no scores at all.
 */
#include "query/hybrid_cross_scoring.h"

#include "fts/candidate_scoring.h"
#include "fts/phrase_verifier.h"
#include "fts/query_error_lexical_status.h"
#include "query/source_version_regions.h"
#include "query/view_vector_search.h"
#include "segment/segment_reader.h"

namespace qe {
namespace {

HybridQueryError lexical_invariant(const char* text) { return hybrid_invariant(HybridLeg::Lexical, text); }

// The first lexical source holding the candidate's segment, or none.
std::optional<uint32_t> find_source(const HybridCrossScoring& s, const RoutingKey& key) {
  const auto segments = view_sealed_segments(*s.pinned->snapshot);
  // The first bound keeps the cast to a 32-bit ordinal lossless.
  for (size_t i = 0; i < s.view->pins.size() && i <= UINT32_MAX; ++i) {
    const LexicalSourcePin& pin = s.view->pins[i];
    // A key without a segment means the active segment, so it can match only an active pin and
    // passes over the sealed ones.
    if (!key.segment) {
      if (pin.kind == LexicalSourcePin::kActive) return static_cast<uint32_t>(i);
      continue;
    }
    // The index is tested before it is used, and check_pinned_row relies on that when it indexes
    // the same segments without a test of its own.
    if (pin.kind == LexicalSourcePin::kSealed && pin.segment_index < segments.size() &&
        segments[pin.segment_index]->meta.id == *key.segment)
      return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

// The candidate must still be the pinned live row it was ranked as.
Result<void, HybridQueryError> check_pinned_row(const HybridCrossScoring& s, uint32_t ordinal, const RoutingKey& key,
                                                SourceVersionRegions& regions) {
  const LexicalSourcePin& pin = s.view->pins[ordinal];
  std::optional<DocumentVersion> found;
  if (pin.kind == LexicalSourcePin::kActive) {
    const ActiveSegment& active = *s.pinned->active;
    // Ids and revisions are separate columns, so the row must lie within both before either is
    // read.
    if (key.row >= active.ids.rows() || key.row >= active.revisions.size())
      return Err(lexical_invariant("lexical active source row is absent"));
    found = DocumentVersion{active.ids[key.row], active.revisions[key.row]};
  } else {
    SealedSegment& segment = *view_sealed_segments(*s.pinned->snapshot)[pin.segment_index];
    auto region = regions.read(ordinal, segment);
    if (!region.ok())
      return Err(HybridQueryError::leg_failed(HybridLeg::Lexical, LexicalFailureCategory::segment(),
                                              region.error().message()));
    if (!region->has_value())
      return Err(lexical_invariant(("sealed lexical segment " + segment.meta.id.hex() + " has no document identity").c_str()));
    auto version = document_version_at(**region, key.row);
    if (!version.ok())
      return Err(HybridQueryError::leg_failed(HybridLeg::Lexical, LexicalFailureCategory::segment(),
                                              version.error().message()));
    found = *version;
  }
  // A missing live-row entry, whether the ordinal is past the end or the pointer is null, counts
  // as not live and so becomes an error instead of letting the row through.
  const bool live = ordinal < s.view->live_rows.size() && s.view->live_rows[ordinal] &&
                    s.view->live_rows[ordinal]->alive_rows.contains(key.row);
  // A key that carries no version fails too: without one, nothing shows that the row still holds
  // the revision that was ranked.
  if (!live || !found || !key.version || !(*found == *key.version))
    return Err(lexical_invariant("hybrid candidate does not match the pinned live row and revision"));
  return Ok{};
}

struct PreparedScoring {
  std::optional<CandidateScoringStatistics> statistics;  // none: every score is 0
  std::span<const TermExpansion> expansions;
  bool structured = false;
};

// Picks the statistics for the requested kind of scoring and refuses a state prepared for the
// other kind. Expansions are a view into the prepared state, which must therefore outlive the
// result.
Result<PreparedScoring, HybridQueryError> check_prepared_state(const HybridCrossScoring& s) {
  const PreparedLexicalState& state = *s.state;
  PreparedScoring out;
  if (s.structured) {
    out.structured = true;
    if (state.kind != kStructuredLexicalKind) return Err(lexical_invariant("structured scoring used for another query kind"));
    if (!state.structured) return Err(lexical_invariant("structured producer did not prepare its query"));
    // Compared by address: an equal view held in another object is refused as well.
    if (state.structured->view.get() != s.view)
      return Err(lexical_invariant("structured preparation belongs to another query or pinned assembly"));
    // Absent statistics are valid here and leave all scores at 0, whereas the term path below
    // treats them as an error.
    if (!state.structured->statistics) return out;
    out.statistics = candidate_scoring_statistics(*state.structured->statistics);
    if (state.structured->expansions) out.expansions = *state.structured->expansions;
    return out;
  }
  if (state.kind == kStructuredLexicalKind) return Err(lexical_invariant("term scoring used for another query kind"));
  if (!state.term) return Err(lexical_invariant("lexical producer did not prepare its query"));
  if (state.term->view.get() != s.view)
    return Err(lexical_invariant("lexical preparation belongs to another query or pinned assembly"));
  if (!state.term->statistics) return Err(lexical_invariant("nonempty lexical candidates have no prepared statistics"));
  out.statistics = candidate_scoring_statistics(*state.term->statistics);
  return out;
}

// The phrase check charges its scratch to the store's accountant; a
// caller without one gets an unlimited accountant of its own.
std::shared_ptr<MemoryAccountant> phrase_accountant(const HybridCrossScoring& s) {
  return s.accountant ? s.accountant : MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
}

}  // namespace

// Interruptions keep their own kind and drop the message; worker failures keep leg and message.
// Any other tag becomes a failed leg with the status's category.
HybridQueryError hybrid_error_from_status(const LexicalStatus& status) {
  using Kind = HybridQueryError::Kind;
  const HybridLeg leg = status.leg == LexicalStatus::kVectorLeg ? HybridLeg::Vector : HybridLeg::Lexical;
  switch (status.tag) {
    case LexicalStatus::kDeadlineExpired: return HybridQueryError::interrupted(Kind::DeadlineExpired, false);
    case LexicalStatus::kCancelled: return HybridQueryError::interrupted(Kind::Cancelled, false);
    case LexicalStatus::kStoreClose: return HybridQueryError::interrupted(Kind::StoreClose, false);
    case LexicalStatus::kWorkerFailureOwned: return HybridQueryError::with_detail(Kind::ThreadStart, leg, status.message);
    case LexicalStatus::kWorkerFailureFixed:
      return HybridQueryError::with_detail(Kind::PanicContained, leg, status.message);
    default: break;
  }
  // Given a value up front because the result of the decoding is ignored.
  LexicalFailureCategory category = LexicalFailureCategory::caller();
  (void)LexicalFailureCategory::from_byte(status.category, &category);
  return HybridQueryError::leg_failed(leg, category, status.message);
}

Result<CrossLexicalScores, HybridQueryError> prepare_hybrid_cross_scoring(const HybridCrossScoring& s,
                                                                         std::span<const RoutingKey> candidates) {
  QE_TRY_VOID(poll_hybrid_interruption(s.control));
  CrossLexicalScores out;
  out.scores.assign(candidates.size(), 0.0);
  // Each entry pairs a row with its candidate's input position. Candidates with (source, row) of
  // (1, 7), (0, 3), (1, 9) give source 0 the list (3, 1) and source 1 the list (7, 0), (9, 2), so
  // source 1's two scores land in slots 0 and 2.
  std::vector<std::vector<std::pair<uint32_t, size_t>>> per_source(s.view->sources.size());
  SourceVersionRegions regions(s.view->pins.size());
  bool any = false;
  for (size_t i = 0; i < candidates.size(); ++i) {
    QE_TRY_VOID(poll_hybrid_interruption(s.control));
    const std::optional<uint32_t> ordinal = find_source(s, candidates[i]);
    if (!ordinal) continue;  // a segment without text keeps score 0
    QE_TRY_VOID(check_pinned_row(s, *ordinal, candidates[i], regions));
    if (*ordinal >= per_source.size()) return Err(lexical_invariant("hybrid lexical index/source count differs"));
    per_source[*ordinal].emplace_back(candidates[i].row, i);
    any = true;
  }
  // Without this return, candidates that all lack a lexical source would fail on a state that was
  // never prepared, instead of scoring 0.
  if (!any) return out;
  QE_TRY(const PreparedScoring prepared, check_prepared_state(s));
  if (!prepared.statistics) return out;
  // Term scoring passes no query, which turns the phrase check off.
  auto verifier = prepare_phrase_verifier(s.view->sources, prepared.structured ? s.query : nullptr,
                                          phrase_accountant(s), s.control);
  if (!verifier.ok()) return Err(hybrid_error_from_status(map_query_error_to_lexical_status(verifier.error())));
  CandidateScoringCounters counters;
  std::vector<uint32_t> rows;
  for (size_t ordinal = 0; ordinal < per_source.size(); ++ordinal) {
    const auto& list = per_source[ordinal];
    if (list.empty()) continue;
    const std::shared_ptr<const LexicalRegion>& region = s.view->sources[ordinal];
    if (!region) return Err(lexical_invariant("hybrid lexical segment is absent"));
    rows.clear();
    // Rows keep the list's order, since score j is read back below as belonging to list entry j.
    for (const auto& [row, position] : list) rows.push_back(row);
    auto scored = prepared.structured
                      ? score_candidate_rows_structured(*prepared.statistics, ordinal, *region, rows, counters,
                                                        s.control, prepared.expansions)
                      : score_candidate_rows_terms(*prepared.statistics, ordinal, *region, rows, counters, s.control);
    if (!scored.ok()) return Err(hybrid_error_from_status(convert_lexical_scoring_error(scored.error())));
    for (size_t j = 0; j < list.size(); ++j) {
      const size_t position = list[j].second;
      if (position >= out.scores.size()) return Err(lexical_invariant("hybrid candidate routing position is absent"));
      const CandidateScore& score = scored->scores[j];
      // Skipping here also spares the phrase check for rows that hold no query term.
      if (!score.matched) continue;  // keeps 0
      auto phrase = match_phrase_in_row(*verifier, static_cast<uint32_t>(ordinal), list[j].first, s.control);
      if (!phrase.ok()) return Err(hybrid_error_from_status(map_query_error_to_lexical_status(phrase.error())));
      out.scores[position] = *phrase ? score.score : 0.0;
    }
  }
  // The order is positional and must stay as it is for readers of the array. One counter object is
  // passed to every batch, so these are sums over the sources; the early returns above leave all
  // four at 0.
  out.counters = {counters.clauses_opened, counters.clauses_without_parameters, counters.clause_probes,
                  counters.rows_scored};
  return out;
}

}  // namespace qe
