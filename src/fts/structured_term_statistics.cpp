/*
 * Gathers the shared BM25 inputs in a fixed order: term texts, corpus totals, document
 * frequencies, then one parameter set per frequency. Later stages read what earlier ones stored in
 * the result, and the first failure or stop ends the call without partial statistics. The
 * per-expansion vectors stay parallel by index.
 */
#include "fts/structured_term_statistics.h"

#include "fts/live_document_frequency.h"

namespace qe {

Result<StructuredTermStatistics, StructuredQueryError> compute_structured_term_statistics(
    const LexicalRankingSources& sources, std::vector<TermExpansion> expansions,
    std::vector<FieldWeight> field_weights, const QueryControl* control) {
  auto poll = [&]() { return poll_query_interruption(control); };
  if (auto stop = poll()) return Err(StructuredQueryError(*stop));
  StructuredTermStatistics stats;
  stats.term_texts.reserve(expansions.size());
  for (size_t i = 0; i < expansions.size(); ++i) {
    // Polls at item 0, then at 64, 128 and so on, which bounds the work between two looks at the
    // control.
    if (i % 64 == 0)
      if (auto stop = poll()) return Err(StructuredQueryError(*stop));
    stats.term_texts.push_back(expansions[i].text);
  }
  if (auto stop = poll()) return Err(StructuredQueryError(*stop));
  auto corpus = compute_corpus_statistics(sources.live_rows);
  if (!corpus) return Err(StructuredQueryError(std::move(corpus).error()));
  stats.document_count = corpus->document_count;
  stats.length_total = corpus->length_total;
  if (auto stop = poll()) return Err(StructuredQueryError(*stop));
  std::vector<uint16_t> fields;
  fields.reserve(field_weights.size());
  for (size_t i = 0; i < field_weights.size(); ++i) {
    if (i % 64 == 0)
      if (auto stop = poll()) return Err(StructuredQueryError(*stop));
    fields.push_back(field_weights[i].field);
  }
  if (auto stop = poll()) return Err(StructuredQueryError(*stop));
  auto dfs = resolve_live_document_frequencies(sources.regions, sources.live_rows, stats.term_texts, fields, control);
  if (!dfs) return Err(StructuredQueryError(std::move(dfs).error()));
  stats.document_frequencies = std::move(dfs).value();
  stats.term_parameters.reserve(stats.document_frequencies.size());
  for (size_t i = 0; i < stats.document_frequencies.size(); ++i) {
    if (i % 64 == 0)
      if (auto stop = poll()) return Err(StructuredQueryError(*stop));
    // N and L are the same for each term here, so only the document frequency sets the parameters
    // of two terms apart.
    stats.term_parameters.push_back(
        make_bm25_term_params(stats.document_count, stats.length_total, stats.document_frequencies[i]));
  }
  if (auto stop = poll()) return Err(StructuredQueryError(*stop));
  // The inputs are taken over last because the loops above still read them; moved earlier, both
  // lists would be empty there.
  stats.expansions = std::move(expansions);
  stats.field_weights = std::move(field_weights);
  return stats;
}

}  // namespace qe
