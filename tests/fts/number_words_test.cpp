/*
 * Checks the number-word table, the spelling of integers as one unbroken word, and the evaluation
 * of a run of words back to a value. Spelling is always compared with the separately computed
 * length, and runs are built through the same look-up that the table test covers. Failure cases
 * matter as much as values: malformed runs and numbers at or past the limit must give no result.
 */
#include "fts/number_words.h"

#include <gtest/gtest.h>

#include <vector>

namespace qe {
namespace {

// Both calls must agree, since one writes the text and the other only reports how long it would
// be.
std::string spelled(uint64_t v) {
  std::string out;
  EXPECT_TRUE(spell_number(v, out)) << v;
  EXPECT_EQ(spell_number_length(v), out.size()) << v;
  return out;
}

TEST(NumberWords, TableHasThirtyTwoWords) {
  auto words = number_words();
  // An assertion, because the fixed indices below would read past a shorter table.
  ASSERT_EQ(words.size(), 32u);
  EXPECT_EQ(words[0].word, "zero");
  EXPECT_EQ(words[19].value, 19u);
  EXPECT_EQ(words[27].word, "ninety");
  EXPECT_EQ(words[31].value, 1000000000u);
  for (const NumberWord& w : words) {
    auto found = lookup_number_word(w.word);
    ASSERT_TRUE(found) << w.word;
    EXPECT_EQ(found->value, w.value);
  }
  EXPECT_EQ(lookup_number_word("and")->group, NumberWordGroup::Connector);
  EXPECT_FALSE(lookup_number_word("andd"));
  EXPECT_FALSE(lookup_number_word("Five"));  // terms are compared as bytes
}

TEST(NumberWords, SpellsUpToTheLimit) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "zero"}, {7, "seven"}, {19, "nineteen"}, {20, "twenty"}, {21, "twentyone"},
      {100, "onehundred"}, {105, "onehundredfive"}, {2000, "twothousand"},
      {1000001, "onemillionone"}, {1000000000, "onebillion"},
      {999999999999ull,
       "ninehundredninetyninebillionninehundredninetyninemillionninehundredninetyninethousand"
       "ninehundredninetynine"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(spelled(v), text);
  // The marker shows that a refused number leaves the caller's string untouched.
  std::string out = "x";
  EXPECT_FALSE(spell_number(kNumberWordLimit, out));
  EXPECT_EQ(out, "x");
  EXPECT_FALSE(spell_number_length(kNumberWordLimit));
  EXPECT_FALSE(spell_number_length(UINT64_MAX));
}

// Takes only words the look-up knows, because the entry is read right after the check.
std::optional<uint64_t> eval(std::vector<std::string_view> words) {
  std::vector<NumberRunEntry> run;
  for (auto w : words) {
    auto entry = lookup_number_word(w);
    EXPECT_TRUE(entry) << w;
    run.push_back({entry->group, entry->value});
  }
  return evaluate_number_run(run);
}

TEST(NumberWords, RunsEvaluate) {
  EXPECT_EQ(eval({"one", "two"}), 3u);  // units simply add within a group
  EXPECT_EQ(eval({"twenty", "one"}), 21u);
  EXPECT_EQ(eval({"one", "hundred", "and", "five"}), 105u);
  EXPECT_EQ(eval({"two", "thousand", "three", "hundred"}), 2300u);
  EXPECT_EQ(eval({"hundred"}), 100u);
  EXPECT_EQ(eval({"zero"}), 0u);
  // The group reaches 9 * 100 = 900 before billion multiplies it.
  EXPECT_EQ(eval({"nine", "hundred", "billion"}), 900000000000u);
  // After an earlier scale, a scale with no number of its own counts as one: 10^9 + 10^9.
  EXPECT_EQ(eval({"one", "billion", "billion"}), 2000000000u);

  EXPECT_FALSE(eval({"and", "one"}));
  EXPECT_FALSE(eval({"one", "and"}));
  EXPECT_FALSE(eval({"and"}));
  // At the start of a run, thousand and million need a number before them, unlike hundred above.
  EXPECT_FALSE(eval({"thousand"}));
  EXPECT_FALSE(eval({"million", "one"}));
  EXPECT_EQ(eval({"one", "thousand", "billion"}), 1000001000u);  // a scale restarts the group
  EXPECT_FALSE(eval({"ten", "hundred", "billion"}));  // 10^12 is past the limit
  EXPECT_FALSE(evaluate_number_run({}));
  // 64-bit overflow of the group fails instead of wrapping.
  std::vector<NumberRunEntry> huge = {{NumberWordGroup::Unit, 1}};
  // The product would reach 10^24; after ten of the twelve factors it is 10^20, already beyond 64
  // bits.
  for (int i = 0; i < 12; ++i) huge.push_back({NumberWordGroup::Scale, 100});
  EXPECT_FALSE(evaluate_number_run(huge));
}

}  // namespace
}  // namespace qe
