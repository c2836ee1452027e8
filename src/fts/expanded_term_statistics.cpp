/*
 * Turns a query term into its expansions and, when a trailing prefix matched too many terms,
 * prunes them by live document count. The vocabulary is fetched first because expansion reads it,
 * and pruning runs last on the expanded list. Pruning sums each candidate's count over the
 * segments, keeps the best in a bounded heap, then compacts the list in place. One countdown paces
 * both expansion and pruning, and a stop or a failed lookup returns an error instead of a partial
 * list.
 */
#include "fts/expanded_term_statistics.h"

#include <algorithm>
#include <queue>

#include "fts/controlled_sort.h"
#include "fts/live_document_frequency.h"
#include "fts/query_term_expansion.h"

namespace qe {

namespace {

struct RankedPrefix {
  std::string_view text;
  uint32_t df = 0;
  size_t index = 0;
};

// a ranks before b: more live documents, then smaller bytes, then earlier.
bool ranks_before(const RankedPrefix& a, const RankedPrefix& b) {
  if (a.df != b.df) return a.df > b.df;
  if (term_bytes_less(a.text, b.text)) return true;
  if (term_bytes_less(b.text, a.text)) return false;
  // The index settles equal counts and equal bytes, so no two candidates tie and the kept set is
  // fully determined.
  return a.index < b.index;
}

// The worst kept record sits on top.
struct RankedPrefixWorstOnTop {
  // A priority_queue surfaces the element that compares greatest, so ranking earlier has to count
  // as less here.
  bool operator()(const RankedPrefix& a, const RankedPrefix& b) const { return ranks_before(a, b); }
};

Result<void, StructuredQueryError> keep_most_frequent_prefixes(const LexicalRankingSources& sources,
                                                             const LexicalQueryTerm& term,
                                                             std::vector<TermExpansion>& expansions,
                                                             size_t leading, const QueryControl* control,
                                                             StopCountdown& countdown) {
  if (auto stop = poll_query_interruption(control)) return Err(StructuredQueryError(*stop));
  std::vector<uint16_t> fields;
  fields.reserve(term.field_weights.size());
  for (const FieldWeight& fw : term.field_weights) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(StructuredQueryError(*stop));
    fields.push_back(fw.field);
  }
  if (auto stop = poll_query_interruption(control)) return Err(StructuredQueryError(*stop));

  std::vector<RankedPrefix> storage;
  // The extra place is for the moment between push and pop, when the heap holds 33.
  storage.reserve(kMaxTrailingPrefixExpansions + 1);
  std::priority_queue<RankedPrefix, std::vector<RankedPrefix>, RankedPrefixWorstOnTop> best(
      RankedPrefixWorstOnTop{}, std::move(storage));
  // The prefix's matches come in term order: each segment's entry search
  // goes on from the previous match's.
  const size_t segments = std::min(sources.regions.size(), sources.live_rows.size());
  std::vector<size_t> next_entries(segments, 0);
  for (size_t i = leading; i < expansions.size(); ++i) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(StructuredQueryError(*stop));
    // A candidate costs a lookup in each segment, so waiting for the countdown's 64th step would
    // react too late.
    if (auto stop = poll_query_interruption(control)) return Err(StructuredQueryError(*stop));
    uint32_t df = 0;
    for (size_t s = 0; s < segments; ++s) {
      auto part = segment_live_document_frequency(*sources.regions[s], *sources.live_rows[s], expansions[i].text,
                                                  fields, control, &next_entries[s]);
      if (!part) return Err(StructuredQueryError(std::move(part).error()));
      // Saturates, since a wrapped sum would rank a very common term last: 4294967290 plus 10
      // stays at UINT32_MAX instead of becoming 4.
      df = df > UINT32_MAX - *part ? UINT32_MAX : df + *part;
    }
    if (auto stop = poll_query_interruption(control)) return Err(StructuredQueryError(*stop));
    const RankedPrefix candidate{expansions[i].text, df, i};
    // Once the heap is full, a candidate that ranks after its worst would be
    // pushed only to be popped again.
    if (best.size() == kMaxTrailingPrefixExpansions && !ranks_before(candidate, best.top())) continue;
    best.push(candidate);
    if (best.size() > kMaxTrailingPrefixExpansions) best.pop();
  }
  std::vector<size_t> kept;
  kept.reserve(best.size());
  for (; !best.empty(); best.pop()) kept.push_back(best.top().index);
  // The heap gives up its worst entry first; the compaction below walks the list once with a
  // single cursor and needs ascending indexes.
  std::sort(kept.begin(), kept.end());

  size_t out = leading, next_kept = 0;
  for (size_t i = leading; i < expansions.size(); ++i) {
    if (next_kept < kept.size() && kept[next_kept] == i) {
      ++next_kept;
      // Survivors slide down in their old order: with leading 2 and kept starting 3, 5, entry 3
      // goes to place 2 and entry 5 to place 3. The test avoids moving an entry onto itself. The
      // heap is already empty, so none of its text views are read after a move.
      if (out != i) expansions[out] = std::move(expansions[i]);
      expansions[out].weight = kPrunedTrailingPrefixWeight;
      ++out;
    }
  }
  expansions.resize(out);
  return Ok{};
}

}  // namespace

Result<std::vector<TermExpansion>, StructuredQueryError> prepare_expanded_term_statistics(
    const LexicalRankingSources& sources, VocabularySlot& vocabulary_slot, const LexicalQueryTerm& term,
    const std::shared_ptr<MemoryAccountant>& accountant, const QueryControl* control) {
  std::shared_ptr<const LexicalVocabulary> vocabulary;
  if (term.needs_vocabulary()) {
    auto got = get_or_build_lexical_vocabulary(vocabulary_slot, sources.regions, accountant, control);
    if (!got) return Err(StructuredQueryError(std::move(got).error()));
    vocabulary = std::move(got).value();
  }
  StopCountdown countdown{control};
  auto expansions = expand_query_term(term, vocabulary.get(), countdown, PhoneticLookupContext{accountant, control});
  if (!expansions) return expansions;
  const bool trailing = term.form == LexicalQueryTerm::Form::TermsWithTrailingPrefix;
  // The min keeps the subtraction below from wrapping when there are fewer expansions than terms:
  // 3 terms with 2 expansions give leading 2 and a difference of 0.
  const size_t leading = trailing ? std::min(term.terms.size(), expansions->size()) : 0;
  // With 2 leading terms, 34 expansions return with their weights untouched, while 35 are pruned
  // to 34.
  if (!trailing || expansions->size() - leading <= kMaxTrailingPrefixExpansions) return expansions;
  if (auto r = keep_most_frequent_prefixes(sources, term, *expansions, leading, control, countdown); !r)
    return Err(std::move(r).error());
  return expansions;
}

}  // namespace qe
