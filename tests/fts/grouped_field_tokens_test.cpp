#include "fts/grouped_field_tokens.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fts/analyzer.h"

namespace qe {
namespace {

// A grouped text as plain values: length, then (term, positions) per term.
struct Flat {
  uint32_t length = 0;
  std::vector<std::pair<std::string, std::vector<uint32_t>>> terms;
  bool operator==(const Flat&) const = default;
};

Flat flatten(const GroupedFieldText& text) {
  Flat out{text.length(), {}};
  for (size_t k = 0; k < text.term_count(); ++k) {
    const std::span<const uint32_t> positions = text.positions(k);
    out.terms.emplace_back(std::string(text.term(k)), std::vector<uint32_t>(positions.begin(), positions.end()));
  }
  return out;
}

// Grouping a text straight from the analyzer gives what grouping its token
// list gives, for every profile and with token sequences, over texts that
// reach every way of making tokens (compounds, number words and digits,
// stop words, ideographs, repeated terms) and random mixes of them.
TEST(GroupedFieldTexts, ATextGroupsLikeItsTokenList) {
  std::vector<std::string> texts = {
      "",
      "The X++ coders' e-mail camelCase U.S.A. next",
      "one hundred and five 007 bond twenty one and one mp3 abc123",
      "five five five; the the the; Five FIVE",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E abc\xE6\x97\xA5 Caf\xC3\xA9" "Bar \xEF\xBC\xA1\xEF\xBC\xA2",
      "\xEF\xBC\x91\xEF\xBC\x92 \xEF\xBD\x8F\xEF\xBD\x8E\xEF\xBD\x85 new york city york",
      "and and and",
  };
  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {"one", "two", "and", "hundred", "thousand", "twenty", "12", "007",
                                           "the", "New", "york", "e-mail", "x+", "a", "caf\xC3\xA9", " ", ", "};
  for (int n = 0; n < 400; ++n) {
    std::string text;
    const int count = static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) text += pieces[rng() % pieces.size()] + (rng() % 3 ? " " : "");
    texts.push_back(text);
  }
  std::vector<TokenizerConfig> configs;
  for (unsigned profile = 0; profile < kBuiltinTokenizerProfiles; ++profile)
    configs.push_back(builtin_tokenizer_config(profile));
  TokenizerConfig sequences = builtin_tokenizer_config(0);
  sequences.token_sequences[{"new", "york"}] = "nyc";
  sequences.token_sequences[{"twenty"}] = "one";
  sequences.max_sequence_tokens = 3;
  configs.push_back(sequences);

  for (const TokenizerConfig& config : configs) {
    const Tokenizer tokenizer = make_tokenizer(config);
    GroupedFieldTexts direct, listed;
    for (const std::string& text : texts) {
      direct.add_text(tokenizer, text);
      listed.add_tokens(analyze_text(tokenizer, text));
    }
    ASSERT_EQ(direct.size(), listed.size());
    for (size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(flatten(direct.text(i)), flatten(listed.text(i))) << texts[i];
  }
}

}  // namespace
}  // namespace qe
