/*
 * Exercises the publishing step of store maintenance on real directories: a replacement segment
 * file is written first, then swapped into the manifest, and the manifest, the active slot and the
 * files on disk are compared with their earlier state. Success has two levels: an error says a
 * step failed, while an ok result carries a value telling whether the swap took place at all. The
 * manifest is captured before publishing, because the old ids are needed afterwards to name files
 * that should be gone or kept. The fault table repeats the one-for-one swap with one step failing
 * at a time and reopens the store after each.
 */
#include "tier/maintenance_publication.h"

#include <gtest/gtest.h>

#include <functional>

#include "graph/graph_build_request.h"
#include "segment/row_subset_rewriter.h"
#include "store/frozen_view.h"
#include "store/reopen_required.h"
#include "support/fault_file_system.h"
#include "tier/consolidation_checkpoint.h"
#include "tier/segment_merge.h"
#include "tier/tier_ids.h"
#include "tier/tier_test_support.h"
#include "store/active_lexical_map.h"

namespace qe {
namespace {

using tier_testing::StoreFixture;

class PublicationTest : public StoreFixture {
 protected:
  // A copy of segment `index` under a new id, as a maintenance rewrite would write it.
  SegmentMeta rewrite_copy(size_t index, uint8_t tag) {
    // The row list is the identity, 0 to row_count - 1, so the copy keeps each row and the alive
    // totals checked after a reopen are the same whichever of the two files is listed.
    auto segment = segments().at(index);
    std::vector<uint64_t> rows(segment->meta.row_count);
    for (uint64_t r = 0; r < rows.size(); ++r) rows[r] = r;
    // The tag is part of the id, so two copies made in one test with tags 1 and 2 get different
    // file names.
    const SegmentId id = segment_id_from_halves(0xEE00 + tag, 7);
    auto written = rewrite_segment_row_subset(os_file_system(), path_, *segment, rows, {}, id, {});
    EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().message());
    return written->meta;
  }
  // Sums over the segments the store has loaded, not over row counts in the manifest, so it also
  // shows that the published files can be read.
  uint64_t alive_rows() {
    uint64_t total = 0;
    for (const auto& s : segments()) total += read_alive_region(*s).value().alive.cardinality();
    return total;
  }
  // Every listed file exists and the store holds `rows` alive rows.
  void expect_consistent_after_reopen(uint64_t rows) {
    // The reopen comes first so that the counts below come from what is on disk and not from the
    // state the publication left in memory.
    reopen();
    ASSERT_TRUE(store_);
    for (const SegmentMeta& m : manifest().segments) EXPECT_TRUE(exists(format_segment_file_name(m.id)));
    EXPECT_EQ(alive_rows(), rows);
  }
};

TEST_F(PublicationTest, ReplacesOneSegmentInPlaceKeepingItsEpochAndRange) {
  store_ = open();
  seal_documents(1, 3);
  seal_documents(4, 2);
  const Manifest before = manifest();
  const SegmentMeta copy = rewrite_copy(0, 1);
  const uint64_t generation = store_->active_slot().value().generation;
  auto published = publish_maintenance_result(*store_, before.segments[0].id, copy);
  ASSERT_TRUE(published.ok()) << published.error().message();
  // True means the swap happened; the refusal further down is also ok, but carries false.
  EXPECT_TRUE(published.value());
  const Manifest after = manifest();
  ASSERT_EQ(after.segments.size(), 2u);
  EXPECT_EQ(after.segments[0].id, copy.id);
  EXPECT_EQ(after.segments[0].epoch_id, before.segments[0].epoch_id);
  EXPECT_EQ(after.segments[0].clustering_key_range, before.segments[0].clustering_key_range);
  EXPECT_EQ(after.segments[1], before.segments[1]);
  // The next generation is one above the larger of the manifest's and the slot's: 3 and 4 would
  // give 5. Taking the manifest alone could hand out a number the slot has already used.
  EXPECT_EQ(after.generation, std::max(before.generation, generation) + 1);
  EXPECT_EQ(store_->active_slot().value().generation, after.generation);
  EXPECT_EQ(segments()[0]->meta.id, copy.id);
  EXPECT_FALSE(exists(format_segment_file_name(before.segments[0].id)));

  // The replaced segment is gone now: a second publication changes nothing.
  const SegmentMeta again = rewrite_copy(1, 2);
  // The new file is valid, but the id to be replaced is no longer listed; that alone must turn the
  // call into a no-op.
  auto refused = publish_maintenance_result(*store_, before.segments[0].id, again);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused.value());
  EXPECT_EQ(manifest(), after);
  // 3 + 2 documents: the second copy was written but never listed, so its rows must not be
  // counted.
  expect_consistent_after_reopen(5);
}

TEST_F(PublicationTest, MergeTakesTheFirstInputsPlaceAndCleansUp) {
  store_ = open();
  seal_documents(1, 2);
  seal_documents(3, 2);
  seal_documents(5, 2);
  const Manifest before = manifest();
  auto all = segments();
  const SegmentId staged = segment_id_from_halves(0xAA, 1);
  // The first and third segments are merged and the second is left between them, so the test can
  // see which place the output takes.
  auto merged = merge_segments_for_consolidation(os_file_system(), path_, active_tokenizer(nullptr), SyncMode::None,
                                                 SyncMode::None, std::vector{all[0], all[2]}, staged);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  // The checkpoint, the staged segment and an empty graph checkpoint named after the staged id are
  // laid out here so that their removal can be checked at the end.
  ConsolidationCheckpoint checkpoint;
  checkpoint.inputs = {before.segments[0].id, before.segments[2].id};
  checkpoint.staged_id = staged;
  checkpoint.output_id = staged;
  ASSERT_TRUE(write_consolidation_checkpoint(os_file_system(), path_, checkpoint, SyncMode::None, SyncMode::None).ok());
  const std::string build_checkpoint = graph_checkpoint_file_name(staged.hex());
  ASSERT_TRUE(os_file_system().write_file(path_ + "/" + build_checkpoint, ByteView()).ok());
  // The published file: the same merge under the output id.
  const SegmentId output = segment_id_from_halves(0xAB, 1);
  // Merging the same inputs again gives a second file, so the staged one stays a separate leftover
  // for the publication to delete.
  auto final_merge = merge_segments_for_consolidation(os_file_system(), path_, active_tokenizer(nullptr),
                                                      SyncMode::None, SyncMode::None, std::vector{all[0], all[2]},
                                                      output);
  ASSERT_TRUE(final_merge.ok()) << final_merge.error().message();
  const SegmentMeta output_meta = final_merge->meta;

  const std::optional<uint64_t> epoch = before.segments[0].epoch_id;
  ASSERT_TRUE(epoch.has_value());
  // One input missing: nothing happens.
  const std::vector<SegmentId> missing = {before.segments[0].id, segment_id_from_halves(1, 1)};
  // The first id is listed and the second is not: a partial match must refuse the whole call
  // rather than replace the one input it found.
  auto refused = publish_consolidation_result(*store_, missing, output_meta, TimeBounds::bounded(1, 6), epoch, staged);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused.value().has_value());
  EXPECT_EQ(manifest(), before);
  // A refusal must leave the checkpoint alone; cleaning up belongs to a publication that went
  // through.
  EXPECT_TRUE(exists(".consolidate.checkpoint"));

  const std::vector<SegmentId> inputs = {before.segments[0].id, before.segments[2].id};
  auto published =
      publish_consolidation_result(*store_, inputs, output_meta, TimeBounds::bounded(1, 6), epoch, staged);
  ASSERT_TRUE(published.ok()) << published.error().message();
  ASSERT_TRUE(published.value().has_value());
  const Manifest after = manifest();
  EXPECT_EQ(after.generation, *published.value());
  ASSERT_EQ(after.segments.size(), 2u);
  EXPECT_EQ(after.segments[0].id, output);
  EXPECT_EQ(after.segments[0].epoch_id, epoch);
  // The range is the one passed in, 1 to 6, spanning documents 1-2 and 5-6; the untouched segment
  // with 3-4 now follows at index 1.
  EXPECT_EQ(after.segments[0].clustering_key_range, TimeBounds::bounded(1, 6));
  EXPECT_EQ(after.segments[1], before.segments[1]);
  for (const SegmentId& id : inputs) EXPECT_FALSE(exists(format_segment_file_name(id)));
  EXPECT_FALSE(exists(format_segment_file_name(staged)));
  EXPECT_FALSE(exists(build_checkpoint));
  EXPECT_FALSE(exists(".consolidate.checkpoint"));
}

TEST_F(PublicationTest, FrozenViewKeepsReplacedFiles) {
  store_ = open();
  seal_documents(1, 3);
  const Manifest before = manifest();
  // The view must be taken before publishing, while the old segment is still current; it is what
  // keeps the old file on disk.
  auto view = freeze_store_snapshot_view(*store_);
  ASSERT_TRUE(view.ok()) << view.error().message();
  const SegmentMeta copy = rewrite_copy(0, 1);
  auto published = publish_maintenance_result(*store_, before.segments[0].id, copy);
  ASSERT_TRUE(published.ok() && published.value());
  EXPECT_TRUE(exists(format_segment_file_name(before.segments[0].id)));
  EXPECT_EQ(manifest().segments[0].id, copy.id);
  (void)view.value()->close_store();
}

TEST_F(PublicationTest, GenerationOverflowWritesNothing) {
  store_ = open();
  seal_documents(1, 2);
  // Only the manifest file is raised to the maximum. The next generation, UINT64_MAX + 1, cannot
  // be represented, so the call must fail before it writes a manifest.
  Manifest top = manifest();
  top.generation = UINT64_MAX;
  ASSERT_TRUE(write_manifest_file(os_file_system(), path_, top, SyncMode::None, SyncMode::None).ok());
  const SegmentMeta copy = rewrite_copy(0, 1);
  auto published = publish_maintenance_result(*store_, top.segments[0].id, copy);
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().message(), "store snapshot generation overflow");
  EXPECT_EQ(manifest(), top);
}

TEST_F(PublicationTest, SupersededFileRemovedByHandFailsAfterPublishing) {
  store_ = open();
  seal_documents(1, 2);
  const Manifest before = manifest();
  const SegmentMeta copy = rewrite_copy(0, 1);
  // The copy is made before its source file is deleted. The publication then fails only when it
  // tries to remove the old file, after the new manifest is in place, so an error does not mean
  // that nothing was published.
  std::filesystem::remove(path_ + "/" + format_segment_file_name(before.segments[0].id));
  auto published = publish_maintenance_result(*store_, before.segments[0].id, copy);
  ASSERT_FALSE(published.ok());
  // rfind from position 0 is a prefix test; the text after the path is left open.
  EXPECT_EQ(published.error().message().rfind("segment I/O " + path_ + "/" + format_segment_file_name(before.segments[0].id), 0), 0u)
      << published.error().message();
  EXPECT_EQ(manifest().segments[0].id, copy.id);
}

// Each fault hits one step of a one-for-one publication; the store either
// stays as it was or moves to the new state, and a reopen always finds a
// consistent directory.
TEST_F(PublicationTest, CrashPointTable) {
  durability_mode_ = 1;
  commit_tier_ = 2;
  struct Case {
    const char* name;
    // `count` is passed by reference so a case can fail only the first matching operation, or the
    // first two.
    std::function<bool(std::string_view op, std::string_view path, int& count)> fault;
    bool expect_ok;
    bool expect_new_manifest;
    bool expect_reopen_required;
  };
  // The length check must come first: with a path shorter than the suffix the subtraction would
  // wrap around and substr would throw.
  auto is = [](std::string_view path, std::string_view suffix) {
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  // In the two load cases the counter moves only on .qseg opens, since && stops earlier. One
  // failed open is made good by a second try; two failed opens leave the manifest new and the
  // memory old, so the store demands a reopen.
  const std::vector<Case> cases = {
      {"manifest write", [&](auto op, auto path, int&) { return op == "write" && is(path, ".manifest.qe.tmp"); },
       false, false, false},
      {"manifest rename", [&](auto op, auto path, int&) { return op == "rename" && is(path, "/manifest.qe"); }, false,
       false, false},
      {"directory sync after rename", [&](auto op, auto, int& n) { return op == "sync-directory" && n++ == 0; },
       false, true, true},
      {"snapshot load once", [&](auto op, auto path, int& n) { return op == "open" && is(path, ".qseg") && n++ == 0; },
       true, true, false},
      {"snapshot load twice", [&](auto op, auto path, int& n) { return op == "open" && is(path, ".qseg") && n++ < 2; },
       false, true, true},
      {"old file removal", [&](auto op, auto path, int&) { return op == "remove" && is(path, ".qseg"); }, false, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the fixture's own teardown and setup by hand, since one test body covers all cases and
    // each must start without the segments of the last.
    TearDown();
    SetUp();
    auto fs = std::make_shared<FaultFileSystem>();
    store_ = open(fs);
    ASSERT_TRUE(store_);
    seal_documents(1, 3);
    seal_documents(4, 2);
    const Manifest before = manifest();
    // Written before the fault is installed, so that the counters see only what the publication
    // itself does.
    const SegmentMeta copy = rewrite_copy(0, 1);
    int count = 0;
    fs->fault = [&](std::string_view op, std::string_view path) { return c.fault(op, path, count); };
    auto published = publish_maintenance_result(*store_, before.segments[0].id, copy);
    // The hook refers to `count`, which lives for one turn of the loop, so it is cleared before
    // that goes away.
    fs->fault = nullptr;
    EXPECT_EQ(published.ok(), c.expect_ok) << (published.ok() ? "" : published.error().message());
    EXPECT_EQ(manifest().segments[0].id, c.expect_new_manifest ? copy.id : before.segments[0].id);
    EXPECT_EQ(check_store_not_reopen_required(*store_).ok(), !c.expect_reopen_required);
    if (c.expect_new_manifest) {
      // The new generation is recorded even when memory could not follow.
      EXPECT_EQ(store_->active_slot().value().generation, manifest().generation);
    }
    if (c.expect_reopen_required) {
      // The second segment is still listed and the copy is good, so only the pending reopen can be
      // the reason for this refusal.
      const SegmentMeta other = rewrite_copy(1, 2);
      EXPECT_FALSE(publish_maintenance_result(*store_, before.segments[1].id, other).ok());
    }
    expect_consistent_after_reopen(5);
  }
}

}  // namespace
}  // namespace qe
