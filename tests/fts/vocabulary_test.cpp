/*
 * Checks the term vocabulary built from a set of lexical regions: its byte order, its prefix walk,
 * its length index and its phonetic table. A vocabulary is built on the first request and kept in
 * a slot, while its memory is charged to an accountant. The phonetic table is filled by the first
 * lookup and adds its own charge to the cache component. The tests compare exact byte charges, and
 * they check that a stopped or refused build leaves the slot empty and no temporary memory
 * charged.
 */
#include "fts/vocabulary.h"

#include <gtest/gtest.h>

#include "lexical_corpus_fixture.h"

namespace qe {
namespace {

using test::build_region;

// Holds what a build needs: the regions, the accountant and the slot. Budgets are unlimited unless
// a test replaces the accountant, which has to happen before the first build for the new limit to
// apply to it.
struct VocabularyFixture {
  std::vector<std::shared_ptr<const LexicalRegion>> pointers;
  std::shared_ptr<MemoryAccountant> accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  VocabularySlot slot;

  explicit VocabularyFixture(std::vector<std::vector<test::CorpusRow>> sources) {
    for (const auto& rows : sources) pointers.push_back(test::share_region(rows));
  }
  std::shared_ptr<const LexicalVocabulary> get(const QueryControl* control = nullptr) {
    // A failure is recorded with EXPECT because the fatal ASSERT macros cannot be used in a
    // function that returns a value. The caller then receives null.
    auto v = get_or_build_lexical_vocabulary(slot, pointers, accountant, control);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? *v : nullptr;
  }
  uint64_t charged(MemoryComponent c) const {
    return accountant->read_counters()->component_bytes[static_cast<size_t>(c)];
  }
};

std::vector<std::string> terms_of(const LexicalVocabulary& v) {
  std::vector<std::string> out;
  for (size_t i = 0; i < v.term_count(); ++i) out.emplace_back(v.term(i));
  return out;
}

// Collects the terms from the seek position until the iterator reports no further match, and hands
// back the position where the walk began. Each match must carry the prefix kind and weight 1000.
std::vector<std::string> prefix_matches(const LexicalVocabulary& v, std::string_view prefix, size_t* position) {
  VocabularyPrefixIter it = seek_vocabulary_prefix(v, prefix);
  *position = it.position;
  StopCountdown countdown;
  std::vector<std::string> out;
  while (true) {
    auto next = next_vocabulary_prefix_match(it, countdown);
    EXPECT_TRUE(next.ok());
    // The end of the walk is a successful result with an empty optional, distinct from an error.
    if (!next->has_value()) break;
    EXPECT_EQ((*next)->kind, TermExpansion::kPrefix);
    EXPECT_EQ((*next)->weight, 1000);
    out.push_back((*next)->text);
  }
  // The end is sticky.
  EXPECT_FALSE(next_vocabulary_prefix_match(it, countdown)->has_value());
  return out;
}

TEST(LexicalVocabulary, TermsAreOrderedByBytesAndMergeTheirFields) {
  VocabularyFixture f({{{{0, "abd ab z"}, {2, "ab"}}}, {{{2, "ab a abc \xC3\xA9 ac"}}}});
  auto v = f.get();
  // Bytes compare as unsigned, so the two-byte "\xC3\xA9" sorts after "z".
  EXPECT_EQ(terms_of(*v), (std::vector<std::string>{"a", "ab", "abc", "abd", "ac", "z", "\xC3\xA9"}));
  // Index 1 is "ab", which occurs in field 0 of one source and field 2 of both; its merged list is
  // sorted and names field 2 once.
  const auto ab = v->fields(1);
  EXPECT_EQ(std::vector<uint16_t>(ab.begin(), ab.end()), (std::vector<uint16_t>{0, 2}));
  // 7 terms, 14 term bytes, 8 (term, field) pairs.
  EXPECT_EQ(v->reservation.bytes(), 48 * 7 + 14 + 2 * 8 + 144);
  EXPECT_EQ(f.charged(MemoryComponent::Cache), v->reservation.bytes());
  EXPECT_EQ(f.charged(MemoryComponent::Temporary), 0u);
  // The slot keeps the one vocabulary.
  EXPECT_EQ(f.get().get(), v.get());
}

TEST(LexicalVocabulary, PrefixSeekAndWalk) {
  VocabularyFixture f({{{{0, "a ab abc abd ac"}}}});
  auto v = f.get();
  struct Case {
    const char* prefix;
    size_t position;
    // The position is the first term not below the prefix, whether or not it matches. "abcd" falls
    // between "abc" and "abd" and gives 3, while "b" lies past all five terms and gives 5.
    std::vector<std::string> matches;
  } cases[] = {
      {"ab", 1, {"ab", "abc", "abd"}},
      {"abcd", 3, {}},
      {"b", 5, {}},
      {"", 0, {"a", "ab", "abc", "abd", "ac"}},
  };
  for (const Case& c : cases) {
    // 99 is no possible position here, so a seek that left it unset would be noticed.
    size_t position = 99;
    EXPECT_EQ(prefix_matches(*v, c.prefix, &position), c.matches) << c.prefix;
    EXPECT_EQ(position, c.position) << c.prefix;
  }
}

TEST(LexicalVocabulary, LengthIndexOrdersByLengthThenPosition) {
  VocabularyFixture f({{{{0, "c aa b"}}}});
  auto v = f.get();
  std::vector<std::string> by_length;
  for (const TermRange& r : v->length_index) by_length.emplace_back(v->range_text(r));
  EXPECT_EQ(terms_of(*v), (std::vector<std::string>{"aa", "b", "c"}));
  // "b" and "c" have one byte each and keep their vocabulary order; "aa" comes first by bytes but
  // last by length.
  EXPECT_EQ(by_length, (std::vector<std::string>{"b", "c", "aa"}));
}

TEST(LexicalVocabulary, EmptySourcesAndPhoneticTable) {
  VocabularyFixture f({});
  auto v = f.get();
  EXPECT_EQ(v->term_count(), 0u);
  // With no terms only the fixed 144 bytes remain, and the lookup below adds the 56 of an empty
  // phonetic table.
  EXPECT_EQ(v->reservation.bytes(), 144u);
  size_t position = 99;
  EXPECT_TRUE(prefix_matches(*v, "a", &position).empty());
  EXPECT_EQ(position, 0u);
  auto found = lookup_phonetic_vocabulary(*v, f.accountant, nullptr, "NT");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(f.charged(MemoryComponent::Cache), 144u + 56u);
}

TEST(LexicalVocabulary, PhoneticLookupMatchesWholeCodesInTermOrder) {
  VocabularyFixture f({{{{0, "night knight 123 h \xFF nit"}}}});
  auto v = f.get();
  auto nt = lookup_phonetic_vocabulary(*v, f.accountant, nullptr, "NT");
  ASSERT_TRUE(nt.ok());
  ASSERT_EQ(nt->size(), 3u);
  EXPECT_EQ((*nt)[0], (TermExpansion{"knight", TermExpansion::kPhonetic, 0, 250}));
  EXPECT_EQ((*nt)[1].text, "night");
  EXPECT_EQ((*nt)[2].text, "nit");
  // "N" is only the beginning of the code "NT", so it matches nothing.
  EXPECT_TRUE(lookup_phonetic_vocabulary(*v, f.accountant, nullptr, "N")->empty());
  // Terms without a code still count in the table's charge: 6 terms.
  const uint64_t vocabulary_bytes = v->reservation.bytes();
  // The charge is read after two lookups yet contains one table, 16 * 6 + 56 = 152 bytes, so the
  // second lookup reused it.
  EXPECT_EQ(f.charged(MemoryComponent::Cache), vocabulary_bytes + 16 * 6 + 56);
  EXPECT_EQ(v->phonetic_slot.phonetic->entries.size(), 3u);
}

TEST(LexicalVocabulary, StoppedBuildLeavesTheSlotEmptyAndGivesMemoryBack) {
  VocabularyFixture f({{{{0, "alpha beta"}}}});
  const QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  deadline.cancel_state->cancel();
  const QueryControl control{&deadline, nullptr};
  auto stopped = get_or_build_lexical_vocabulary(f.slot, f.pointers, f.accountant, &control);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind(), QueryError::Kind::Cancelled);
  EXPECT_EQ(f.slot.vocabulary, nullptr);
  EXPECT_EQ(f.charged(MemoryComponent::Cache), 0u);
  EXPECT_EQ(f.charged(MemoryComponent::Temporary), 0u);
  // The same slot can be built again after the cancelled attempt, this time without a control.
  EXPECT_EQ(f.get()->term_count(), 2u);
}

TEST(LexicalVocabulary, RefusedChargeIsReturned) {
  VocabularyFixture f({{{{0, "alpha beta"}}}});
  // Two terms in one field need 48 * 2 + 9 + 2 * 2 + 144 = 253 bytes, which is over the limit of
  // 200.
  f.accountant = MemoryAccountant::create(200, kUnlimitedBudget);
  auto refused = get_or_build_lexical_vocabulary(f.slot, f.pointers, f.accountant, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("store cache allocation needs ")) << refused.error().message();
  EXPECT_EQ(f.charged(MemoryComponent::Temporary), 0u);
  EXPECT_EQ(f.slot.vocabulary, nullptr);
}

}  // namespace
}  // namespace qe
