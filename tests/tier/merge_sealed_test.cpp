/*
 * Checks how small sealed segments are chosen and folded together. The selection tests hand
 * select_merge_group invented manifest entries backed by real files, and read the chosen group
 * back as seeds. The store tests run merge_sealed_segments on sealed documents and follow the
 * result through the manifest, the returned generation and the directory listing. They also cover
 * a merge that is cancelled, one whose inputs a frozen view still holds, and one that fails
 * between writing its output and committing it.
 */
#include "tier/merge_sealed.h"

#include <gtest/gtest.h>

#include "graph/refinement_support.h"
#include "store/frozen_view.h"
#include "support/fault_file_system.h"
#include "tier/tier_test_support.h"

namespace qe {
namespace {

using tier_testing::StoreFixture;

constexpr uint64_t kMiB = 1024 * 1024;

// Real small segment files, listed under made-up sizes and keys: the
// selection reads sizes and keys from the manifest entries only.
class MergeSelectionTest : public ::testing::Test {
 protected:
  // The defaults give entries one shared key, dims 4 and epoch 1, so a case overrides only what it
  // is about. The file behind an entry is written with the same arguments whatever size or dims
  // the entry claims.
  SegmentMeta entry(uint8_t seed, uint64_t size, uint32_t dims = 4, std::optional<uint64_t> epoch = 1) {
    const SegmentId id = graph_testing::make_segment_id(seed);
    // Cases in the table reuse seeds, so a file is written only the first time its seed appears.
    if (!std::filesystem::exists(dir_.file(format_segment_file_name(id)))) {
      EXPECT_TRUE(graph_testing::write_bit4_segment(dir_.path(), id, vectors_, 4) != nullptr);
    }
    SegmentMeta m;
    m.id = id;
    m.scheme = QuantizationScheme::Bit4;
    m.dims = dims;
    m.file_size = size;
    m.epoch_id = epoch;
    return m;
  }
  std::vector<uint8_t> group_seeds(const std::vector<SegmentMeta>& entries) {
    auto group = select_merge_group(os_file_system(), dir_.path(), entries);
    EXPECT_TRUE(group.ok()) << (group.ok() ? "" : group.error().message());
    std::vector<uint8_t> seeds;
    // Maps each member back to its seed through the first id byte: 34 / 17 = 2. The order of the
    // group is kept, so the comparison also checks that ids ascend.
    for (const auto& s : group.value())
      for (const SegmentMeta& e : entries)
        if (e.id == s->meta.id) seeds.push_back(static_cast<uint8_t>(e.id.bytes[0] / 17));
    return seeds;
  }

  graph_testing::ScratchDirectory dir_;
  std::vector<float> vectors_ = graph_testing::clustered_vectors(8, 4, 2, 1);
};

TEST_F(MergeSelectionTest, Table) {
  // make_segment_id(seed) starts with seed * 17, so ids ascend with seeds below 15.
  struct Case {
    const char* name;
    std::vector<SegmentMeta> entries;
    std::vector<uint8_t> expected;  // seeds of the group, ascending id
  };
  std::vector<SegmentMeta> seventeen;
  for (uint8_t s = 0; s < 15; ++s) seventeen.push_back(entry(s, 1000 + s));
  // The total limit is 8,388,608 bytes, or 8 MiB, inclusive. Two entries of 3 MiB make 6, a third
  // would make 9, so it is left out; equal sizes fall back to the id, which picks 1 and 2 although
  // 3 is listed first. In the last case the smallest entry is alone under its key, so the pair 2
  // and 3 is taken.
  const std::vector<Case> cases = {
      {"one small segment", {entry(1, 1000)}, {}},
      {"three of 3 MiB: the two first by size, then id", {entry(3, 3 * kMiB), entry(1, 3 * kMiB), entry(2, 3 * kMiB)},
       {1, 2}},
      {"8,388,608 bytes is a candidate", {entry(1, 8388608 - 1000), entry(2, 1000)}, {1, 2}},
      {"8,388,609 bytes is not", {entry(1, 8388609), entry(2, 1000)}, {}},
      {"different dims never mix", {entry(1, 1000, 4), entry(2, 1000, 8)}, {}},
      {"different epochs never mix", {entry(1, 1000, 4, 1), entry(2, 1000, 4, 2), entry(3, 1000, 4, std::nullopt)}, {}},
      {"the first key with two members wins", {entry(1, 500, 8), entry(2, 1000), entry(3, 2000), entry(4, 3000, 8, 9)},
       {2, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(group_seeds(c.entries), c.expected) << c.name;

  // At most 16 members: 15 real files plus two more seeds.
  seventeen.push_back(entry(15, 2000));
  // The 17 sizes add up to 19,106 bytes, far below the size limit, so only the member limit can
  // cut the group, and the largest entry is the one to go.
  seventeen.push_back(entry(16, 2001));
  auto group = select_merge_group(os_file_system(), dir_.path(), seventeen);
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group->size(), 16u);
  // Compares ids rather than seeds, because 16 * 17 = 272 does not fit into the id byte that
  // group_seeds divides.
  for (const auto& member : *group) EXPECT_NE(member->meta.id, seventeen.back().id);
}

TEST_F(MergeSelectionTest, GraphSegmentsAreLeftOut) {
  const std::vector<std::vector<uint32_t>> lists(8, std::vector<uint32_t>{});
  auto with_graph = refinement_testing::segment_with_graph(dir_, 5, vectors_, 4, lists, std::vector<uint8_t>(8, 0), 8);
  ASSERT_TRUE(with_graph);
  // The entry has the common key and the smallest size, so it would be picked first if its file
  // had no graph. Nothing set in the entry tells of the graph; taking over the id points the
  // selection at the file that has one.
  SegmentMeta graph_entry = entry(5, 100);
  graph_entry.id = with_graph->meta.id;
  const auto seeds = group_seeds({graph_entry, entry(1, 1000), entry(2, 1000)});
  EXPECT_EQ(seeds, (std::vector<uint8_t>{1, 2}));
  // With the graph segment left out a single candidate remains, and one segment is no group.
  EXPECT_TRUE(group_seeds({graph_entry, entry(1, 1000)}).empty());
}

class MergeSealedTest : public StoreFixture {};

TEST_F(MergeSealedTest, FoldsSmallSegmentsAndCommitsEachPass) {
  store_ = open();
  seal_documents(1, 3);
  seal_documents(4, 2);
  seal_documents(6, 4);
  const Manifest before = manifest();
  auto generation = merge_sealed_segments(*store_, create_cancel_state());
  ASSERT_TRUE(generation.ok()) << generation.error().message();
  const Manifest after = manifest();
  EXPECT_EQ(after.generation, generation.value());
  ASSERT_EQ(after.segments.size(), 1u);
  // 3 + 2 + 4 rows, and the ranges 1-3, 4-5 and 6-9 join into 1-9.
  EXPECT_EQ(after.segments[0].row_count, 9u);
  EXPECT_EQ(after.segments[0].clustering_key_range, TimeBounds::bounded(1, 9));
  EXPECT_EQ(after.segments[0].epoch_id, before.segments[0].epoch_id);
  for (const SegmentMeta& m : before.segments) EXPECT_FALSE(exists(format_segment_file_name(m.id)));
  EXPECT_EQ(store_->active_slot().value().generation, generation.value());
  // Nothing left to merge: the generation stays.
  auto again = merge_sealed_segments(*store_, create_cancel_state());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), generation.value());
  reopen();
  EXPECT_EQ(segments().size(), 1u);
}

TEST_F(MergeSealedTest, CancelledTokenChangesNothing) {
  store_ = open();
  seal_documents(1, 2);
  seal_documents(3, 2);
  // The whole directory listing is compared, so an output file left behind by the cancelled merge
  // would show up too.
  const auto before = files();
  auto cancel = create_cancel_state();
  cancel->cancel();
  auto merged = merge_sealed_segments(*store_, cancel);
  ASSERT_FALSE(merged.ok());
  // The wording speaks of a seal although it is a merge that was cancelled.
  EXPECT_EQ(merged.error().message(), "seal was cancelled before commit");
  EXPECT_EQ(files(), before);
}

TEST_F(MergeSealedTest, FrozenViewKeepsInputFiles) {
  store_ = open();
  seal_documents(1, 2);
  seal_documents(3, 2);
  const Manifest before = manifest();
  // Frozen before the merge, so the view holds both inputs; they leave the manifest but must stay
  // on disk.
  auto view = freeze_store_snapshot_view(*store_);
  ASSERT_TRUE(view.ok());
  ASSERT_TRUE(merge_sealed_segments(*store_, create_cancel_state()).ok());
  EXPECT_EQ(manifest().segments.size(), 1u);
  for (const SegmentMeta& m : before.segments) EXPECT_TRUE(exists(format_segment_file_name(m.id)));
  (void)view.value()->close_store();
}

// A pass that wrote its output but failed to commit leaves the output file
// behind: a retry, which derives the same name, is refused until a reopen
// has removed the orphan.
TEST_F(MergeSealedTest, OrphanedOutputIsRefusedUntilReopen) {
  auto fs = std::make_shared<FaultFileSystem>();
  store_ = open(fs);
  seal_documents(1, 2);
  seal_documents(3, 2);
  const Manifest before = manifest();
  // Fails only the rename onto the manifest: by then the output file is complete, while the
  // manifest still lists the inputs.
  fs->fault = [](std::string_view op, std::string_view path) { return op == "rename" && path.ends_with("/manifest.qe"); };
  ASSERT_FALSE(merge_sealed_segments(*store_, create_cancel_state()).ok());
  fs->fault = nullptr;
  std::string orphan;
  // The orphan is the one segment file that the earlier manifest does not name.
  for (const std::string& name : files())
    if (name.ends_with(".qseg") && std::none_of(before.segments.begin(), before.segments.end(), [&](const SegmentMeta& m) {
          return name == format_segment_file_name(m.id);
        }))
      orphan = name;
  ASSERT_FALSE(orphan.empty());

  auto refused = merge_sealed_segments(*store_, create_cancel_state());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), StoreError::Variant::Segment);  // QE_ERR_CORRUPT at the C boundary
  // The 32 characters after the prefix are the id as it appears in the error message.
  const std::string id = orphan.substr(std::string("segment-").size(), 32);
  EXPECT_NE(refused.error().message().find("merge output " + id + " already exists; reopen before retrying"),
            std::string::npos)
      << refused.error().message();
  EXPECT_EQ(manifest().segments, before.segments);

  // The fault was cleared above, so this reopen can remove the orphan, which frees the name for
  // the next merge.
  reopen(fs);
  EXPECT_FALSE(exists(orphan));
  ASSERT_TRUE(merge_sealed_segments(*store_, create_cancel_state()).ok());
  EXPECT_EQ(manifest().segments.size(), 1u);
}

TEST_F(MergeSealedTest, StoreWithoutManifestReturnsItsGeneration) {
  store_ = open(nullptr, /*declare=*/false);  // a declared epoch writes the manifest at open
  auto merged = merge_sealed_segments(*store_, create_cancel_state());
  ASSERT_TRUE(merged.ok());
  // Without a manifest the generation comes from the active slot, and a merge with nothing to do
  // must not create the file.
  EXPECT_EQ(merged.value(), store_->active_slot().value().generation);
  EXPECT_FALSE(exists("manifest.qe"));
}

}  // namespace
}  // namespace qe
