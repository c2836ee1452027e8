/*
 * Checks the vector-space summary derived from an alias and its epoch entries, the cell that
 * shares an epoch identity between threads, and the opening of stores whose manifests were written
 * by hand. The open tests put a real segment file into a scratch directory, write a manifest that
 * lists it, and at times an id with no file behind it, and then open the store. They read either
 * the published snapshot or the error, so segment files and manifest have to be on disk before
 * open_store runs.
 */
#include "store/store_snapshot.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "manifest/manifest_file.h"
#include "segment/rewriter_fixture.h"
#include "store/store.h"
#include "store_error_status.h"

namespace qe {
namespace {

using rewriter_testing::RichSegment;
using rewriter_testing::StoreDir;

EpochRegistryEntry entry(EpochIdentity id, uint32_t dims1, uint16_t norm1, uint32_t dims2, uint16_t norm2) {
  EpochRegistryEntry e;
  e.identity = id;
  e.declaration.first.dimensions = dims1;
  e.declaration.first.normalization = norm1;
  e.declaration.second.dimensions = dims2;
  e.declaration.second.normalization = norm2;
  return e;
}

// The kind 2 case with dimensions 8 and 16 gives 8 a word of its own and packs the next one: 16 in
// the low bits and the two normalization codes, both 1, at bits 32 and 48.
TEST(VectorSpaceSummary, KindsFromTheAliasEntry) {
  const EpochIdentity alias{0x11, 0x22};
  EXPECT_EQ(summarize_vector_space(std::nullopt, {}), VectorSpaceSummary{});
  // The entry shares 0x11 with the alias but has 0x23 where the alias has 0x22, so it does not
  // count as the alias's entry and the result is kind 1.
  EXPECT_EQ(summarize_vector_space(alias, {entry({0x11, 0x23}, 4, 1, 4, 1)}),
            (VectorSpaceSummary{1, 0, 0x11, 0x22, 0x22}));
  EXPECT_EQ(summarize_vector_space(alias, {entry(alias, 8, 1, 8, 1)}), (VectorSpaceSummary{3, 1, 8, 0x11, 0x22}));
  EXPECT_EQ(summarize_vector_space(alias, {entry(alias, 8, 0, 8, 0)}).word_a, 0u);
  // Different dimensions, or normalization codes of different parity.
  EXPECT_EQ(summarize_vector_space(alias, {entry(alias, 8, 1, 16, 1)}),
            (VectorSpaceSummary{2, 8, 16 | (uint64_t{1} << 32) | (uint64_t{1} << 48), 0x11, 0x22}));
  // The dimensions agree here, so the differing codes 1 and 0 are enough for kind 2; the next line
  // swaps them to show that the order does not matter.
  EXPECT_EQ(summarize_vector_space(alias, {entry(alias, 8, 1, 8, 0)}).kind, 2u);
  EXPECT_EQ(summarize_vector_space(alias, {entry(alias, 8, 0, 8, 1)}).kind, 2u);
}

// Both halves of each stored pair are equal, so a read with unequal halves can only mix two
// different stores.
TEST(StampedEpochIdentity, ReadersNeverSeeAMixedPair) {
  StampedEpochIdentity stamped(EpochIdentity{1, 1});
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> mixed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto id = stamped.read();
      // An empty read is not counted, because the last store clears the identity while the reader
      // may still be running.
      if (id && id->embedding != id->tokenizer) ++mixed;
    }
  });
  for (uint64_t i = 2; i < 20000; ++i) stamped.store(EpochIdentity{i, i});
  stamped.store(std::nullopt);
  stop = true;
  // The join comes before the check, so that no increment of mixed is still outstanding.
  reader.join();
  EXPECT_EQ(mixed.load(), 0u);
  EXPECT_EQ(stamped.read(), std::nullopt);
}

class StoreSegmentsTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<Store>, StoreError> open(AccessMode mode) {
    OpenOptions o;
    o.access_mode = mode;
    return open_store(dir_.path(), o, shared_os_file_system(), create_system_clock());
  }
  // Generation 4 is the value the snapshot test expects back. A failed assertion in here ends only
  // this helper, not the test that called it.
  void write_manifest(std::vector<SegmentMeta> segments) {
    Manifest m;
    m.generation = 4;
    m.schema = rewriter_testing::rich_schema();
    m.segments = std::move(segments);
    ASSERT_TRUE(write_manifest_file(os_file_system(), dir_.path(), m, SyncMode::None, SyncMode::None).ok());
  }
  StoreDir dir_;
};

TEST_F(StoreSegmentsTest, TheFirstSnapshotMapsTheManifestsSegments) {
  RichSegment layout(3, QuantizationScheme::Bit4, 5, 4);
  auto written = layout.write(dir_.path());
  ASSERT_NE(written, nullptr);
  write_manifest({written->meta});
  // The store of the first pass is destroyed at the end of the loop body, so the ReadWrite open
  // does not meet a ReadOnly store of this test.
  for (AccessMode mode : {AccessMode::ReadOnly, AccessMode::ReadWrite}) {
    auto store = open(mode);
    ASSERT_TRUE(store.ok()) << store.error().message();
    auto snapshot = store.value()->published_snapshot();
    ASSERT_TRUE(snapshot.ok());
    EXPECT_EQ(snapshot.value()->segment_count, 1u);
    ASSERT_EQ(snapshot.value()->segments->segments.size(), 1u);
    EXPECT_EQ(snapshot.value()->segments->segments[0]->meta.id, written->meta.id);
    EXPECT_EQ(snapshot.value()->generation, 4u);
    EXPECT_EQ(store.value()->generation_at_open, 4u);
    EXPECT_EQ(store.value()->schema, rewriter_testing::rich_schema());
    EXPECT_GT(store.value()->accountant->read_counters().value().mapped_bytes, 0u);
  }
}

TEST_F(StoreSegmentsTest, AMissingSegmentFailsTheOpenAndReleasesTheLocks) {
  RichSegment layout(4, QuantizationScheme::Bit4, 3, 4);
  auto written = layout.write(dir_.path());
  ASSERT_NE(written, nullptr);
  SegmentMeta missing = written->meta;
  missing.id = rewriter_testing::rewrite_test_id(99);
  write_manifest({written->meta, missing});
  auto store = open(AccessMode::ReadWrite);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().variant(), StoreError::Variant::Segment);
  EXPECT_EQ(map_store_error_to_status(store.error()).status(), QE_ERR_CORRUPT);
  // The failed open leaves neither a writer nor a reader registered, so a later open of the
  // directory is not blocked by it.
  EXPECT_EQ(store_lock_holder_count(dir_.path(), StoreLockKind::Writer), 0u);
  EXPECT_EQ(store_lock_holder_count(dir_.path(), StoreLockKind::Readers), 0u);
}

TEST_F(StoreSegmentsTest, EveryListedSegmentIsCheckedEvenOfAnotherEpoch) {
  const DeclaredEpoch a = make_fixed_epoch_identity("model.a", 4, 0);
  const DeclaredEpoch b = make_fixed_epoch_identity("model.b", 4, 0);
  const EpochIdentity id_a = epoch_identity_of_declaration(a);
  RichSegment layout(5, QuantizationScheme::Bit4, 3, 4);
  auto written = layout.write(dir_.path());
  ASSERT_NE(written, nullptr);
  SegmentMeta listed = written->meta;
  // Only the manifest's copy of the metadata gets the epoch id; the segment file was written
  // earlier and stays as it is.
  listed.epoch_id = id_a.embedding;
  SegmentMeta other = written->meta;
  other.id = rewriter_testing::rewrite_test_id(77);  // never written
  other.epoch_id = epoch_identity_of_declaration(b).embedding;

  Manifest m;
  m.schema = rewriter_testing::rich_schema();
  m.published_alias = id_a;
  m.epochs = {into_epoch_registry_entry(a), into_epoch_registry_entry(b)};
  m.segments = {listed};
  ASSERT_TRUE(write_manifest_file(os_file_system(), dir_.path(), m, SyncMode::None, SyncMode::None).ok());
  auto fine = open_store(dir_.path(), make_inspection_open_options(), shared_os_file_system(), create_system_clock());
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  EXPECT_EQ(fine.value()->published_snapshot().value()->vector_space.kind, 3u);
  // Overwriting the result destroys the store it held before the manifest beneath it is replaced.
  fine = Err(StoreError::closed());

  // The published alias is still model.a, so the segment without a file belongs to an epoch the
  // alias does not select, and the open must fail all the same.
  m.segments = {listed, other};
  ASSERT_TRUE(write_manifest_file(os_file_system(), dir_.path(), m, SyncMode::None, SyncMode::None).ok());
  auto refused = open_store(dir_.path(), make_inspection_open_options(), shared_os_file_system(), create_system_clock());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), StoreError::Variant::Segment);
}

}  // namespace
}  // namespace qe
