#include "fts/persistent_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "sys/plain_shared.h"

namespace qe {
namespace {

using Small = PersistentVector<int, 4, 3, 2>;  // 24 elements per top entry

TEST(PersistentVector, CopiesNeverSeeEachOthersChanges) {
  std::mt19937 rng(4);
  Small a;
  std::vector<int> model_a;
  for (int i = 0; i < 70; ++i) {
    a.push_back(i);
    model_a.push_back(i);
  }
  std::vector<std::pair<Small, std::vector<int>>> versions;
  for (int step = 0; step < 300; ++step) {
    versions.emplace_back(a, model_a);  // an installed version
    switch (rng() % 3) {
      case 0:
        a.push_back(step);
        model_a.push_back(step);
        break;
      case 1:
        if (!model_a.empty()) {
          a.pop_back();
          model_a.pop_back();
        }
        break;
      default:
        if (!model_a.empty()) {
          const size_t i = rng() % model_a.size();
          a.mutable_at(i) = -step;
          model_a[i] = -step;
        }
    }
  }
  EXPECT_EQ(a.to_vector(), model_a);
  for (const auto& [version, model] : versions) {
    ASSERT_EQ(version.to_vector(), model);
    for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(version[i], model[i]);
  }
  // Emptied and filled again past two top entries, with a copy held.
  const Small before = a;
  while (!a.empty()) a.pop_back();
  for (int i = 0; i < 50; ++i) a.push_back(i);
  ASSERT_EQ(a.size(), 50u);
  for (size_t i = 0; i < 50; ++i) ASSERT_EQ(a[i], static_cast<int>(i));
  EXPECT_EQ(before.to_vector(), model_a);
}

TEST(PersistentVector, AChangeCopiesOnlyItsLeaf) {
  Small a;
  for (int i = 0; i < 30; ++i) a.push_back(i);
  Small b = a;
  b.mutable_at(13) = 99;
  EXPECT_TRUE(b.shares_leaf_with(a, 0));
  EXPECT_FALSE(b.shares_leaf_with(a, 13));
  EXPECT_TRUE(b.shares_leaf_with(a, 29));
  b.push_back(30);  // the last leaf (28, 29) is copied, the rest stays shared
  EXPECT_FALSE(b.shares_leaf_with(a, 29));
  EXPECT_TRUE(b.shares_leaf_with(a, 20));
  EXPECT_EQ(a[13], 13);
}

TEST(PersistentVector, PrefetchWalksToTheLeavesOfTheIndicesAskedFor) {
  Small v;
  for (int i = 0; i < 50; ++i) v.push_back(i);
  // More indices than one batch; an index past the end is skipped.
  std::vector<size_t> indices = {0, 13, 49, 60};
  for (size_t i = 0; i < 20; ++i) indices.push_back(25);
  std::vector<int> touched;
  v.prefetch_paths(indices, [&](int element) { touched.push_back(element); });
  std::vector<int> expected = {0, 1, 2, 3, 12, 13, 14, 15, 48, 49};
  for (int i = 0; i < 20; ++i) expected.insert(expected.end(), {24, 25, 26, 27});
  EXPECT_EQ(touched, expected);
}

TEST(PersistentVector, ReleaseFreesOnlyWhatThisCopyHoldsAlone) {
  using Shared = PersistentVector<std::shared_ptr<int>, 4, 3, 2>;
  Shared a;
  for (int i = 0; i < 30; ++i) a.push_back(std::make_shared<int>(i));
  Shared b = a;
  b.mutable_at(13) = std::make_shared<int>(99);
  b.push_back(std::make_shared<int>(30));
  const std::shared_ptr<int> replaced = b[13];
  // Each pass runs over a whole leaf before the next, only over the leaves
  // b holds alone (13's, and the copied last one with its empty slot).
  std::vector<std::pair<int, int>> seen;
  auto pass = [&](int number) {
    return [&seen, number](const std::shared_ptr<int>& e) { seen.emplace_back(number, e ? *e : -1); };
  };
  b.release(pass(1), pass(2));
  const std::vector<std::pair<int, int>> expected = {{1, 12}, {1, 99}, {1, 14}, {1, 15}, {2, 12}, {2, 99},
                                                     {2, 14}, {2, 15}, {1, 28}, {1, 29}, {1, 30}, {1, -1},
                                                     {2, 28}, {2, 29}, {2, 30}, {2, -1}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(replaced.use_count(), 1);
  for (size_t i = 0; i < 30; ++i) {
    ASSERT_EQ(*a[i], static_cast<int>(i));
    ASSERT_EQ(a[i].use_count(), 1);
  }
  // A released copy is an empty vector that can be filled again.
  b.push_back(std::make_shared<int>(7));
  EXPECT_EQ(*b[0], 7);
}

// An element that counts the live ones, so a leak or a double free shows.
struct Tracked {
  explicit Tracked(int v) : value(v) { ++live; }
  Tracked(const Tracked&) = delete;
  ~Tracked() { --live; }
  int value;
  static inline int live = 0;
};
using Lent = PersistentVector<PlainShared<Tracked>, 4, 3, 2>;

std::vector<int> values_of(const Lent& v) {
  std::vector<int> out;
  v.for_each([&](const PlainShared<Tracked>& e) { out.push_back(e ? e->value : -1); });
  return out;
}

TEST(PersistentVector, LentLeavesHoldTheirElementsWhateverOrderCopiesGoIn) {
  // Versions made one from another as writes make them (each leaf copied
  // borrows from the one before), a change to a version whose leaf lends,
  // and a second copy of a lending leaf: dropped in every order.
  std::vector<size_t> order = {0, 1, 2, 3, 4};
  do {
    std::vector<std::optional<Lent>> versions(5);
    {
      Lent v;
      for (int i = 0; i < 30; ++i) v.push_back(PlainShared<Tracked>::make(i));
      versions[0] = v;
    }
    versions[1] = *versions[0];
    versions[1]->mutable_at(5) = PlainShared<Tracked>::make(100);
    versions[1]->mutable_at(13) = PlainShared<Tracked>::make(101);
    versions[1]->push_back(PlainShared<Tracked>::make(102));
    versions[0]->mutable_at(6) = PlainShared<Tracked>::make(103);  // its leaf lends to version 1's
    versions[2] = *versions[1];
    versions[2]->mutable_at(4) = PlainShared<Tracked>::make(200);
    versions[2]->mutable_at(13) = PlainShared<Tracked>::make(201);
    versions[2]->pop_back();
    versions[2]->pop_back();
    versions[3] = *versions[2];
    versions[3]->mutable_at(7) = PlainShared<Tracked>::make(300);
    versions[4] = *versions[1];  // version 1's leaves already lend to version 2's
    versions[4]->mutable_at(5) = PlainShared<Tracked>::make(400);
    versions[4]->mutable_at(14) = PlainShared<Tracked>::make(401);

    std::vector<std::vector<int>> models(5);
    for (int i = 0; i < 30; ++i) models[0].push_back(i);
    models[1] = models[0];
    models[1][5] = 100, models[1][13] = 101, models[1].push_back(102);
    models[0][6] = 103;
    models[2] = models[1];
    models[2][4] = 200, models[2][13] = 201;
    models[2].resize(29);
    models[3] = models[2];
    models[3][7] = 300;
    models[4] = models[1];
    models[4][5] = 400, models[4][14] = 401;

    for (size_t gone : order) {
      versions[gone].reset();
      for (size_t v = 0; v < versions.size(); ++v) {
        if (versions[v]) {
          ASSERT_EQ(values_of(*versions[v]), models[v]) << "version " << v;
        }
      }
    }
    ASSERT_EQ(Tracked::live, 0);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(PersistentVector, ReadingABorrowedElementWritesNothing) {
  // Readers share a version with the writer that copies and drops others,
  // so a read must leave every count and loan as it found them.
  Lent a;
  for (int i = 0; i < 8; ++i) a.push_back(PlainShared<Tracked>::make(i));
  Lent b = a;
  b.mutable_at(1) = PlainShared<Tracked>::make(10);  // b's first leaf borrows 0, 2 and 3
  const Lent& reader = b;
  for (size_t i : {0, 2, 3}) {
    EXPECT_EQ(reader[i]->value, static_cast<int>(i));
    EXPECT_EQ(a[i].use_count(), 1) << i;
  }
  b = Lent();
  a = Lent();
  EXPECT_EQ(Tracked::live, 0);
}

TEST(PersistentVector, ACopyOfALeafThatBorrowsCountsWhatItKeeps) {
  // A borrowed element written in place is claimed first: the lender keeps
  // its own, and each element ends with one count per holder.
  Lent a;
  for (int i = 0; i < 8; ++i) a.push_back(PlainShared<Tracked>::make(i));
  Lent b = a;
  b.mutable_at(1) = PlainShared<Tracked>::make(10);  // b's first leaf borrows 0, 2 and 3
  EXPECT_EQ(a[0].use_count(), 1);
  b.mutable_at(2);  // claimed, unchanged
  EXPECT_EQ(a[2].use_count(), 2);
  EXPECT_EQ(a[1]->value, 1);
  a = Lent();  // the lender goes: b's borrowed elements become its own
  EXPECT_EQ(values_of(b), (std::vector<int>{0, 10, 2, 3, 4, 5, 6, 7}));
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(b[i].use_count(), 1) << i;
  EXPECT_EQ(Tracked::live, 8);
  b = Lent();
  EXPECT_EQ(Tracked::live, 0);
}

}  // namespace
}  // namespace qe
