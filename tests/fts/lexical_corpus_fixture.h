// Builds lexical regions from rows written as words: each row maps field ids
// to space-separated terms at positions 0, 1, ...; a "_" takes a position
// without a term, so "new _ york" puts york at 2.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fts/analyzer.h"
#include "fts/bm25_execution.h"
#include "fts/lexical_map.h"
#include "fts/lexical_region.h"
#include "fts/live_document_frequency.h"

namespace qe::test {

using CorpusRow = std::map<uint16_t, std::string>;

inline LexicalRegion build_region(const std::vector<CorpusRow>& rows) {
  LexicalMap map;
  const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  for (uint32_t row = 0; row < rows.size(); ++row) {
    for (const auto& [field, words] : rows[row]) {
      std::vector<std::string> terms;
      std::istringstream in(words);
      for (std::string w; in >> w;) terms.push_back(w);
      std::vector<Token> tokens;
      for (uint32_t p = 0; p < terms.size(); ++p) {
        if (terms[p] == "_") continue;
        Token t;
        t.term = terms[p];
        t.position = p;
        tokens.push_back(t);
      }
      EXPECT_TRUE(add_field_tokens_to_lexical_map(map, row, field, tokens, LexicalInsertMode::Append).ok());
    }
    EXPECT_TRUE(add_row_to_lexical_map(map, tokenizer, {}).ok());
  }
  auto region = build_lexical_region(map);
  EXPECT_TRUE(region.ok());
  return std::move(region).value();
}

inline std::shared_ptr<const LexicalRegion> share_region(const std::vector<CorpusRow>& rows) {
  return std::make_shared<const LexicalRegion>(build_region(rows));
}

// Segments of a lexical view: their regions and live rows (every row alive
// unless listed in `deleted`, which gives per segment its deleted rows).
struct CorpusSources {
  std::vector<std::shared_ptr<const LexicalRegion>> regions;
  std::vector<std::shared_ptr<const SegmentLiveRows>> live_rows;
  LexicalRankingSources view() const { return LexicalRankingSources{regions, live_rows}; }
};

inline CorpusSources build_sources(const std::vector<std::vector<CorpusRow>>& segments,
                                   const std::vector<std::vector<uint32_t>>& deleted = {}) {
  static const auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  CorpusSources out;
  for (size_t s = 0; s < segments.size(); ++s) {
    auto region = share_region(segments[s]);
    ::Roaring alive;
    for (uint32_t r = 0; r < region->row_count; ++r) alive.add(r);
    if (s < deleted.size())
      for (uint32_t r : deleted[s]) alive.remove(r);
    StopCountdown countdown;
    auto live = summarize_segment_live_rows(*region, alive, s, countdown);
    EXPECT_TRUE(live.ok());
    if (needs_live_df_cache(*live, region->row_count)) live->df_cache = *LiveDocumentFrequencyCache::create(accountant);
    out.regions.push_back(region);
    out.live_rows.push_back(std::make_shared<const SegmentLiveRows>(std::move(live).value()));
  }
  return out;
}

}  // namespace qe::test
