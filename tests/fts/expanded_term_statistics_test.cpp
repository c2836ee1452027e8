#include "fts/expanded_term_statistics.h"

#include <gtest/gtest.h>

#include <map>

#include "lexical_corpus_fixture.h"

namespace qe {
namespace {

using Form = LexicalQueryTerm::Form;

class ExpandedTerms : public ::testing::Test {
 protected:
  void use(const std::vector<std::string>& words) {
    std::string row;
    for (const auto& w : words) row += w + " ";
    region_ = test::build_region({{{0, row}}});
    pointers_ = {&region_};
    slot_ = std::make_unique<VocabularySlot>();
  }
  Result<std::vector<TermExpansion>, StructuredQueryError> prepare(const LexicalQueryTerm& term,
                                                                 const QueryControl* control = nullptr) {
    ExpansionSources sources{slot_.get(), pointers_,
                             [this](std::string_view t, std::span<const uint16_t> fields) {
                               ++lookups_;
                               last_fields_.assign(fields.begin(), fields.end());
                               if (on_lookup_) on_lookup_();
                               auto it = df_.find(std::string(t));
                               return Result<uint32_t, StructuredQueryError>(it == df_.end() ? 1u : it->second);
                             }};
    return prepare_expanded_term_statistics(sources, term, accountant_, control);
  }

  std::shared_ptr<MemoryAccountant> accountant_ = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  LexicalRegion region_;
  std::vector<const LexicalRegion*> pointers_;
  std::unique_ptr<VocabularySlot> slot_;
  std::map<std::string, uint32_t> df_;
  std::function<void()> on_lookup_;
  int lookups_ = 0;
  std::vector<uint16_t> last_fields_;
};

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
  t.field_weights = {{3, 0}, {1, 1000}};
  return t;
}

TEST_F(ExpandedTerms, ThirtyTwoPrefixMatchesAreKeptAsExpanded) {
  use(numbered(32));
  auto r = prepare(trailing({"lead"}, "w"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 33u);
  EXPECT_EQ((*r)[0].weight, 1000);
  for (size_t i = 1; i < r->size(); ++i) EXPECT_EQ((*r)[i].weight, 1000 / 32);
  EXPECT_EQ(lookups_, 0);
}

TEST_F(ExpandedTerms, ThirtyThreeKeepTheMostFrequentAtWeight31) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::map<std::string, uint32_t> df;
    std::string dropped;
  };
  std::vector<std::string> with_prefix_pair = numbered(31);
  with_prefix_pair.push_back("wz");
  with_prefix_pair.push_back("wzz");
  const Case cases[] = {
      {"equal counts drop the largest bytes, a proper prefix first", with_prefix_pair, {}, "wzz"},
      {"a term only in deleted rows goes first", numbered(33), {{"w00", 0}}, "w00"},
      {"fewest documents go", numbered(33), {{"w05", 7}, {"w17", 0}, {"w31", 2}}, "w17"},
  };
  for (const Case& c : cases) {
    use(c.words);
    df_ = c.df;
    lookups_ = 0;
    auto r = prepare(trailing({"lead", "more"}, "w"));
    ASSERT_TRUE(r.ok()) << c.name;
    ASSERT_EQ(r->size(), 34u) << c.name;
    EXPECT_EQ((*r)[0], (TermExpansion{"lead", TermExpansion::kTerm, 0, 1000}));
    EXPECT_EQ((*r)[1].weight, 1000);
    std::vector<std::string> kept;
    for (size_t i = 2; i < r->size(); ++i) {
      EXPECT_EQ((*r)[i].weight, 31) << c.name;
      kept.push_back((*r)[i].text);
    }
    std::vector<std::string> expected = c.words;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::find(expected.begin(), expected.end(), c.dropped));
    EXPECT_EQ(kept, expected) << c.name;
    EXPECT_EQ(lookups_, 33) << c.name;
    // Fields weighted 0 count too, in the list's order.
    EXPECT_EQ(last_fields_, (std::vector<uint16_t>{3, 1}));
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
  slot_ = std::make_unique<VocabularySlot>();
  EXPECT_EQ(prepare(terms)->size(), 1u);
  EXPECT_EQ(slot_->vocabulary, nullptr);  // term lists never build the vocabulary
  EXPECT_EQ(lookups_, 0);
}

TEST_F(ExpandedTerms, StopDuringPruningReturnsTheStop) {
  use(numbered(33));
  const QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  const QueryControl control{&deadline, nullptr};
  on_lookup_ = [&] { deadline.cancel_state->cancel(); };
  auto r = prepare(trailing({}, "w"), &control);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().stop(), InterruptReason::Cancelled);
  EXPECT_EQ(lookups_, 1);
}

}  // namespace
}  // namespace qe
