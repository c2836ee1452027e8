#include "store/memory_stats.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "manifest/manifest_file.h"
#include "segment/rewriter_fixture.h"
#include "store/store_snapshot.h"
#include "sys/io_error.h"

namespace qe {
namespace {

using rewriter_testing::RichSegment;
using rewriter_testing::rich_schema;
using ScratchDir = rewriter_testing::StoreDir;

uint64_t page() { return static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)); }

// An active segment of three rows of dimension 2, one deleted, each column
// reserved for exactly its rows (the ids with their index).
std::shared_ptr<ActiveSegment> active_rows(const std::shared_ptr<MemoryAccountant>& a) {
  auto s = new_empty_active_segment();
  s->use_accountant(a);
  s->dims = 2;
  s->set_dims(2);
  EXPECT_TRUE(s->ids.reserve(3).ok());
  EXPECT_TRUE(s->revisions.reserve(3).ok());
  EXPECT_TRUE(s->vectors.reserve(3).ok());
  EXPECT_TRUE(s->deleted_rows.reserve(3).ok());
  for (uint8_t r = 1; r <= 3; ++r) {
    EXPECT_TRUE(s->ids.append(DocId{r}).ok());
    EXPECT_TRUE(s->revisions.push(1).ok());
    const float v[2] = {float(r), float(r)};
    EXPECT_TRUE(s->vectors.append_row(v).ok());
    EXPECT_TRUE(s->deleted_rows.append_row().ok());
  }
  EXPECT_TRUE(s->deleted_rows.mark(1).ok());
  return s;
}

// A snapshot that maps two segment files written in `dir`.
std::shared_ptr<StoreSnapshot> mapped_snapshot(const ScratchDir& dir, const std::shared_ptr<MemoryAccountant>& a,
                                               uint64_t* file_bytes) {
  Manifest manifest;
  manifest.generation = 1;
  manifest.schema = rich_schema();
  *file_bytes = 0;
  for (uint8_t seed : {uint8_t{21}, uint8_t{22}}) {
    auto segment = RichSegment(seed, QuantizationScheme::Bit4, 4, 8).write(dir.path());
    EXPECT_NE(segment, nullptr);
    manifest.segments.push_back(segment->meta);
    *file_bytes += segment->meta.file_size;
  }
  EXPECT_TRUE(write_manifest_file(os_file_system(), dir.path(), manifest, SyncMode::None, SyncMode::None).ok());
  auto snapshot = load_committed_snapshot(dir.path(), a, os_file_system(), false);
  EXPECT_TRUE(snapshot.ok()) << (snapshot.ok() ? "" : snapshot.error().message());
  return snapshot.ok() ? snapshot.value() : nullptr;
}

TEST(MemoryStats, FiguresAddUpAgainstTheAccountant) {
  ScratchDir dir;
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  uint64_t file_bytes = 0;
  StoreSnapshotRef published = mapped_snapshot(dir, accountant, &file_bytes);
  ASSERT_NE(published, nullptr);
  auto active = active_rows(accountant);
  // Charges the active segment does not hold itself, and other components.
  auto loose = adopt_memory_reservation(accountant, 1000, MemoryComponent::ActiveSegment);
  auto wal = adopt_memory_reservation(accountant, 300, MemoryComponent::Wal);
  auto cache = adopt_memory_reservation(accountant, 70, MemoryComponent::Cache);
  auto temporary = adopt_memory_reservation(accountant, 9, MemoryComponent::Temporary);
  ASSERT_TRUE(loose.ok() && wal.ok() && cache.ok() && temporary.ok());
  // Touch every byte of every mapping so that all of it is resident.
  uint64_t checksum = 0;
  for (const auto& segment : published->segments->segments)
    for (uint8_t b : segment->bytes()) checksum += b;
  EXPECT_NE(checksum, 0u);
  StoreSnapshotRef pinned_view = published;  // one holder besides the store

  auto report = build_resident_memory_report({2, active.get(), 17, accountant.get(), &published});
  ASSERT_TRUE(report.ok()) << report.error().message();
  const MemoryReport& r = report.value();
  const MemoryCounters c = accountant->read_counters().value();
  auto comp = [&](MemoryComponent m) { return c.component_bytes[static_cast<size_t>(m)]; };

  EXPECT_EQ(r.total_charged, c.total_bytes);
  EXPECT_EQ(r.snapshot_component + r.active_owned_bytes + r.active_remainder + r.wal_component + r.cache_component +
                r.temporary_component + r.query_pool_component + r.native_graph_registry_component,
            r.total_charged);
  // ids 16 × 3 and their 8-slot index 4 × 8, revisions 8 × 3, vectors
  // 4 × 6, deleted flags 1 × 3.
  EXPECT_EQ(r.active_owned_bytes, 48u + 32u + 24u + 24u + 3u);
  EXPECT_EQ(r.active_remainder, 1000u);
  EXPECT_EQ(r.active_owned_bytes + r.active_remainder, comp(MemoryComponent::ActiveSegment));
  EXPECT_EQ(r.active_rows, 3u);
  EXPECT_EQ(r.active_deleted_rows, 1u);
  EXPECT_EQ(r.deleted_row_list_bytes, 3u);
  EXPECT_EQ(r.wal_component, 300u);
  EXPECT_EQ(r.cache_component, 70u);
  EXPECT_EQ(r.temporary_component, 9u);
  EXPECT_EQ(r.snapshot_component, comp(MemoryComponent::Snapshot));
  EXPECT_GT(r.snapshot_component, 0u);
  EXPECT_EQ(r.mapped_bytes_counter, file_bytes);
  EXPECT_EQ(r.segment_mapped_bytes, file_bytes);
  EXPECT_EQ(r.resident_mapped_bytes, file_bytes);
  EXPECT_EQ(r.writer_resources, 2u);
  EXPECT_EQ(r.store_counter, 17u);
  EXPECT_EQ(r.snapshot_sharers, 1u);
  EXPECT_GT(r.physical_footprint, 0u);

  pinned_view.reset();
  auto read_only = build_resident_memory_report({0, active.get(), 0, accountant.get(), &published});
  ASSERT_TRUE(read_only.ok());
  EXPECT_EQ(read_only.value().writer_resources, 0u);
  EXPECT_EQ(read_only.value().snapshot_sharers, 0u);
}

// The lexical contribution a query filled is held by the segment's version
// and charged to "active segment": with nothing else charged there, what the
// segment owns is the whole component, before and after the fill.
TEST(MemoryStats, AFilledLexicalContributionIsOwnedByTheActiveSegment) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto active = active_rows(accountant);
  auto component = [&] {
    return accountant->read_counters().value().component_bytes[static_cast<size_t>(MemoryComponent::ActiveSegment)];
  };
  const uint64_t columns = measure_active_segment(*active).owned_bytes;
  EXPECT_EQ(columns, component());
  using Made = Result<std::shared_ptr<const ActiveLexicalContribution>, LexicalSourceError>;
  auto filled = active->fill_lexical_contribution([&]() -> Made {
    auto contribution = std::make_shared<ActiveLexicalContribution>();
    auto reservation = adopt_memory_reservation(accountant, 500, MemoryComponent::ActiveSegment);
    if (!reservation.ok()) return Err(LexicalSourceError::store_failure(reservation.error()));
    contribution->reservation = std::move(reservation).value();
    return std::shared_ptr<const ActiveLexicalContribution>(std::move(contribution));
  });
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(measure_active_segment(*active).owned_bytes, columns + 500);
  EXPECT_EQ(measure_active_segment(*active).owned_bytes, component());
}

TEST(MemoryStats, EmptySnapshotAndClosedParts) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto snapshot = new_empty_store_snapshot(accountant);
  ASSERT_TRUE(snapshot.ok());
  StoreSnapshotRef published = snapshot.value();
  auto active = new_empty_active_segment();

  auto report = build_resident_memory_report({2, active.get(), 0, accountant.get(), &published});
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report.value().segment_mapped_bytes, 0u);
  EXPECT_EQ(report.value().resident_mapped_bytes, 0u);
  EXPECT_EQ(report.value().active_rows, 0u);
  EXPECT_EQ(report.value().deleted_row_list_bytes, 0u);

  auto no_active = build_resident_memory_report({2, nullptr, 0, accountant.get(), &published});
  ASSERT_FALSE(no_active.ok());
  EXPECT_EQ(no_active.error().message(), "store is closed");
  StoreSnapshotRef gone;
  auto no_snapshot = build_resident_memory_report({2, active.get(), 0, accountant.get(), &gone});
  ASSERT_FALSE(no_snapshot.ok());
  EXPECT_EQ(no_snapshot.error().variant(), StoreError::Variant::Closed);
}

TEST(MemoryStats, ConservationFailuresRefuseToReport) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  StoreSnapshotRef published = new_empty_store_snapshot(accountant).value();
  auto empty = new_empty_active_segment();

  // An active segment whose columns were charged elsewhere holds more than
  // the "active segment" component.
  auto elsewhere = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto misfiled = active_rows(elsewhere);
  ASSERT_TRUE(accountant->charge(70, MemoryComponent::Cache).ok());
  auto over = build_resident_memory_report({2, misfiled.get(), 0, accountant.get(), &published});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "store statistics active segment accounting: current active segment capacity exceeds the accounting "
            "component");

  // A release larger than one component's charge floors that counter at 0
  // while the total goes down by the whole amount.
  accountant->release(accountant->read_counters().value().component_bytes[static_cast<size_t>(MemoryComponent::Cache)] +
                          1,
                      MemoryComponent::Cache);
  auto drifted = build_resident_memory_report({2, empty.get(), 0, accountant.get(), &published});
  ASSERT_FALSE(drifted.ok());
  EXPECT_EQ(drifted.error().message(),
            "store statistics resident accounting conservation: resident-owned total disagrees with component "
            "counters");
}

// An anonymous private mapping of `pages` pages without huge pages, so that
// exactly the pages written become resident.
struct AnonymousPages {
  uint8_t* base = nullptr;
  uint64_t length = 0;
  explicit AnonymousPages(uint64_t pages) : length(pages * page()) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    base = static_cast<uint8_t*>(p);
    ::madvise(base, length, MADV_NOHUGEPAGE);
  }
  ~AnonymousPages() { ::munmap(base, length); }
  void touch(uint64_t page_index) { base[page_index * page()] = 1; }
};

TEST(MemoryStats, ResidencyCountsOnlyTheMappedBytesOfResidentPages) {
  const uint64_t p = page();
  ASSERT_GE(p, 1u);
  EXPECT_EQ(count_resident_mapped_bytes(nullptr, 0).value(), 0u);

  // One byte of a resident file page counts 1, not a page.
  ScratchDir dir;
  const std::string path = dir.path() + "/one";
  { std::ofstream(path, std::ios::binary) << 'x'; }
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* one = ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(one, MAP_FAILED);
  EXPECT_EQ(*static_cast<volatile const char*>(one), 'x');
  EXPECT_EQ(count_resident_mapped_bytes(one, 1).value(), 1u);
  ::munmap(one, 1);
  ::close(fd);

  // A range starting inside a page counts from its start; an untouched page
  // adds nothing.
  AnonymousPages two(2);
  two.touch(0);
  EXPECT_EQ(count_resident_mapped_bytes(two.base + 100, 2 * p - 100).value(), p - 100);
  EXPECT_EQ(count_resident_mapped_bytes(two.base + 100, 50).value(), 50u);
  EXPECT_EQ(count_resident_mapped_bytes(two.base + p, p).value(), 0u);

  // More than 1,024 pages take several mincore calls; each resident page
  // counts once.
  const uint64_t pages = 2 * 1024 + 500;
  AnonymousPages many(pages);
  uint64_t touched = 0;
  for (uint64_t i = 0; i < pages; i += 3, ++touched) many.touch(i);
  EXPECT_EQ(count_resident_mapped_bytes(many.base, many.length).value(), touched * p);
  // The last page cut short by the range end counts only its covered part.
  // Page 1025 is untouched, page 1026 touched.
  EXPECT_EQ(count_resident_mapped_bytes(many.base + 1025 * p, p + 10).value(), 10u);
}

TEST(MemoryStats, ResidencyQueryFailureNamesMincore) {
  // A range that is no longer mapped makes the residency query fail.
  void* gone = ::mmap(nullptr, page(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  ASSERT_EQ(::munmap(gone, page()), 0);
  auto r = count_resident_mapped_bytes(gone, page());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "store statistics mapped resident bytes: mincore failed: " +
                                     IoError::from_errno(ENOMEM).message());
}

TEST(MemoryStats, SegmentMappingSums) {
  AnonymousPages a(3);
  a.touch(0);
  a.touch(2);
  const std::vector<ByteView> mappings{ByteView(a.base, 3 * page()), ByteView(a.base + 2 * page(), 7), ByteView()};
  auto figures = measure_segment_mappings(mappings);
  ASSERT_TRUE(figures.ok());
  EXPECT_EQ(figures.value().segment_mapped_bytes, 3 * page() + 7);
  EXPECT_EQ(figures.value().resident_mapped_bytes, 2 * page() + 7);
}

}  // namespace
}  // namespace qe
