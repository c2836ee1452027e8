/*
 * Runs a BM25 top-k query over the regions of a view in one of two ways. The pruned path opens a
 * clause per term in each region, picks a strategy by the amount of postings, and lets it feed one
 * top-k collector shared by all regions. The accumulated path walks the candidate rows, scores
 * each against the clauses, then sorts and cuts. Both need term statistics for the whole view
 * first, either resolved here from the live rows or handed in already prepared by the pooled entry
 * points.
 */
#include "fts/bm25_executors.h"

#include <algorithm>

#include "fts/lexical_topk.h"
#include "fts/pruning_strategies.h"
#include "fts/stop_check_macros.h"

namespace qe {

namespace {

// Keeps the order of field_weights, so the ids come out sorted and without repeats as long as the
// query's weights are.
std::vector<uint16_t> field_ids(const LexicalTermQuery& query) {
  std::vector<uint16_t> ids;
  ids.reserve(query.field_weights.size());
  for (const FieldWeight& w : query.field_weights) ids.push_back(w.field);
  return ids;
}

// The selected rows of source i: its entry, or its alive rows.
const ::Roaring& selected_of(const LexicalRankingSources& sources, std::span<const ::Roaring* const> selected,
                             size_t i) {
  // Static because the function returns a reference, which must outlive the call. It serves a null
  // entry whose source has no live rows, and so selects nothing.
  static const ::Roaring none;
  if (selected[i] != nullptr) return *selected[i];
  return i < sources.live_rows.size() ? sources.live_rows[i]->alive_rows : none;
}

// The counts live in the cursors, so this has to run after a region is scored and before its
// clauses are cleared for the next one.
void add_block_counters(std::span<const TermClause> clauses, LexicalExecutionCounters& counters) {
  for (const TermClause& c : clauses) {
    for (const PostingCursor& cursor : c.cursors) {
      counters.blocks_decoded = saturating_add_u64(counters.blocks_decoded, cursor.blocks_decoded);
      counters.blocks_skipped = saturating_add_u64(counters.blocks_skipped, cursor.blocks_skipped);
    }
  }
}

// Estimates the work from the block tables alone, without decoding postings. Each block but the
// last is taken as full, and the last adds the count stored in its table entry: 3 blocks of 128
// with 17 in the last give 2 x 128 + 17 = 273. Fields are added up separately, so a row matching
// in two fields counts twice.
uint64_t postings_estimate(std::span<const TermClause> clauses) {
  uint64_t total = 0;
  for (const TermClause& c : clauses) {
    uint64_t clause_total = 0;
    for (const PostingCursor& cursor : c.cursors) {
      if (cursor.block_count == 0) continue;
      const uint64_t last = cursor.block_count - 1;
      uint64_t n = saturating_mul_u64(last, cursor.postings_per_block);
      // The entry must be known to be readable before load_u16 touches the table. If it is not,
      // the last block adds nothing and the estimate is only lower.
      if (cursor_block_readable(cursor, last, kPostingBlockEntryBytes))
        n = saturating_add_u64(n, load_u16(cursor.block_table.data() + last * kPostingBlockEntryBytes + 20));
      clause_total = saturating_add_u64(clause_total, n);
    }
    total = saturating_add_u64(total, clause_total);
  }
  return total;
}

}  // namespace

// True when more than one document in 64 is selected. With 1,000,000 documents, 15,625 selected
// rows give exactly 1,000,000 and so false, while 15,626 give true. The product saturates because
// a wrapped one could turn a large selection into a small number. With nothing selected the answer
// is false.
bool prefer_pruned_executor(uint64_t documents, uint64_t selected) {
  return documents < saturating_mul_u64(selected, 64);
}

// The limit of 64 applies to the postings of all clauses together, not to each term. Above it, a
// preference other than kStrategyMaxScore means BlockMaxWand, so an unknown value is not an error.
SegmentStrategy choose_segment_strategy(std::span<const TermClause> clauses, uint8_t preference) {
  if (postings_estimate(clauses) <= 64) return SegmentStrategy::Exhaustive;
  return preference == kStrategyMaxScore ? SegmentStrategy::MaxScore : SegmentStrategy::BlockMaxWand;
}

namespace {

// Each term's document frequency and BM25 parameters over the whole view.
struct TermStatistics {
  std::vector<uint32_t> frequencies;    // a term past the end is skipped
  std::vector<Bm25TermParams> params;   // a term past the end gets computed ones
  uint64_t document_count = 0;
  uint64_t length_total = 0;
  double k1 = kBm25K1;
  double b = kBm25B;

  // Needs t below frequencies.size(), which both executors ensure before calling. Prepared
  // parameters win; otherwise they are derived from the view's totals, whose document_count must
  // not be 0 since it divides.
  Bm25TermParams params_of(size_t t) const {
    if (t < params.size()) return params[t];
    return Bm25TermParams{k1, b, bm25_idf(document_count, frequencies[t]),
                          static_cast<double>(length_total) / static_cast<double>(document_count)};
  }
};

// Selected rows play no part here: frequencies and totals cover the live rows of the whole view,
// so a filter changes which rows are returned but not how they score. An empty view fails in the
// first step, before a term is looked up.
Result<TermStatistics, LexicalExecutionFailure> resolve_term_statistics(const LexicalRankingSources& sources,
                                                                       const LexicalTermQuery& query,
                                                                       StopCountdown& countdown,
                                                                       const QueryControl* control) {
  QE_TRY(const CorpusStatistics stats, compute_corpus_statistics(sources.live_rows));
  TermStatistics out;
  out.document_count = stats.document_count;
  out.length_total = stats.length_total;
  const std::vector<uint16_t> fields = field_ids(query);
  const size_t segments = std::min(sources.regions.size(), sources.live_rows.size());
  out.frequencies.assign(query.terms.size(), 0);
  for (size_t t = 0; t < query.terms.size(); ++t) {
    QE_COUNT(countdown);
    QE_POLL(control);
    uint32_t df = 0;
    for (size_t i = 0; i < segments; ++i) {
      QE_TRY(const uint32_t part, segment_live_document_frequency(*sources.regions[i], *sources.live_rows[i],
                                                                  query.terms[t], fields, control));
      // Adding in 64 bits and clamping keeps a huge sum at UINT32_MAX; a wrapped one could reach
      // 0, and a term with frequency 0 is skipped altogether.
      df = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{df} + part, UINT32_MAX));
    }
    out.frequencies[t] = df;
  }
  return out;
}

// The values are matched to the fields of TermStatistics by position, so reordering that struct
// means reordering this list. The two doubles at the end could be swapped without a compile error.
TermStatistics prepared_term_statistics(const PreparedLexicalStatistics& prepared) {
  return TermStatistics{prepared.document_frequencies, prepared.term_params, prepared.document_count,
                        prepared.length_total, prepared.k1, prepared.b};
}

Result<LexicalTopKResult, LexicalExecutionFailure> run_pruned(const LexicalRankingSources& sources,
                                                              const LexicalTermQuery& query, uint64_t k,
                                                              uint8_t strategy, std::optional<SegmentStrategy> forced,
                                                              std::span<const ::Roaring* const> selected_rows,
                                                              const TermStatistics& stats, StopCountdown& countdown,
                                                              const QueryControl* control) {
  QE_TRY_VOID(check_selected_row_sets(sources, selected_rows, countdown));
  // A k of 0 runs as 1. The collector lives outside the region loop, so hits from all sources
  // compete for the same k places.
  LexicalTopK topk(std::max<uint64_t>(k, 1));
  LexicalExecutionCounters counters;
  // Both buffers are reused from region to region. The lengths given to a strategy may view this
  // buffer or the region itself, so they are valid only until the next region's lengths are
  // computed.
  WeightedRowLengths lengths;
  std::vector<TermClause> clauses;
  clauses.reserve(query.terms.size());
  for (size_t i = 0; i < sources.regions.size(); ++i) {
    QE_POLL(control);
    QE_POLL(control);
    const LexicalRegion& region = *sources.regions[i];
    const uint32_t ordinal = static_cast<uint32_t>(std::min<uint64_t>(i, UINT32_MAX));
    clauses.clear();
    for (size_t t = 0; t < query.terms.size(); ++t) {
      QE_COUNT(countdown);
      // A term with no live document in the view cannot yield a hit, so its postings are not
      // opened. The size test also guards prepared statistics that hold fewer frequencies than
      // there are terms.
      if (t >= stats.frequencies.size() || stats.frequencies[t] == 0) continue;
      QE_TRY(std::optional<TermClause> clause,
             open_term_clause(region, query.terms[t], query.field_weights, countdown));
      if (!clause || !clause->has_doc) continue;
      clause->params = stats.params_of(t);
      clause->document_frequency = stats.frequencies[t];
      // The bound is computed from the BM25 parameters, so those must be set first.
      QE_TRY(clause->upper_bound, compute_clause_upper_bound(*clause, clause->params, countdown));
      clauses.push_back(std::move(*clause));
    }
    // Checked before the row lengths, because computing those can cost a pass over each row of the
    // region.
    if (clauses.empty()) continue;
    QE_TRY_VOID(compute_weighted_row_lengths(region, query.field_weights, countdown, lengths));
    StrategyInput in{clauses, lengths.lengths, ordinal, &topk, &counters, &selected_of(sources, selected_rows, i),
                     control};
    Stop stop;
    // A forced strategy bypasses the postings estimate, so it is used even for a handful of
    // postings.
    switch (forced ? *forced : choose_segment_strategy(clauses, strategy)) {
      case SegmentStrategy::Exhaustive: stop = run_exhaustive_bm25(in); break;
      case SegmentStrategy::MaxScore: stop = run_maxscore(in); break;
      case SegmentStrategy::BlockMaxWand: stop = run_block_max_wand(in); break;
    }
    // An interrupted region fails the whole query; hits already collected from earlier regions are
    // dropped with the collector.
    if (stop) return Err(*stop);
    add_block_counters(clauses, counters);
  }
  QE_POLL(control);
  return LexicalTopKResult{topk.take_hits(), counters};
}

// One countdown serves both the statistics and the scoring, so its count carries over between the
// two phases instead of starting afresh.
Result<LexicalTopKResult, LexicalExecutionFailure> run_pruned_with_own_statistics(
    const LexicalRankingSources& sources, const LexicalTermQuery& query, uint64_t k, uint8_t strategy,
    std::optional<SegmentStrategy> forced, std::span<const ::Roaring* const> selected_rows,
    const QueryControl* control) {
  QE_POLL(control);
  StopCountdown countdown{control};
  QE_TRY(const TermStatistics stats, resolve_term_statistics(sources, query, countdown, control));
  return run_pruned(sources, query, k, strategy, forced, selected_rows, stats, countdown, control);
}

Result<LexicalTopKResult, LexicalExecutionFailure> run_accumulated(const LexicalRankingSources& sources,
                                                                   const LexicalTermQuery& query, uint64_t k,
                                                                   std::span<const ::Roaring* const> candidate_rows,
                                                                   const TermStatistics& stats,
                                                                   StopCountdown& countdown,
                                                                   const QueryControl* control);

}  // namespace

Result<LexicalTopKResult, LexicalExecutionFailure> execute_bm25_topk_pruned(
    const LexicalRankingSources& sources, const LexicalTermQuery& query, uint64_t k, uint8_t strategy,
    std::span<const ::Roaring* const> selected_rows, const QueryControl* control) {
  return run_pruned_with_own_statistics(sources, query, k, strategy, std::nullopt, selected_rows, control);
}

Result<LexicalTopKResult, LexicalExecutionFailure> execute_bm25_topk_pruned_forced(
    const LexicalRankingSources& sources, const LexicalTermQuery& query, uint64_t k, SegmentStrategy forced,
    std::span<const ::Roaring* const> selected_rows, const QueryControl* control) {
  // kStrategyMaxScore only fills the parameter here: with forced set, the preference is not
  // consulted.
  return run_pruned_with_own_statistics(sources, query, k, kStrategyMaxScore, forced, selected_rows, control);
}

Result<LexicalTopKResult, LexicalExecutionFailure> execute_bm25_topk_accumulated(
    const LexicalRankingSources& sources, const LexicalTermQuery& query, uint64_t k,
    std::span<const ::Roaring* const> candidate_rows, const QueryControl* control) {
  QE_POLL(control);
  QE_POLL(control);
  StopCountdown countdown{control};
  QE_TRY(const CorpusStatistics corpus, compute_corpus_statistics(sources.live_rows));
  QE_POLL(control);
  const std::vector<uint16_t> fields = field_ids(query);
  TermStatistics stats;
  stats.document_count = corpus.document_count;
  stats.length_total = corpus.length_total;
  QE_TRY(stats.frequencies,
         resolve_live_document_frequencies(sources.regions, sources.live_rows, query.terms, fields, control));
  QE_POLL(control);
  return run_accumulated(sources, query, k, candidate_rows, stats, countdown, control);
}

// The statistics are the caller's, so the corpus totals are not recomputed from the live rows.
// They must describe the same view as sources, or the scores will not match those of the unpooled
// entry point.
Result<LexicalTopKResult, LexicalExecutionFailure> execute_bm25_topk_pruned_pooled(
    const LexicalRankingSources& sources, const PreparedLexicalStatistics& prepared, uint64_t k, uint8_t strategy,
    std::span<const ::Roaring* const> selected_rows, const QueryControl* control) {
  QE_POLL(control);
  StopCountdown countdown{control};
  const LexicalTermQuery query{prepared.terms, prepared.field_weights};
  return run_pruned(sources, query, k, strategy, std::nullopt, selected_rows, prepared_term_statistics(prepared),
                    countdown, control);
}

Result<LexicalTopKResult, LexicalExecutionFailure> execute_bm25_topk_accumulated_pooled(
    const LexicalRankingSources& sources, const PreparedLexicalStatistics& prepared, uint64_t k,
    std::span<const ::Roaring* const> candidate_rows, const QueryControl* control) {
  QE_POLL(control);
  StopCountdown countdown{control};
  const LexicalTermQuery query{prepared.terms, prepared.field_weights};
  return run_accumulated(sources, query, k, candidate_rows, prepared_term_statistics(prepared), countdown, control);
}

namespace {

// Scores the candidates one row at a time, summing over the clauses, with no upper bounds and no
// skipping by score. hits therefore grows with the number of matching rows, not with k.
Result<LexicalTopKResult, LexicalExecutionFailure> run_accumulated(const LexicalRankingSources& sources,
                                                                   const LexicalTermQuery& query, uint64_t k,
                                                                   std::span<const ::Roaring* const> candidate_rows,
                                                                   const TermStatistics& stats,
                                                                   StopCountdown& countdown,
                                                                   const QueryControl* control) {
  std::vector<LexicalHit> hits;
  LexicalExecutionCounters counters;
  WeightedRowLengths lengths;
  std::vector<TermClause> clauses;
  for (size_t i = 0; i < sources.regions.size(); ++i) {
    QE_POLL(control);
    // Regions past the end of candidate_rows are passed over in silence, unlike in run_pruned,
    // where a differing count is an error.
    if (i >= candidate_rows.size()) continue;
    const LexicalRegion& region = *sources.regions[i];
    const ::Roaring& candidates = selected_of(sources, candidate_rows, i);
    // The candidates are live rows of this source: one past its row count
    // names no row of the segment.
    if (const std::optional<uint32_t> outside = first_row_outside(candidates, region.row_count))
      return Err(LexicalIndexError::live_row_outside_segment(*outside, i, region.row_count));
    if (candidates.isEmpty()) continue;
    QE_TRY_VOID(compute_weighted_row_lengths(region, query.field_weights, countdown, lengths));
    clauses.clear();
    for (size_t t = 0; t < std::min(stats.frequencies.size(), query.terms.size()); ++t) {
      if (stats.frequencies[t] == 0) continue;
      QE_TRY(std::optional<TermClause> clause,
             open_term_clause(region, query.terms[t], query.field_weights, countdown));
      // A clause that is open but has no document is kept, so the scoring loop must test has_doc
      // itself.
      if (!clause) continue;
      clause->params = stats.params_of(t);
      clauses.push_back(std::move(*clause));
    }
    const uint32_t ordinal = static_cast<uint32_t>(std::min<uint64_t>(i, UINT32_MAX));
    if (!clauses.empty()) {
      // The bitmap yields rows in ascending order, which lets the clauses move forward only. For a
      // clause with rows 2, 7, 9 and candidates 4 and 9, candidate 4 moves it to 7 without a
      // match, and candidate 9 then moves it to 9 and scores.
      for (uint32_t r : candidates) {
        QE_COUNT(countdown);
        const uint32_t len = r < lengths.lengths.size() ? lengths.lengths[r] : 1;
        double score = 0.0;
        bool matched = false;
        for (TermClause& c : clauses) {
          if (!c.has_doc) continue;
          if (c.doc < r) {
            if (auto stop = seek_clause_to_doc(c, r, countdown)) return Err(*stop);
          }
          if (!c.has_doc || c.doc != r) continue;
          counters.term_scores_computed = saturating_add_u64(counters.term_scores_computed, 1);
          QE_TRY(const std::optional<uint32_t> tf, compute_clause_weighted_tf(c, countdown));
          // Clauses are added in query order. Floating-point addition depends on order, so
          // changing it could alter the last bits of a score and with them the ranking of near
          // ties.
          score = score + score_bm25_term(c.params, tf.value_or(0), len);
          // Set even if the weighted frequency is missing or 0, so such a row still becomes a hit,
          // with that term adding 0.
          matched = true;
        }
        if (!matched) continue;
        counters.candidates_scored = saturating_add_u64(counters.candidates_scored, 1);
        hits.push_back(LexicalHit{ordinal, r, score});
      }
    }
    add_block_counters(clauses, counters);
  }
  // Each row appears once per source, so source and row settle equal scores. The cut to k must
  // follow the sort, as hits arrive in source and row order.
  std::stable_sort(hits.begin(), hits.end(), lexical_hit_ranks_before);
  if (k < hits.size()) hits.resize(k);
  QE_POLL(control);
  return LexicalTopKResult{std::move(hits), counters};
}

}  // namespace

}  // namespace qe
