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

TEST(SharedPostingList, MergeAndLowerBoundMatchAVector) {
  // Lists of ascending rows (empty, within the tail, past one top-level
  // node), each merged with removals and insertions in amounts that take
  // each way through: appends only, a few changes against a long list, and
  // the pass over every leaf (changes at the start, at the end, in runs that
  // empty whole leaves, a removed row put back). A copy taken before keeps
  // its postings.
  std::mt19937 rng(6);
  struct Case {
    uint32_t size, removals, insertions;
    bool past_end;  // insertions only above the last row
  };
  const Case cases[] = {{0, 0, 40, true},     {20, 0, 5, true},       {33000, 0, 70, true},
                        {33000, 3, 4, false}, {5000, 1, 0, false},    {300, 0, 2, false},
                        {300, 150, 150, false}, {33000, 9000, 9000, false}, {2000, 2000, 0, false},
                        {2000, 2000, 50, false}, {40, 40, 40, false},   {1100, 10, 600, false}};
  for (const Case& c : cases) {
    PostingList oracle;
    for (uint32_t r = 0; r < c.size; ++r) oracle.push_back(posting_for(3 * r + 1, rng));
    SharedPostingList list;
    list.append(oracle);
    const SharedPostingList before = list;
    const PostingList before_oracle = oracle;
    for (uint32_t probe : {0u, 1u, 2u, 3u * c.size / 2, 3u * c.size, 3u * c.size + 5}) {
      const auto expected = std::lower_bound(oracle.begin(), oracle.end(), probe,
                                             [](const LexicalPosting& p, uint32_t row) { return p.row < row; });
      EXPECT_EQ(list.lower_bound(probe), static_cast<size_t>(expected - oracle.begin())) << probe;
    }
    // Removals: distinct indices, sometimes in runs.
    std::vector<size_t> removed;
    std::vector<bool> gone(c.size, false);
    while (removed.size() < c.removals) {
      const size_t at = rng() % c.size;
      for (size_t k = at; k < c.size && k < at + 1 + rng() % 40 && removed.size() < c.removals; ++k)
        if (!gone[k]) gone[k] = true, removed.push_back(k);
    }
    std::sort(removed.begin(), removed.end());
    // Insertions: rows between the list's (3r + 1), or a removed row again.
    std::vector<LexicalPosting> inserted;
    std::vector<uint32_t> rows;
    for (uint32_t i = 0; i < c.insertions; ++i) {
      if (c.past_end) {
        rows.push_back(3 * c.size + 1 + 2 * i);
      } else if (!removed.empty() && rng() % 4 == 0) {
        rows.push_back(oracle[removed[rng() % removed.size()]].row);
      } else {
        rows.push_back(3 * static_cast<uint32_t>(rng() % (c.size + 2)) + rng() % 2 * 2);
      }
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (uint32_t row : rows) inserted.push_back(posting_for(row, rng));
    std::vector<SharedPostingList::PostingView> views;
    for (const LexicalPosting& p : inserted) views.push_back({p.row, p.tf, p.positions});
    list.merge(removed, views);

    PostingList expected;
    for (size_t k = 0; k < oracle.size(); ++k)
      if (!gone[k]) expected.push_back(oracle[k]);
    expected.insert(expected.end(), inserted.begin(), inserted.end());
    std::stable_sort(expected.begin(), expected.end(),
                     [](const LexicalPosting& a, const LexicalPosting& b) { return a.row < b.row; });
    expect_same(list, expected);
    expect_same(before, before_oracle);
    // The merged list takes row-at-a-time changes as any list does.
    const LexicalPosting last = posting_for(3 * c.size + 100000, rng);
    list.push_back(last);
    expected.push_back(last);
    if (!expected.empty()) {
      list.erase(expected.size() / 2);
      expected.erase(expected.begin() + static_cast<ptrdiff_t>(expected.size() / 2));
    }
    expect_same(list, expected);
  }
}

}  // namespace
}  // namespace qe
