/*
 * Checks that vocabulary entries turn into token sequences of a tokenizer configuration, and that
 * the analyzer then emits the canonical term where such a sequence occurs. Each surface form is
 * itself cut into terms, and those terms become the map key. Bad entries are refused with a
 * vocabulary error whose full message is compared.
 */
#include "fts/token_sequences.h"

#include <gtest/gtest.h>

#include "fts/analyzer.h"

namespace qe {
namespace {

TEST(TokenSequences, SurfaceFormsBecomeKeysOfTheirCanonicalTerm) {
  const VocabularyEntry entries[] = {
      {"nyc", {"New York", "new-york city", "NYC"}},
      {"usa", {"United States of America"}},
  };
  auto config = add_token_sequences(builtin_tokenizer_config(0), entries);
  ASSERT_TRUE(config.ok()) << config.error().message();
  // Keys hold the cut, folded, unstemmed terms; stop words stay in them.
  TokenSequenceMap expected = {
      {{"new", "york"}, "nyc"},
      {{"new", "york", "city"}, "nyc"},
      {{"nyc"}, "nyc"},
      {{"united", "states", "of", "america"}, "usa"},
  };
  // "New York" and "new-york city" differ in case and hyphen but are cut the same way, giving keys
  // of two and three terms. The longest key, the four terms of "usa", sets max_sequence_tokens.
  EXPECT_EQ(config->token_sequences, expected);
  EXPECT_EQ(config->max_sequence_tokens, 4u);

  auto tokens = analyze_text(make_tokenizer(*config), "flights to new york");
  // The stop word "to" yields no token but still uses position 1, so "new" stands at 2. The
  // synthetic "nyc" is added beside the words it covers: it shares the position of "new" and spans
  // bytes 11 to 19, up to the end of "york".
  std::vector<Token> want = {{"flight", 0, 7, 0, TokenKind::Word},
                             {"new", 11, 14, 2, TokenKind::Word},
                             {"nyc", 11, 19, 2, TokenKind::Synthetic},
                             {"york", 15, 19, 3, TokenKind::Word}};
  EXPECT_EQ(tokens, want);
}

TEST(TokenSequences, RefusesBadEntries) {
  struct Case {
    std::vector<VocabularyEntry> entries;
    const char* message;
  };
  // Single letters standing alone do count as terms, which is how the nine letters exceed the
  // limit of 8. In the last case both spellings fold to the same key under different canonical
  // terms, so the second entry is refused.
  const Case cases[] = {
      {{{"", {"x"}}}, "vocabulary rejected: vocabulary canonical term was empty"},
      {{{"x", {" -- "}}}, "vocabulary rejected: surface form for  --  had no terms"},
      // The single letter is dropped, so no window can cover its position.
      {{{"email", {"e-mail"}}}, "vocabulary rejected: surface form for e-mail had no terms"},
      {{{"x", {"a b c d e f g h i"}}},
       "vocabulary rejected: surface form for a b c d e f g h i has 9 terms, over the 8 limit"},
      {{{"nyc", {"New York"}}, {"newyork", {"new york"}}},
       "vocabulary rejected: surface form new york is already claimed by nyc; newyork cannot take it"},
  };
  for (const Case& c : cases) {
    auto r = add_token_sequences(builtin_tokenizer_config(0), c.entries);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_TRUE(r.error().is<TextAnalysisError::Vocabulary>());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The same canonical term may list a surface form twice.
  const VocabularyEntry twice[] = {{"nyc", {"new york", "New York"}}};
  // Profile 1 has stop words and stemming off but still folds case, so both spellings give one key
  // with one value and nothing conflicts.
  EXPECT_TRUE(add_token_sequences(builtin_tokenizer_config(1), twice).ok());
}

}  // namespace
}  // namespace qe
