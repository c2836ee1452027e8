#include "fts/shared_posting_list.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qe {
namespace {

LexicalPosting posting_for(uint32_t row, std::mt19937& rng) {
  LexicalPosting p;
  p.row = row;
  const uint32_t n = rng() % 4;  // 0 to 3 positions: empty ones too, the list does not judge
  for (uint32_t i = 0; i < n; ++i) p.positions.push_back(i * 3 + rng() % 3);
  p.tf = static_cast<uint32_t>(p.positions.size());
  return p;
}

void expect_same(const SharedPostingList& list, const PostingList& expected) {
  ASSERT_EQ(list.size(), expected.size());
  EXPECT_EQ(list.to_vector(), expected);
  for (size_t i = 0; i < expected.size(); i += 37) {
    EXPECT_EQ(list.row(i), expected[i].row);
    EXPECT_EQ(list.tf(i), expected[i].tf);
    EXPECT_EQ(list.posting(i), expected[i]);
  }
}

TEST(SharedPostingList, MatchesAVectorUnderRandomChangesAndCopiesStayAsTheyWere) {
  std::mt19937 rng(3);
  SharedPostingList list;
  PostingList oracle;
  std::vector<std::pair<SharedPostingList, PostingList>> versions;
  uint32_t next_row = 0;
  for (int step = 0; step < 4000; ++step) {
    const uint32_t op = rng() % 10;
    if (op < 6 || oracle.empty()) {
      LexicalPosting p = posting_for(next_row++, rng);
      list.push_back(p);
      oracle.push_back(p);
    } else if (op == 6) {
      list.pop_back();
      oracle.pop_back();
    } else if (op == 7) {
      const size_t at = rng() % oracle.size();
      list.erase(at);
      oracle.erase(oracle.begin() + static_cast<ptrdiff_t>(at));
    } else if (op == 8) {
      const size_t at = rng() % (oracle.size() + 1);
      LexicalPosting p = posting_for(rng(), rng);
      list.insert(at, p);
      oracle.insert(oracle.begin() + static_cast<ptrdiff_t>(at), p);
    } else {
      const size_t keep = oracle.size() - rng() % std::min<size_t>(oracle.size(), 80);
      list.truncate(keep);
      oracle.resize(keep);
    }
    if (step % 250 == 0) {
      expect_same(list, oracle);
      versions.emplace_back(list, oracle);
    }
  }
  expect_same(list, oracle);
  for (const auto& [copy, expected] : versions) expect_same(copy, expected);
}

TEST(SharedPostingList, GrowsAndShrinksAcrossEveryLevel) {
  // Past one top-level node (32 x 32 x 32 postings) and back to nothing.
  std::mt19937 rng(4);
  SharedPostingList list;
  PostingList oracle;
  for (uint32_t r = 0; r < 33000; ++r) oracle.push_back(posting_for(r, rng));
  list.append(oracle);
  const SharedPostingList full = list;
  expect_same(list, oracle);
  for (size_t keep : {32769u, 32768u, 32767u, 1025u, 1024u, 33u, 32u, 1u, 0u}) {
    list.truncate(keep);
    oracle.resize(keep);
    expect_same(list, oracle);
  }
  EXPECT_EQ(full.size(), 33000u);
  EXPECT_EQ(full.row(32999), 32999u);
}

TEST(SharedPostingList, InsertsAndErasuresInsideALongListSplitAndDropNodesOfEveryLevel) {
  // A list past one full top-level node, grown by insertions at random
  // places (leaves, mid and top-level nodes split) and then emptied by
  // erasures at random places (leaves merge, nodes empty and go); a copy
  // taken before the changes keeps its postings.
  std::mt19937 rng(5);
  SharedPostingList list;
  PostingList oracle;
  for (uint32_t r = 0; r < 33000; ++r) oracle.push_back(posting_for(2 * r, rng));
  list.append(oracle);
  const SharedPostingList before = list;
  const PostingList before_oracle = oracle;
  for (int step = 0; step < 4000; ++step) {
    const size_t at = rng() % (oracle.size() + 1);
    const LexicalPosting p = posting_for(rng(), rng);
    list.insert(at, p);
    oracle.insert(oracle.begin() + static_cast<ptrdiff_t>(at), p);
    if (step % 1000 == 0) expect_same(list, oracle);
  }
  expect_same(list, oracle);
  for (int step = 0; !oracle.empty(); ++step) {
    const size_t at = rng() % oracle.size();
    list.erase(at);
    oracle.erase(oracle.begin() + static_cast<ptrdiff_t>(at));
    if (step % 4000 == 0) expect_same(list, oracle);
  }
  expect_same(list, oracle);
  list.append(before_oracle);
  expect_same(list, before_oracle);
  expect_same(before, before_oracle);
}

}  // namespace
}  // namespace qe
