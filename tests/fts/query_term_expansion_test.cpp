/*
 * Checks how one query term turns into a list of weighted words. The fixture builds a vocabulary
 * from the words a test names, by putting them into a single row of text, and then expands terms
 * against it. Exact terms, prefixes, trailing prefixes, fuzzy and phonetic terms each have their
 * own matching rule, weights and refusals. Phonetic codes and the bounded edit distance are also
 * tested directly, without a vocabulary.
 */
#include "fts/query_term_expansion.h"

#include <gtest/gtest.h>

#include "fts/phonetic.h"
#include "lexical_corpus_fixture.h"

namespace qe {
namespace {

std::string code_of(std::string_view text) {
  StopCountdown countdown;
  auto code = encode_phonetic(text, countdown);
  EXPECT_TRUE(code.ok());
  return *code;
}

TEST(PhoneticCode, CodesOfKnownWords) {
  // Case makes no difference, and text without a codable letter, such as digits or a lone h, gives
  // an empty code. The th of Smith becomes 0, but Thomas starts with a plain T.
  const std::pair<const char*, const char*> cases[] = {
      {"Thomas", "TMS"},   {"Smith", "SM0"}, {"Knight", "NT"}, {"Xavier", "SFR"},  {"Catherine", "K0RN"},
      {"Philip", "FLP"},   {"Aeon", "N"},    {"1234", ""},     {"h", ""},          {"night", "NT"},
      {"Schmidt", "XMT"}, {"chrome", "KRM"}, {"edge", "AJ"},  {"box", "PKS"},     {"Wright", "RT"},
      {"ACCESSION", "AKSN"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(code_of(text), code) << text;
}

class Expansion : public ::testing::Test {
 protected:
  // Starts each test with an empty vocabulary, so expand() has one to read even if the test never
  // calls use().
  void SetUp() override { use({}); }
  void use(const std::vector<std::string>& words) {
    std::string row;
    for (const auto& w : words) row += w + " ";
    const std::shared_ptr<const LexicalRegion> sources[] = {test::share_region({{{0, row}}})};
    // A new slot for each call, so a test that calls use() twice gets a vocabulary of the second
    // list alone.
    slot_ = std::make_unique<VocabularySlot>();
    vocabulary_ = *get_or_build_lexical_vocabulary(*slot_, sources, accountant_, nullptr);
  }
  Result<std::vector<TermExpansion>, StructuredQueryError> expand(const LexicalQueryTerm& term) {
    StopCountdown countdown;
    return expand_query_term(term, vocabulary_.get(), countdown, PhoneticLookupContext{accountant_, nullptr});
  }
  std::vector<std::pair<std::string, uint16_t>> expanded(const LexicalQueryTerm& term) {
    auto r = expand(term);
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::vector<std::pair<std::string, uint16_t>> out;
    if (r.ok())
      for (const auto& e : *r) out.emplace_back(e.text, e.weight);
    return out;
  }
  // Returns an empty string on unexpected success, which then fails the caller's message
  // comparison too.
  std::string failure(const LexicalQueryTerm& term) {
    auto r = expand(term);
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string() : r.error().message();
  }

  // Unlimited budgets keep memory limits from being the cause of a failure here.
  std::shared_ptr<MemoryAccountant> accountant_ = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  std::unique_ptr<VocabularySlot> slot_;
  std::shared_ptr<const LexicalVocabulary> vocabulary_;
};

LexicalQueryTerm make(LexicalQueryTerm::Form form, std::string text, std::vector<std::string> terms = {}) {
  LexicalQueryTerm t;
  t.form = form;
  t.text = std::move(text);
  t.terms = std::move(terms);
  return t;
}

using Form = LexicalQueryTerm::Form;
using Weighted = std::vector<std::pair<std::string, uint16_t>>;

TEST_F(Expansion, TermListsAndPrefixes) {
  use({"apple", "apply", "banana"});
  // Neither word is in the vocabulary: listed terms pass through at full weight without a lookup.
  EXPECT_EQ(expanded(make(Form::Terms, "", {"x", "y"})), (Weighted{{"x", 1000}, {"y", 1000}}));
  EXPECT_EQ(expand(make(Form::Phrase, "", {"x"}))->front().kind, TermExpansion::kPhraseTerm);
  EXPECT_EQ(expanded(make(Form::Prefix, "app")), (Weighted{{"apple", 1000}, {"apply", 1000}}));
  const char* kEmpty = "structured lexical query must not be empty";
  EXPECT_EQ(failure(make(Form::Terms, "")), kEmpty);
  // One empty term refuses the whole list.
  EXPECT_EQ(failure(make(Form::Terms, "", {"x", ""})), kEmpty);
  EXPECT_EQ(failure(make(Form::Prefix, "")), kEmpty);
  // The text is the trailing prefix, so it may not be empty even when complete terms come before
  // it.
  EXPECT_EQ(failure(make(Form::TermsWithTrailingPrefix, "", {"x"})), kEmpty);
  EXPECT_EQ(failure(make(Form::Fuzzy, "")), kEmpty);
}

TEST_F(Expansion, TrailingPrefixSharesItsWeightAndFindsShorterWords) {
  use({"dat", "data", "database", "datum", "date", "da"});
  // data, database, then dat (first 3 bytes): 3 matches.
  EXPECT_EQ(expanded(make(Form::TermsWithTrailingPrefix, "data", {"big"})),
            (Weighted{{"big", 1000}, {"data", 333}, {"database", 333}, {"dat", 333}}));
  // A 3-byte prefix looks up no shorter word.
  EXPECT_EQ(expanded(make(Form::TermsWithTrailingPrefix, "dat")),
            (Weighted{{"dat", 200}, {"data", 200}, {"database", 200}, {"date", 200}, {"datum", 200}}));
  std::vector<std::string> many;
  // 1000 / 1001 rounds down to 0, so the weight has to be held at 1 for these matches to count at
  // all.
  for (int i = 0; i < 1001; ++i) many.push_back("w" + std::to_string(1000 + i));
  use(many);
  auto r = expand(make(Form::TermsWithTrailingPrefix, "w"));
  ASSERT_EQ(r->size(), 1001u);
  for (const auto& e : *r) EXPECT_EQ(e.weight, 1);
}

// The shorter words of a trailing prefix of hundreds of thousands of bytes,
// with a word in the vocabulary that shares all of it: searching the whole
// vocabulary for every length up to the prefix's would take minutes.
TEST_F(Expansion, AVeryLongTrailingPrefixFindsItsShorterWordsQuickly) {
  const std::string longest = "abc" + std::string(3000000, 'a');
  use({"abc", "abca", "abcaa", "abcab", "ab", longest});
  // The prefix is abc followed by 1999997 times a. Only the longest word starts with it; then come
  // its own leading parts from 3 bytes up, shortest first. abcab differs in the fifth byte and ab
  // is too short, so four matches get 250 each.
  EXPECT_EQ(expanded(make(Form::TermsWithTrailingPrefix, longest.substr(0, 2000000))),
            (Weighted{{longest, 250}, {"abc", 250}, {"abca", 250}, {"abcaa", 250}}));
}

TEST_F(Expansion, FuzzyTermsWithinTheBandInByteOrder) {
  use({"cat", "cut", "cute", "at", "c", "cats", "dog", "scatter", "act"});
  LexicalQueryTerm fuzzy = make(Form::Fuzzy, "cat");
  fuzzy.max_distance = 2;
  // The weight halves with each edit: 1000, 500, 250. act is at distance 2 because swapping two
  // letters counts as two edits. The order is by bytes, not by weight.
  EXPECT_EQ(expanded(fuzzy), (Weighted{{"act", 250}, {"at", 500}, {"c", 250}, {"cat", 1000}, {"cats", 500},
                                       {"cut", 500}, {"cute", 250}}));
  fuzzy.max_distance = 0;
  EXPECT_EQ(expanded(fuzzy), (Weighted{{"cat", 1000}}));
  fuzzy.max_distance = 3;
  EXPECT_EQ(failure(fuzzy), "fuzzy distance 3 exceeds maximum 2");
}

TEST(BandedEditDistance, MatchesTheFullTable) {
  // The third value is the largest distance allowed, and -1 stands for no result within it: kitten
  // and sitting are 3 apart, so a limit of 2 finds nothing.
  const std::tuple<const char*, const char*, uint32_t, int> cases[] = {
      {"kitten", "sitting", 2, -1}, {"kitten", "sitting", 3, 3}, {"flaw", "lawn", 2, 2}, {"", "ab", 2, 2},
      {"ab", "", 1, -1},            {"abc", "abc", 0, 0},         {"abc", "acb", 1, -1}, {"abc", "acb", 2, 2},
  };
  for (const auto& [a, b, maximum, expected] : cases) {
    StopCountdown countdown;
    auto d = banded_edit_distance(a, b, maximum, countdown);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->has_value() ? static_cast<int>(**d) : -1, expected) << a << " " << b << " " << maximum;
  }
}

TEST_F(Expansion, PhoneticTerms) {
  use({"thomas", "tomas", "smith", "knight"});
  // Words match when their code equals the query's, accent included, and get 250 however close the
  // spelling is.
  EXPECT_EQ(expanded(make(Form::Phonetic, "Tomás")), (Weighted{{"thomas", 250}, {"tomas", 250}}));
  EXPECT_EQ(failure(make(Form::Phonetic, "1234")), "phonetic query has no encodable letters");
  // Empty text gets the same message as text without letters, unlike the other forms, which report
  // an empty query.
  EXPECT_EQ(failure(make(Form::Phonetic, "")), "phonetic query has no encodable letters");
  // The byte 0xFF never occurs in UTF-8, so this is refused as badly encoded and not as lacking
  // letters.
  EXPECT_EQ(failure(make(Form::Phonetic, "\xFF")), "phonetic query must be UTF-8");
}

}  // namespace
}  // namespace qe
