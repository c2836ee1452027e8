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
#include "fts/lexical_map.h"
#include "fts/lexical_region.h"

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

}  // namespace qe::test
