/*
 * Sizes and builds the statistics record that BM25 ranking of a term query needs. The estimate
 * only adds up sizes from the query, while the preparation copies the query's terms and weights,
 * computes the corpus totals, resolves document frequencies and derives term parameters from both.
 * Those steps depend on each other in that order. Both functions check for interruption between
 * steps and inside loops, and return the reason as an error.
 */
#include "fts/prepared_lexical_statistics.h"

#include "fts/live_document_frequency.h"

namespace qe {

Result<std::optional<uint64_t>, InterruptReason> estimate_lexical_preparation_bytes(const LexicalTermQuery& query,
                                                                                    StopCountdown& countdown) {
  // A query without terms runs no tick in the loop, so the polls around it are what notices a
  // stop.
  if (auto stop = poll_query_interruption(countdown.control)) return Err(*stop);
  uint64_t length = 0;
  for (const std::string& term : query.terms) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
    // An overflow is an empty optional inside a successful result, which keeps it apart from an
    // interruption.
    if (__builtin_add_overflow(length, term.size(), &length)) return std::optional<uint64_t>();
  }
  if (auto stop = poll_query_interruption(countdown.control)) return Err(*stop);
  uint64_t per_term = 0, total = 0;
  // Three terms with 6 bytes of text in all and two field weights give 6 + 180 + 16 = 202.
  if (__builtin_mul_overflow(uint64_t{query.terms.size()}, 60, &per_term) ||
      __builtin_add_overflow(length, per_term, &total) ||
      __builtin_add_overflow(total, 8 * uint64_t{query.field_weights.size()}, &total))
    return std::optional<uint64_t>();
  return std::optional<uint64_t>(total);
}

Result<PreparedLexicalStatistics, LexicalExecutionFailure> prepare_lexical_statistics(
    const LexicalRankingSources& sources, const LexicalTermQuery& query, const QueryControl* control) {
  if (auto stop = poll_query_interruption(control)) return Err(*stop);
  // One countdown runs through both copy loops.
  StopCountdown copies{control};
  PreparedLexicalStatistics out;
  out.terms.reserve(query.terms.size());
  for (const std::string& term : query.terms) {
    if (auto stop = tick_stop_countdown(copies)) return Err(*stop);
    out.terms.push_back(term);
  }
  if (auto stop = poll_query_interruption(control)) return Err(*stop);
  out.field_weights.reserve(query.field_weights.size());
  for (const FieldWeight& w : query.field_weights) {
    if (auto stop = tick_stop_countdown(copies)) return Err(*stop);
    out.field_weights.push_back(w);
  }
  if (auto stop = poll_query_interruption(control)) return Err(*stop);
  QE_TRY(const CorpusStatistics stats, compute_corpus_statistics(sources.live_rows));
  out.document_count = stats.document_count;
  out.length_total = stats.length_total;
  if (auto stop = poll_query_interruption(control)) return Err(*stop);
  StopCountdown ids_countdown{control};
  // The field ids alone, in the order of the copied weights, as the frequency lookup takes ids
  // without their weights.
  std::vector<uint16_t> ids;
  ids.reserve(out.field_weights.size());
  for (const FieldWeight& w : out.field_weights) {
    if (auto stop = tick_stop_countdown(ids_countdown)) return Err(*stop);
    ids.push_back(w.field);
  }
  if (auto stop = poll_query_interruption(control)) return Err(*stop);
  QE_TRY(out.document_frequencies,
         resolve_live_document_frequencies(sources.regions, sources.live_rows, out.terms, ids, control));
  StopCountdown params_countdown{control};
  out.term_params.reserve(out.document_frequencies.size());
  // One entry per document frequency, in the same order, so term_params[i] belongs to
  // document_frequencies[i].
  for (uint32_t df : out.document_frequencies) {
    if (auto stop = tick_stop_countdown(params_countdown)) return Err(*stop);
    out.term_params.push_back(make_bm25_term_params(out.document_count, out.length_total, df));
  }
  // A stop that arrives during the last loop is still reported instead of a finished record.
  if (auto stop = poll_query_interruption(control)) return Err(*stop);
  return out;
}

}  // namespace qe
