/*
 * Tests dropping whole segments by time. Classification is checked first on bare manifest entries:
 * a segment is dropped, kept, or kept and also reported as straddling. The store tests then call
 * drop_partition_segments with an explicit range, or apply_retention_window, which works out an
 * upper bound from a window and a current time. They look at the manifest, the files, the
 * reclaimed bytes and the bound kept in the health record, including calls that fail before or
 * after the commit.
 */
#include "tier/partition_drop.h"

#include <gtest/gtest.h>

#include "store/frozen_view.h"
#include "tier/tier_test_support.h"

namespace qe {
namespace {

using tier_testing::StoreFixture;

// The tag makes the id unique, and the fixed default size makes dropped bytes easy to count.
SegmentMeta with_range(uint8_t tag, TimeBounds range, uint64_t size = 100) {
  SegmentMeta m;
  m.id.bytes[0] = tag;
  m.clustering_key_range = range;
  m.file_size = size;
  return m;
}

TEST(PartitionClassification, HalfOpenEdgesUnstampedAndEmpty) {
  const int64_t start = 10, end = 20;
  struct Case {
    TimeBounds range;
    bool dropped;
    bool straddling;
  };
  // Segment bounds include both ends while the drop range excludes its end, so 10-19 lies inside
  // 10 to 20 but 12-20 does not. An empty range has no timestamp outside and is dropped; an
  // unstamped one gives no bounds to judge by and is kept.
  const std::vector<Case> cases = {
      {TimeBounds::unstamped(), false, false},
      {TimeBounds::empty(), true, false},
      {TimeBounds::bounded(10, 19), true, false},   // min = start, max = end - 1
      {TimeBounds::bounded(12, 20), false, true},   // max = end: not inside, overlapping
      {TimeBounds::bounded(5, 10), false, true},    // touches start
      {TimeBounds::bounded(5, 9), false, false},    // wholly before
      {TimeBounds::bounded(20, 30), false, false},  // starts at end
      {TimeBounds::bounded(0, 100), false, true},   // covers the range
  };
  std::vector<SegmentMeta> entries;
  for (size_t i = 0; i < cases.size(); ++i) entries.push_back(with_range(static_cast<uint8_t>(i), cases[i].range));
  auto classes = partition_segments_by_time_range(entries, start, end);
  ASSERT_TRUE(classes.ok());
  for (size_t i = 0; i < cases.size(); ++i) {
    const SegmentId& id = entries[i].id;
    const bool dropped = std::any_of(classes->dropped.begin(), classes->dropped.end(),
                                     [&](const SegmentMeta& m) { return m.id == id; });
    const bool straddling = std::find(classes->straddling.begin(), classes->straddling.end(), id) !=
                            classes->straddling.end();
    EXPECT_EQ(dropped, cases[i].dropped) << i;
    EXPECT_EQ(straddling, cases[i].straddling) << i;
  }
  // Two cases are dropped, the empty range and 10-19, at 100 bytes each.
  EXPECT_EQ(classes->dropped_bytes, 200u);
  // Straddling segments count as kept: 6 kept, 3 of them straddling, and 2 dropped make the 8
  // cases.
  EXPECT_EQ(classes->kept.size() + classes->dropped.size(), cases.size());

  // UINT64_MAX + 1 would wrap to 0 and report nothing reclaimed, so the sum must fail instead.
  const std::vector<SegmentMeta> huge = {with_range(1, TimeBounds::empty(), UINT64_MAX),
                                         with_range(2, TimeBounds::empty(), 1)};
  auto overflow = partition_segments_by_time_range(huge, start, end);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().message(), "partition reclaimed-byte count overflow");
}

class PartitionDropTest : public StoreFixture {};

TEST_F(PartitionDropTest, DropsWholeSegmentsInsideTheRange) {
  store_ = open();
  seal_documents(1, 3);  // ts 1..3
  seal_documents(4, 3);  // ts 4..6
  seal_documents(7, 3);  // ts 7..9
  const Manifest before = manifest();
  // The end is exclusive: 1-3 lies inside, 4-6 reaches 6 itself and only straddles, and 7-9 is not
  // reported.
  auto dropped = drop_partition_segments(*store_, 1, 6);
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  EXPECT_TRUE(dropped->changed);
  EXPECT_EQ(dropped->dropped, std::vector<SegmentId>{before.segments[0].id});
  EXPECT_EQ(dropped->straddling, std::vector<SegmentId>{before.segments[1].id});
  EXPECT_EQ(dropped->reclaimed_bytes, before.segments[0].file_size);
  const Manifest after = manifest();
  EXPECT_EQ(after.generation, dropped->generation);
  ASSERT_EQ(after.segments.size(), 2u);
  EXPECT_EQ(after.segments[0], before.segments[1]);
  EXPECT_FALSE(exists(format_segment_file_name(before.segments[0].id)));
  EXPECT_EQ(segments().size(), 2u);

  // Nothing inside: no file touched, the generation stays.
  auto none = drop_partition_segments(*store_, 100, 200);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->changed);
  EXPECT_EQ(none->generation, after.generation);
  EXPECT_EQ(manifest(), after);
}

TEST_F(PartitionDropTest, RetentionWindowSaturatesAndFrozenViewsKeepFiles) {
  store_ = open();
  seal_documents(1, 2);
  seal_documents(10, 2);
  const uint64_t generation = store_->active_slot().value().generation;
  // INT64_MIN + 5 less a window of 10 would underflow; the bound stops at INT64_MIN, and no
  // timestamp is below that.
  auto saturated = apply_retention_window(*store_, 10, INT64_MIN + 5);
  ASSERT_TRUE(saturated.ok());
  EXPECT_FALSE(saturated->changed);
  EXPECT_EQ(saturated->generation, generation);

  const Manifest before = manifest();
  auto view = freeze_store_snapshot_view(*store_);
  ASSERT_TRUE(view.ok());
  auto retained = apply_retention_window(*store_, 5, 10);  // drops ts < 5
  ASSERT_TRUE(retained.ok()) << retained.error().message();
  EXPECT_EQ(retained->dropped, std::vector<SegmentId>{before.segments[0].id});
  // The view still holds the file, so the segment leaves the manifest but its bytes are not
  // counted as reclaimed.
  EXPECT_EQ(retained->left_on_disk, std::vector<SegmentId>{before.segments[0].id});
  EXPECT_EQ(retained->reclaimed_bytes, 0u);
  EXPECT_TRUE(exists(format_segment_file_name(before.segments[0].id)));
  (void)view.value()->close_store();
  // With the view closed, the reopen deletes the file that the manifest no longer lists.
  reopen();
  EXPECT_EQ(segments().size(), 1u);
  EXPECT_FALSE(exists(format_segment_file_name(before.segments[0].id)));
}

// The next snapshot is mapped before the manifest is written: a store whose
// memory budget cannot hold it while the current one is published refuses the
// drop with nothing changed and stays writable.
TEST_F(PartitionDropTest, ASnapshotOverTheBudgetFailsBeforeTheCommit) {
  store_ = open();
  seal_documents(1, 3);
  seal_documents(4, 3);
  // The budget becomes exactly what the store uses with both segments loaded: enough to reopen,
  // with nothing to spare for a second snapshot beside the first.
  const uint64_t opened_bytes = store_->accountant->read_counters().value().total_bytes;
  memory_budget_ = opened_bytes;
  reopen();
  ASSERT_NE(store_, nullptr);
  const Manifest before = manifest();

  auto refused = drop_partition_segments(*store_, 1, 4);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::BudgetExceeded) << refused.error().message();
  EXPECT_EQ(manifest(), before);
  EXPECT_EQ(segments().size(), 2u);
  EXPECT_TRUE(exists(format_segment_file_name(before.segments[0].id)));
  // No commit took place, so memory and disk still agree and no reopen is asked for.
  EXPECT_FALSE(store_->reopen_required.load());
}

// Every successful drop records its upper bound in the store's health
// record, also when nothing went; a poisoned record fails the call after
// the drop committed.
TEST_F(PartitionDropTest, TheHealthRecordKeepsTheLastBound) {
  store_ = open();
  seal_documents(1, 2);
  seal_documents(10, 2);
  // The guard lives only inside the lambda, so the health lock is free again when the next drop
  // records its bound.
  auto bound = [this] {
    PoisonGuard guard(store_->health_mutex);
    return store_->health.last_retention_bound;
  };
  EXPECT_EQ(bound(), std::nullopt);
  ASSERT_TRUE(drop_partition_segments(*store_, 100, 200).ok());
  // The bound is the end of the requested range, although no segment lay inside it.
  EXPECT_EQ(bound(), 200);
  ASSERT_TRUE(apply_retention_window(*store_, 10, INT64_MIN + 5).ok());
  EXPECT_EQ(bound(), INT64_MIN);

  // Poisoned only after the last use of bound(), which takes the same mutex.
  store_->health_mutex.mark_poisoned();
  auto poisoned = apply_retention_window(*store_, 5, 10);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error().message(), "store lifecycle synchronization poisoned: health state");
  // The bound 10 - 5 = 5 removed the segment with 1-2 before the record failed, so a caller must
  // not read this error as nothing dropped.
  EXPECT_EQ(manifest().segments.size(), 1u);  // committed all the same
}

}  // namespace
}  // namespace qe
