#include "store/snapshot_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "segment/rewriter_fixture.h"

namespace qe {
namespace {

using rewriter_testing::RichSegment;
using ScratchDir = rewriter_testing::StoreDir;
using rewriter_testing::rewrite_test_id;

constexpr uint64_t kEpochE = 0xE0E0;
constexpr uint64_t kEpochOther = 0xE1E1;

uint64_t snapshot_bytes(const MemoryAccountant& a) {
  return a.read_counters().value().component_bytes[static_cast<size_t>(MemoryComponent::Snapshot)];
}
uint64_t mapped_bytes(const MemoryAccountant& a) { return a.read_counters().value().mapped_bytes; }

// Writes a segment and returns its manifest entry.
SegmentMeta write_listed(const ScratchDir& dir, uint8_t seed, std::optional<uint64_t> epoch) {
  RichSegment layout(seed, QuantizationScheme::Bit4, 3, 4);
  auto segment = layout.write(dir.path());
  EXPECT_NE(segment, nullptr);
  SegmentMeta meta = segment->meta;
  meta.epoch_id = epoch;
  meta.clustering_key_range = TimeBounds::bounded(-20, 0);
  return meta;
}

// A meta for a segment file that was never written.
SegmentMeta unwritten(uint8_t seed, std::optional<uint64_t> epoch) {
  SegmentMeta meta;
  meta.id = rewrite_test_id(seed);
  meta.row_count = 3;
  meta.scheme = QuantizationScheme::Bit4;
  meta.dims = 4;
  meta.file_size = 100000;
  meta.epoch_id = epoch;
  return meta;
}

uint64_t reserved_for(const SealedSegment& s) {
  uint64_t words = 0;
  if (const RegionEntry* e = find_region_entry(s.header(), RegionKind::VectorRescore)) {
    words = ((e->length + 65535) / 65536 + 63) / 64;
  }
  return s.regions().size() * kSnapshotRegionEntryBytes + 8 * words;
}

// The alias's epoch selects one of three entries: only its file is opened,
// while the list reserves room for all three.
TEST(SnapshotMapping, EpochFilterMapsOnlyThePublishedEpoch) {
  ScratchDir dir;
  Manifest m;
  m.generation = 12;
  m.absorbed_seq = 99;
  m.published_alias = EpochIdentity{kEpochE, 7};
  m.segments = {write_listed(dir, 1, kEpochE), unwritten(2, kEpochOther), unwritten(3, std::nullopt)};
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);

  auto mapped = map_segment_into_snapshot(os_file_system(), dir.path(), m, accountant);
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  const SnapshotContents& s = mapped.value();
  EXPECT_EQ(s.segment_count, 1u);
  ASSERT_EQ(s.segments->segments.size(), 1u);
  const SealedSegment& segment = *s.segments->segments[0];
  EXPECT_EQ(segment.meta, m.segments[0]);  // the manifest's record, epoch tag included
  EXPECT_EQ(segment.accountant, accountant);
  ASSERT_NE(segment.schema, nullptr);
  EXPECT_EQ(*segment.schema, m.schema);
  EXPECT_GE(s.segments->segments.capacity(), 3u);
  const uint64_t list = 3 * kSnapshotSegmentRecordBytes + reserved_for(segment);
  EXPECT_EQ(s.segments->reservation->bytes(), list);
  EXPECT_EQ(snapshot_bytes(*accountant), list + kSnapshotReaderGateBytes);
  EXPECT_EQ(mapped_bytes(*accountant), segment.bytes().size());
  EXPECT_EQ(s.mapped_bytes->bytes(), segment.meta.file_size);
  EXPECT_EQ(s.generation, 12u);
  EXPECT_EQ(s.absorbed_seq, 99u);
  EXPECT_EQ(s.published_alias, m.published_alias);
  EXPECT_EQ(s.epoch_status, PublishedEpochStatus(EpochStatusAliasNotRegistered{kEpochE}));
  EXPECT_FALSE(s.close_cancel);
}

TEST(SnapshotMapping, EmptyManifestChargesOnlyTheGate) {
  ScratchDir dir;
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto mapped = map_segment_into_snapshot(os_file_system(), dir.path(), Manifest{}, accountant);
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(mapped->segment_count, 0u);
  EXPECT_TRUE(mapped->segments->segments.empty());
  EXPECT_EQ(mapped_bytes(*accountant), 0u);
  EXPECT_EQ(snapshot_bytes(*accountant), kSnapshotReaderGateBytes);
  EXPECT_EQ(mapped->epoch_status, PublishedEpochStatus(EpochStatusNoAlias{}));
}

// Every failure after the first segment was mapped gives all back: the
// accountant returns to its baseline, and the message names what failed.
TEST(SnapshotMapping, FailurePartWayReturnsToBaseline) {
  ScratchDir dir;
  const SegmentMeta good = write_listed(dir, 10, std::nullopt);
  SegmentMeta wrong_rows = write_listed(dir, 11, std::nullopt);
  wrong_rows.row_count = 4;
  const SegmentMeta missing = unwritten(12, std::nullopt);
  const std::string missing_path = dir.path() + "/" + format_segment_file_name(missing.id);

  // A budget that admits the list's capacity and the gate but not the first
  // segment's directory.
  const uint64_t tight = 2 * kSnapshotSegmentRecordBytes + 40;

  const struct {
    SegmentMeta second;
    uint64_t budget;
    std::string expected_prefix;
  } cases[] = {
      {missing, kUnlimitedBudget, "segment I/O " + missing_path + ": "},
      {wrong_rows, kUnlimitedBudget, "segment geometry is invalid: manifest metadata SegmentMeta { id: "},
      {missing, tight, "store snapshot allocation needs "},
  };
  for (const auto& c : cases) {
    auto accountant = MemoryAccountant::create(c.budget, kUnlimitedBudget);
    Manifest m;
    m.segments = {good, c.second};
    auto mapped = map_segment_into_snapshot(os_file_system(), dir.path(), m, accountant);
    ASSERT_FALSE(mapped.ok());
    EXPECT_EQ(mapped.error().message().rfind(c.expected_prefix, 0), 0u) << mapped.error().message();
    const MemoryCounters counters = accountant->read_counters().value();
    EXPECT_EQ(counters.total_bytes, 0u);
    EXPECT_EQ(counters.mapped_bytes, 0u);
    EXPECT_EQ(counters.component_bytes[0], 0u);
  }

  // The row-count mismatch prints both records, the manifest's first.
  Manifest m;
  m.segments = {wrong_rows};
  auto mismatch = map_segment_into_snapshot(os_file_system(), dir.path(), m,
                                            MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget));
  ASSERT_FALSE(mismatch.ok());
  SegmentMeta header = wrong_rows;
  header.row_count = 3;
  header.epoch_id.reset();
  header.clustering_key_range = TimeBounds::unstamped();
  EXPECT_EQ(mismatch.error().message(), "segment geometry is invalid: manifest metadata " +
                                            format_segment_meta_debug(wrong_rows) + ", mapped header metadata " +
                                            format_segment_meta_debug(header));
}

TEST(SnapshotMapping, DamagedStoredTextFailsTheSnapshot) {
  ScratchDir dir;
  const SegmentMeta listed = write_listed(dir, 20, std::nullopt);
  const std::string path = dir.path() + "/" + format_segment_file_name(listed.id);
  Bytes file = os_file_system().read_file(path).value();
  {
    auto opened = RichSegment::open(dir.path(), listed.id);
    const RegionEntry* text = find_region_entry(opened->header(), RegionKind::StoredText);
    ASSERT_NE(text, nullptr);
    file[text->offset + text->length - 1] ^= 0x20;
  }
  ASSERT_TRUE(os_file_system().write_file(path, file).ok());
  Manifest m;
  m.segments = {listed};
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto mapped = map_segment_into_snapshot(os_file_system(), dir.path(), m, accountant);
  ASSERT_FALSE(mapped.ok());
  EXPECT_NE(mapped.error().message().find("StoredText"), std::string::npos) << mapped.error().message();
  EXPECT_EQ(accountant->read_counters().value().total_bytes, 0u);
}

EpochRegistryEntry registry_entry(EpochIdentity id, uint32_t d1, uint16_t n1, uint32_t d2, uint16_t n2) {
  EpochRegistryEntry e;
  e.identity = id;
  e.declaration.first.dimensions = d1;
  e.declaration.first.normalization = n1;
  e.declaration.second.dimensions = d2;
  e.declaration.second.normalization = n2;
  return e;
}

TEST(SnapshotMapping, PublishedEpochStatus) {
  const EpochIdentity alias{kEpochE, 5};
  const EpochRegistryEntry differ = registry_entry(alias, 768, 0, 768, 1);
  const EpochRegistryEntry agree = registry_entry(alias, 768, 1, 768, 1);
  // Same embedding, other tokenizer: not the alias's identity.
  const EpochRegistryEntry other = registry_entry({kEpochE, 6}, 768, 1, 768, 1);

  EXPECT_EQ(published_epoch_status(std::nullopt, {differ}), PublishedEpochStatus(EpochStatusNoAlias{}));
  EXPECT_EQ(published_epoch_status(alias, {other}), PublishedEpochStatus(EpochStatusAliasNotRegistered{kEpochE}));
  EXPECT_EQ(published_epoch_status(alias, {other, differ, agree}),
            PublishedEpochStatus(EpochStatusDescriptorsDiffer{768, 0, 768, 1}));
  EXPECT_EQ(published_epoch_status(alias, {agree, differ}), PublishedEpochStatus(EpochStatusDescriptorsAgree{}));
  EXPECT_EQ(published_epoch_status(alias, {registry_entry(alias, 768, 1, 384, 1)}),
            PublishedEpochStatus(EpochStatusDescriptorsDiffer{768, 1, 384, 1}));

  // Through the mapping, from the manifest's registry.
  ScratchDir dir;
  Manifest m;
  m.published_alias = alias;
  m.epochs = {differ};
  auto mapped = map_segment_into_snapshot(os_file_system(), dir.path(), m,
                                          MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget));
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(mapped->epoch_status, PublishedEpochStatus(EpochStatusDescriptorsDiffer{768, 0, 768, 1}));
}

// A frozen copy shares the mappings: dropping the published snapshot keeps
// the files mapped and the mapped bytes charged; the copy has its own gate.
TEST(SnapshotMapping, FrozenCopyKeepsMappings) {
  ScratchDir dir;
  Manifest m;
  m.generation = 3;
  m.segments = {write_listed(dir, 30, std::nullopt), write_listed(dir, 31, std::nullopt)};
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto published = std::make_optional(map_segment_into_snapshot(os_file_system(), dir.path(), m, accountant).value());
  const uint64_t mapped = mapped_bytes(*accountant);
  const uint64_t charged = snapshot_bytes(*accountant);
  ASSERT_GT(mapped, 0u);

  auto cloned = clone_published_snapshot_for_handle(*published, accountant);
  ASSERT_TRUE(cloned.ok());
  auto copy = std::make_optional(std::move(cloned).value());
  EXPECT_EQ(copy->segments, published->segments);
  EXPECT_NE(copy->reader_gate, published->reader_gate);
  EXPECT_EQ(copy->segment_count, 2u);
  EXPECT_EQ(copy->generation, 3u);
  EXPECT_EQ(snapshot_bytes(*accountant), charged + kSnapshotReaderGateBytes);
  EXPECT_EQ(mapped_bytes(*accountant), mapped);

  published.reset();
  EXPECT_EQ(mapped_bytes(*accountant), mapped);
  EXPECT_EQ(snapshot_bytes(*accountant), charged);  // the original's gate went
  for (const auto& segment : copy->segments->segments) {
    EXPECT_TRUE(read_verified_region(*segment, RegionKind::Columns).ok());
  }
  copy.reset();
  EXPECT_EQ(mapped_bytes(*accountant), 0u);
  EXPECT_EQ(accountant->read_counters().value().total_bytes, 0u);
}

TEST(SnapshotMapping, GrowWithoutReservation) {
  std::optional<MemoryReservation> none;
  EXPECT_TRUE(grow_snapshot_reservation(none, 0).ok());
  auto refused = grow_snapshot_reservation(none, 32);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "store unaccounted vector allocator rejected 32 bytes");
}

}  // namespace
}  // namespace qe
