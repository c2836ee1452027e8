#include "fts/structured_term_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qe {

namespace {

uint64_t saturating_sum(std::span<const uint64_t> values) {
  uint64_t total = 0;
  for (uint64_t v : values)
    if (__builtin_add_overflow(total, v, &total)) return std::numeric_limits<uint64_t>::max();
  return total;
}

}  // namespace

double structured_idf(uint64_t document_count, uint32_t document_frequency) {
  const double n = static_cast<double>(document_count);
  const double d = std::min(static_cast<double>(document_frequency), n);
  return std::log(((n - d) + 0.5) / (d + 0.5) + 1.0);
}

Result<StructuredTermStatistics, StructuredQueryError> compute_structured_term_statistics(
    const StatisticsSources& sources, std::vector<TermExpansion> expansions, std::vector<FieldWeight> field_weights,
    const QueryControl* control) {
  auto poll = [&]() { return poll_query_interruption(control); };
  if (auto stop = poll()) return Err(StructuredQueryError(*stop));
  StructuredTermStatistics stats;
  stats.term_texts.reserve(expansions.size());
  for (size_t i = 0; i < expansions.size(); ++i) {
    if (i % 64 == 0)
      if (auto stop = poll()) return Err(StructuredQueryError(*stop));
    stats.term_texts.push_back(expansions[i].text);
  }
  if (auto stop = poll()) return Err(StructuredQueryError(*stop));
  stats.document_count = saturating_sum(sources.document_counts);
  stats.length_total = saturating_sum(sources.length_totals);
  if (stats.document_count == 0)
    return Err(StructuredQueryError(LexicalIndexError::corpus_statistics(CorpusStatisticsReason::NoDocuments)));
  if (stats.length_total == 0)
    return Err(StructuredQueryError(LexicalIndexError::corpus_statistics(CorpusStatisticsReason::NoAnalyzedTokens)));
  if (auto stop = poll()) return Err(StructuredQueryError(*stop));
  std::vector<uint16_t> fields;
  fields.reserve(field_weights.size());
  for (size_t i = 0; i < field_weights.size(); ++i) {
    if (i % 64 == 0)
      if (auto stop = poll()) return Err(StructuredQueryError(*stop));
    fields.push_back(field_weights[i].field);
  }
  if (auto stop = poll()) return Err(StructuredQueryError(*stop));
  if (sources.live_document_frequencies) {
    auto dfs = sources.live_document_frequencies(stats.term_texts, fields);
    if (!dfs) return Err(std::move(dfs).error());
    stats.document_frequencies = std::move(dfs).value();
  }
  stats.document_frequencies.resize(stats.term_texts.size(), 0);
  const double avgdl = static_cast<double>(stats.length_total) / static_cast<double>(stats.document_count);
  stats.term_parameters.reserve(stats.document_frequencies.size());
  for (size_t i = 0; i < stats.document_frequencies.size(); ++i) {
    if (i % 64 == 0)
      if (auto stop = poll()) return Err(StructuredQueryError(*stop));
    stats.term_parameters.push_back(StructuredTermParams{
        kStructuredBm25K1, kStructuredBm25B, structured_idf(stats.document_count, stats.document_frequencies[i]),
        avgdl});
  }
  if (auto stop = poll()) return Err(StructuredQueryError(*stop));
  stats.expansions = std::move(expansions);
  stats.field_weights = std::move(field_weights);
  return stats;
}

}  // namespace qe
