/*
 * Expands query terms against a small corpus and checks which words come back and with what
 * weight. The main subject is the limit on a trailing prefix: up to 32 matching words are kept,
 * and at 33 one has to go. `use()` must run before `prepare()`, since it builds the corpus and an
 * empty vocabulary slot that `prepare()` reads. Leading words come first in the result at weight
 * 1000, followed by the prefix matches.
 */
#include "fts/expanded_term_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lexical_corpus_fixture.h"

namespace qe {
namespace {

using Form = LexicalQueryTerm::Form;

// Padding to two digits makes byte order equal to numeric order and puts word i at index i. This
// holds for counts up to 100.
std::vector<std::string> numbered(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("w" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  return out;
}

LexicalQueryTerm trailing(std::vector<std::string> leading, std::string prefix) {
  LexicalQueryTerm t;
  t.form = Form::TermsWithTrailingPrefix;
  t.terms = std::move(leading);
  t.text = std::move(prefix);
  t.field_weights = {{1, 0}, {3, 1000}};  // field 1 counts for the ranking although weighted 0
  return t;
}

class ExpandedTerms : public ::testing::Test {
 protected:
  // One row per word, in field 1, plus `extra` rows that repeat words.
  void use(const std::vector<std::string>& words, const std::vector<std::string>& extra = {},
           std::vector<uint32_t> deleted = {}) {
    // Row i holds `words[i]` and the extra rows follow, so an index in `deleted` also names a
    // word.
    std::vector<test::CorpusRow> rows;
    for (const auto& w : words) rows.push_back({{1, w}});
    for (const auto& w : extra) rows.push_back({{1, w}});
    sources_ = test::build_sources({rows}, {deleted});
    // A new slot keeps a vocabulary built for the previous corpus from being used with this one.
    slot_ = std::make_unique<VocabularySlot>();
  }
  Result<std::vector<TermExpansion>, StructuredQueryError> prepare(const LexicalQueryTerm& term,
                                                                  const QueryControl* control = nullptr) {
    return prepare_expanded_term_statistics(sources_.view(), *slot_, term, accountant_, control);
  }

  std::shared_ptr<MemoryAccountant> accountant_ = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  test::CorpusSources sources_;
  std::unique_ptr<VocabularySlot> slot_;
};

TEST_F(ExpandedTerms, ThirtyTwoPrefixMatchesAreKeptAsExpanded) {
  use(numbered(32));
  auto r = prepare(trailing({"lead"}, "w"));
  ASSERT_TRUE(r.ok());
  // One leading word plus 32 matches. "lead" is in no row and is still returned.
  ASSERT_EQ(r->size(), 33u);
  EXPECT_EQ((*r)[0].weight, 1000);
  for (size_t i = 1; i < r->size(); ++i) EXPECT_EQ((*r)[i].weight, 1000 / 32);
}

TEST_F(ExpandedTerms, ThirtyThreeKeepTheMostFrequentAtWeight31) {
  std::vector<std::string> with_prefix_pair = numbered(31);
  with_prefix_pair.push_back("wz");
  with_prefix_pair.push_back("wzz");
  std::vector<std::string> all_but_w17 = numbered(33);
  all_but_w17.erase(all_but_w17.begin() + 17);
  struct Case {
    const char* name;
    std::vector<std::string> words, extra;
    std::vector<uint32_t> deleted;
    std::string dropped;
  };
  // Each case has 33 words starting with "w", so exactly one is dropped. Deleting row 0 removes
  // the only row of "w00"; in the last case "w17" has one row and the others two.
  const Case cases[] = {
      {"equal counts drop the largest bytes, a proper prefix first", with_prefix_pair, {}, {}, "wzz"},
      {"a term only in deleted rows goes first", numbered(33), {}, {0}, "w00"},
      {"fewest documents go", numbered(33), all_but_w17, {}, "w17"},
  };
  for (const Case& c : cases) {
    use(c.words, c.extra, c.deleted);
    auto r = prepare(trailing({"lead", "more"}, "w"));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    ASSERT_EQ(r->size(), 34u) << c.name;
    EXPECT_EQ((*r)[0], (TermExpansion{"lead", TermExpansion::kTerm, 0, 1000}));
    EXPECT_EQ((*r)[1].weight, 1000);
    std::vector<std::string> kept;
    for (size_t i = 2; i < r->size(); ++i) {
      // 1000 / 32 is 31 in integers, while 1000 / 33 would be 30: the weight follows the number
      // kept, not the number found.
      EXPECT_EQ((*r)[i].weight, 31) << c.name;
      kept.push_back((*r)[i].text);
    }
    // `kept` is compared unsorted, so this also requires the matches to come back in byte order.
    std::vector<std::string> expected = c.words;
    std::sort(expected.begin(), expected.end());
    // `dropped` must be one of the words, as erasing at the end iterator is undefined.
    expected.erase(std::find(expected.begin(), expected.end(), c.dropped));
    EXPECT_EQ(kept, expected) << c.name;
  }
}

TEST_F(ExpandedTerms, OtherFormsAreNeverPruned) {
  use(numbered(40));
  LexicalQueryTerm prefix;
  prefix.form = Form::Prefix;
  prefix.text = "w";
  EXPECT_EQ(prepare(prefix)->size(), 40u);
  LexicalQueryTerm terms;
  terms.form = Form::Terms;
  terms.terms = {"a"};
  // The prefix call above used the old slot, so the null check below needs a fresh one.
  slot_ = std::make_unique<VocabularySlot>();
  EXPECT_EQ(prepare(terms)->size(), 1u);
  EXPECT_EQ(slot_->vocabulary, nullptr);  // term lists never build the vocabulary
}

TEST_F(ExpandedTerms, StopDuringPruningReturnsTheStop) {
  use(numbered(33));
  QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  const QueryControl control{&deadline, nullptr};
  // Shows that the same control lets the work finish while nothing is cancelled.
  ASSERT_TRUE(prepare(trailing({}, "w"), &control).ok());
  deadline.cancel_state->cancel();
  // Empties the slot so that the second call does not find a ready vocabulary.
  slot_->vocabulary = nullptr;
  auto r = prepare(trailing({}, "w"), &control);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().stop(), InterruptReason::Cancelled);
}

}  // namespace
}  // namespace qe
