/*
 * Prepares what BM25 executors need before they score a row: totals over the live rows, weighted
 * row lengths, and a check that selected-row sets fit their sources. Lengths come for a whole
 * region, borrowed from its columns where the weights allow, or for a single row. The loops over
 * rows and sets tick the caller's countdown, so a query can stop midway.
 */
#include "fts/bm25_execution.h"

#include "fts/posting_cursor.h"

namespace qe {

namespace {

const FieldLengthColumn* find_column(const LexicalRegion& region, uint16_t field) {
  for (const FieldLengthColumn& c : region.fields)
    if (c.field == field) return &c;
  return nullptr;
}

}  // namespace

Result<CorpusStatistics, LexicalIndexError> compute_corpus_statistics(
    std::span<const std::shared_ptr<const SegmentLiveRows>> live_rows) {
  CorpusStatistics s;
  for (const auto& live : live_rows) {
    s.document_count = saturating_add_u64(s.document_count, live->alive_row_count);
    s.length_total = saturating_add_u64(s.length_total, live->alive_length_total);
  }
  // The document count is tested first, so a view with neither documents nor tokens reports
  // NoDocuments. Success means both totals are above 0, so the average length is a usable divisor.
  if (live_rows.empty() || s.document_count == 0)
    return Err(LexicalIndexError::corpus_statistics(CorpusStatisticsReason::NoDocuments));
  if (s.length_total == 0) return Err(LexicalIndexError::corpus_statistics(CorpusStatisticsReason::NoAnalyzedTokens));
  return s;
}

// out.lengths may point into region or into out.computed, so it holds only while both live and
// until the next call with the same out. After an error it must not be read.
Result<void, InterruptReason> compute_weighted_row_lengths(const LexicalRegion& region,
                                                           std::span<const FieldWeight> weights,
                                                           StopCountdown& countdown, WeightedRowLengths& out) {
  const uint32_t rows = region.row_count;
  out.computed.clear();
  // At weight 1000 the scaling cancels: length 7 gives 7 x 1000 / 1000 = 7. A column of the wrong
  // size falls through to the bounds-checked loop.
  if (weights.size() == 1 && weights[0].weight == 1000) {
    const FieldLengthColumn* c = find_column(region, weights[0].field);
    if (c != nullptr && c->lengths.size() == rows) {
      out.lengths = c->lengths;
      return Ok{};
    }
  }
  if (!weights.empty()) {
    bool unit = true;
    for (const FieldWeight& w : weights) unit = unit && w.weight == 1000;
    // Row totals can stand in only if each field of the region is listed; an unlisted one would
    // add its tokens. A listed field the region lacks would add 0 anyway.
    bool covered = unit;
    for (const FieldLengthColumn& c : region.fields) {
      if (!covered) break;
      bool listed = false;
      for (const FieldWeight& w : weights) listed = listed || w.field == c.field;
      covered = listed;
    }
    if (covered && region.row_totals.size() == rows) {
      out.lengths = region.row_totals;
      return Ok{};
    }
  }
  out.computed.assign(rows, 0);
  std::vector<const FieldLengthColumn*> columns;
  for (const FieldWeight& w : weights) columns.push_back(find_column(region, w.field));
  for (uint32_t r = 0; r < rows; ++r) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
    uint64_t sum = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
      const FieldLengthColumn* c = columns[i];
      // Lengths 3 and 10 at weights 2000 and 500 sum to 11000, giving 11.
      const uint64_t length = c != nullptr && r < c->lengths.size() ? c->lengths[r] : 0;
      sum = saturating_add_u64(sum, length * weights[i].weight);
    }
    out.computed[r] = weighted_units(sum);
  }
  out.lengths = out.computed;
  return Ok{};
}

Result<uint32_t, InterruptReason> compute_weighted_row_length(const LexicalRegion& region, uint32_t row,
                                                              std::span<const FieldWeight> weights,
                                                              StopCountdown& countdown) {
  if (weights.empty()) return uint32_t{0};
  uint64_t sum = 0;
  for (const FieldWeight& w : weights) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
    const FieldLengthColumn* column = nullptr;
    for (const FieldLengthColumn& c : region.fields) {
      if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
      if (c.field == w.field) {
        column = &c;
        break;
      }
    }
    const uint64_t length = column != nullptr && row < column->lengths.size() ? column->lengths[row] : 0;
    sum = saturating_add_u64(sum, length * w.weight);
  }
  return weighted_units(sum);
}

Result<void, LexicalExecutionFailure> check_selected_row_sets(const LexicalRankingSources& sources,
                                                              std::span<const ::Roaring* const> selected_rows,
                                                              StopCountdown& countdown) {
  if (selected_rows.size() != sources.regions.size())
    return Err(LexicalFilterError::BitmapCount{selected_rows.size(), sources.regions.size()});
  for (size_t i = 0; i < selected_rows.size(); ++i) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
    const ::Roaring* set = selected_rows[i];
    const uint32_t rows = sources.regions[i]->row_count;
    if (set == nullptr) continue;
    if (const std::optional<uint32_t> first = first_row_outside(*set, rows))
      return Err(LexicalFilterError::RowOutsideSegment{*first, i, rows});
  }
  return Ok{};
}

std::optional<uint32_t> first_row_outside(const ::Roaring& rows, uint32_t row_count) {
  if (rows.isEmpty() || rows.maximum() < row_count) return std::nullopt;
  uint32_t first = rows.minimum();
  // rank(row_count - 1) counts the rows below row_count, which is also the zero-based index of the
  // first one past them. For {2, 5, 9, 12} and row_count 8, rank(7) is 2 and select(2) gives 9.
  if (row_count > 0 && !rows.select(static_cast<uint32_t>(rows.rank(row_count - 1)), &first)) first = rows.maximum();
  return first;
}

}  // namespace qe
