#include "fts/shared_posting_list.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(SharedPostingList, ChangesInPlaceNeverReachACopy) {
  // A list only it holds is changed in place where a change keeps a
  // leaf's shape; a copy taken after every change (so each change meets
  // shared leaves right after a copy and private ones after that) keeps
  // what it had. Position counts run from none to many, so a leaf runs out
  // of slots and of position room at different times.
  std::mt19937 rng(6);
  SharedPostingList list;
  PostingList oracle;
  std::vector<std::pair<SharedPostingList, PostingList>> versions;
  auto make = [&](uint32_t row) {
    LexicalPosting p;
    p.row = row;
    const uint32_t n = rng() % 7 == 0 ? 40 + rng() % 60 : rng() % 3;
    for (uint32_t i = 0; i < n; ++i) p.positions.push_back(i * 2 + 1);
    p.tf = static_cast<uint32_t>(p.positions.size());
    return p;
  };
  for (int step = 0; step < 3000; ++step) {
    const uint32_t op = rng() % 8;
    const LexicalPosting p = make(rng() % 1000);  // rows in any order: the list does not judge
    if (op < 3 || oracle.empty()) {
      list.push_back(p);
      oracle.push_back(p);
    } else if (op == 3) {
      list.append(std::vector<LexicalPosting>{p, p});
      oracle.push_back(p);
      oracle.push_back(p);
    } else if (op == 4 || op == 5) {
      // Mostly near the end, where the tail is, else anywhere.
      const size_t at = op == 4 ? oracle.size() - rng() % std::min<size_t>(oracle.size() + 1, 40)
                                : rng() % (oracle.size() + 1);
      list.insert(at, p);
      oracle.insert(oracle.begin() + static_cast<ptrdiff_t>(at), p);
    } else {
      const size_t at = op == 6 ? oracle.size() - 1 - rng() % std::min<size_t>(oracle.size(), 40)
                                : rng() % oracle.size();
      list.erase(at);
      oracle.erase(oracle.begin() + static_cast<ptrdiff_t>(at));
    }
    // A copy after every step for a while, then every few steps, so later
    // runs of changes meet leaves only the list holds.
    if (step < 1000 || step % 7 == 0) versions.emplace_back(list, oracle);
  }
  expect_same(list, oracle);
  for (const auto& [copy, expected] : versions) ASSERT_EQ(copy.to_vector(), expected);
}

TEST(SharedPostingList, LowerBoundRowMatchesABinarySearchOverTheRows) {
  // Rows with gaps in a list past one top-level node, its leaves made
  // uneven by insertions and erasures; every probe (before the first row,
  // on rows, in gaps, past the last) lands where std::lower_bound does.
  std::mt19937 rng(7);
  SharedPostingList list;
  PostingList oracle;
  for (uint32_t r = 0; r < 33000; ++r) oracle.push_back(posting_for(10 + 3 * r, rng));
  list.append(oracle);
  for (int step = 0; step < 3000; ++step) {
    const size_t at = rng() % oracle.size();
    if (step % 2 == 0) {
      list.erase(at);
      oracle.erase(oracle.begin() + static_cast<ptrdiff_t>(at));
    } else if (at > 0 && oracle[at].row - oracle[at - 1].row > 1) {
      const LexicalPosting p = posting_for(oracle[at - 1].row + 1, rng);
      list.insert(at, p);
      oracle.insert(oracle.begin() + static_cast<ptrdiff_t>(at), p);
    }
  }
  ASSERT_EQ(list.to_vector(), oracle);
  std::vector<uint32_t> rows;
  for (const LexicalPosting& p : oracle) rows.push_back(p.row);
  for (uint32_t probe = 0; probe < rows.back() + 5; probe += 1 + rng() % 4) {
    const size_t expected = static_cast<size_t>(std::lower_bound(rows.begin(), rows.end(), probe) - rows.begin());
    ASSERT_EQ(list.lower_bound_row(probe), expected) << probe;
  }
  for (uint32_t probe : {0u, rows.front(), rows.back(), rows.back() + 1, UINT32_MAX})
    EXPECT_EQ(list.lower_bound_row(probe),
              static_cast<size_t>(std::lower_bound(rows.begin(), rows.end(), probe) - rows.begin()));
  EXPECT_EQ(SharedPostingList().lower_bound_row(5), 0u);
  SharedPostingList short_list;
  short_list.append(PostingList(oracle.begin(), oracle.begin() + 5));
  for (uint32_t probe = 0; probe < rows[6]; ++probe)
    EXPECT_EQ(short_list.lower_bound_row(probe),
              static_cast<size_t>(std::lower_bound(rows.begin(), rows.begin() + 5, probe) - rows.begin()));
}

}  // namespace
}  // namespace qe
