/*
 * These tests push scored rows into a memory-accounted table, sort it and look rows up again, and
 * separately read rescore vectors from a segment. Each segment is written to a scratch directory
 * and reopened, so versions and vectors come from a stored file. Pushes and lookups share a
 * context that points at the table. Lookups search just the first sorted_prefix entries, so a
 * caller must push, sort, and then set sorted_prefix, in that order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "../segment/sealed_segment_fixture.h"
#include "scan/rescore_source.h"
#include "scan/vector_result_table.h"

namespace qe {
namespace {

using testing::F32SegmentSource;
using testing::ScratchDir;

std::shared_ptr<SealedSegment> open_source(const ScratchDir& dir, const F32SegmentSource& source) {
  auto meta = write_segment_file(os_file_system(), dir.path(), source.parts(), source.versions(), SyncMode::None,
                                 SyncMode::None);
  EXPECT_TRUE(meta.ok()) << meta.error().message();
  auto segment = open_segment_file(os_file_system(), dir.file(format_segment_file_name(source.id)), source.id);
  EXPECT_TRUE(segment.ok());
  return std::move(segment).value();
}

// Reads the bytes now charged to Temporary, the component both tables here are created under, so
// table growth and release show up in this figure.
uint64_t temporary_bytes(const MemoryAccountant& accountant) {
  return accountant.read_counters().value().component_bytes[static_cast<size_t>(MemoryComponent::Temporary)];
}

TEST(VectorResultTable, PushGrowsTheTableAndLookupFindsVersionedRows) {
  ScratchDir dir;
  F32SegmentSource source(3, 40, 4);
  auto segment = open_source(dir, source);
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto table = AccountedVec<VectorResultEntry>::create(accountant, 0, MemoryComponent::Temporary).value();
  VectorResultTableContext context;
  context.scope = ResultScope{1, 2};
  context.segment = source.id;
  context.versions = segment.get();
  context.table = &table;
  context.accountant = accountant;
  // Counts down from 39 to 0, so the entries start in reverse row order and the later lookups
  // depend on the sort.
  for (uint64_t row = 40; row-- > 0;) ASSERT_TRUE(push_vector_result_row(context, row, double(row) / 2).ok());
  EXPECT_EQ(table.size(), 40u);
  EXPECT_EQ(table.capacity(), 64u);  // 16, 32, 64
  EXPECT_EQ(temporary_bytes(*accountant), 64 * sizeof(VectorResultEntry));
  EXPECT_EQ(table[0].row, 39u);
  ASSERT_TRUE(table[0].version.has_value());
  EXPECT_EQ(table[0].version->doc_id, source.doc_ids[39]);
  // Row 39 carries revision 40, which shows that the version was read from the segment at push
  // time.
  EXPECT_EQ(table[0].version->revision, 40u);

  // Nothing is found before the prefix is sorted.
  EXPECT_EQ(lookup_row_in_version_table(context, 7).value(), std::nullopt);
  // The order must come from vector_result_entry_less, the order the lookup expects within the
  // prefix.
  std::sort(table.begin(), table.end(), vector_result_entry_less);
  context.sorted_prefix = table.size();
  for (uint64_t row : {0u, 7u, 39u}) EXPECT_EQ(lookup_row_in_version_table(context, row).value(), double(row) / 2);
  // Another scope or segment has no entries.
  VectorResultTableContext other = context;
  other.scope = ResultScope{1, 3};
  EXPECT_EQ(lookup_row_in_version_table(other, 7).value(), std::nullopt);
  // The scope is restored first, so the miss below comes from the absent segment and versions
  // alone.
  other.scope = context.scope;
  other.segment = std::nullopt;
  other.versions = nullptr;
  EXPECT_EQ(lookup_row_in_version_table(other, 7).value(), std::nullopt);
  // Rows past 2^32 and a prefix longer than the table are refused; a row
  // outside the segment's versions is the segment's error.
  EXPECT_EQ(lookup_row_in_version_table(context, uint64_t{1} << 32).error().message(),
            "scan candidate-window arithmetic overflowed");
  other = context;
  // The table holds 40 entries, so a prefix of 41 would reach past its end.
  other.sorted_prefix = 41;
  EXPECT_EQ(lookup_row_in_version_table(other, 1).error().message(), "scan candidate-window arithmetic overflowed");
  EXPECT_EQ(lookup_row_in_version_table(context, 40).error().kind(), QueryError::Kind::Store);
  // Assigning an empty table destroys the old storage, which must hand its whole charge back to
  // the accountant.
  table = AccountedVec<VectorResultEntry>();
  EXPECT_EQ(temporary_bytes(*accountant), 0u);
}

TEST(VectorResultTable, GrowthIsRefusedByTheBudget) {
  // Room for 20 entries lets the first growth to 16 through but not the next one to 32, so the
  // 17th push fails although 17 entries alone would fit.
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, 20 * sizeof(VectorResultEntry));
  auto table = AccountedVec<VectorResultEntry>::create(accountant, 0, MemoryComponent::Temporary).value();
  VectorResultTableContext context;
  context.table = &table;
  context.accountant = accountant;
  for (uint64_t row = 0; row < 16; ++row) ASSERT_TRUE(push_vector_result_row(context, row, 1.0).ok());
  auto refused = push_vector_result_row(context, 16, 1.0);
  ASSERT_FALSE(refused.ok());
  ASSERT_EQ(refused.error().kind(), QueryError::Kind::Store);
  EXPECT_EQ(refused.error().as<QueryError::Store>()->error.variant(), StoreError::Variant::BudgetExceeded);
  EXPECT_EQ(table.size(), 16u);  // the table is left as it was
  // The context has no versions here, so the entries are stored without one.
  EXPECT_FALSE(table[0].version.has_value());
}

TEST(RescoreSource, SealedSegmentGathersRowsOrNamesTheSegment) {
  ScratchDir dir;
  F32SegmentSource source(5, 10, 3);
  auto segment = open_source(dir, source);
  SealedSegmentRescoreSource rescore(*segment);
  const std::vector<uint32_t> rows = {0, 9, 4};
  EXPECT_TRUE(rescore.read_rescore_vectors_for_rows(rows).ok());
  // Row 2 exists but row 10 is just past the 10 rows, so one bad row fails the whole request.
  const std::vector<uint32_t> outside = {2, 10};
  auto failed = rescore.read_rescore_vectors_for_rows(outside);
  ASSERT_FALSE(failed.ok());
  // Finding the prefix at position 0 means the message starts with it; the cause after the colon
  // is left open.
  EXPECT_EQ(failed.error().rfind("exact scores unavailable for segment " + source.id.hex() + ": ", 0), 0u)
      << failed.error();
}

}  // namespace
}  // namespace qe
