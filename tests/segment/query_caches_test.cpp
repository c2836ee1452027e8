/*
 * Tests how queries verify region checksums and how they build, share and charge the decoded
 * caches kept on an open segment. Segments are written by the real writer into a scratch
 * directory, and some are damaged on disk before being opened again. Verification progress lives
 * on the segment, as flags or a chunk mask, and is recorded only after a check succeeds. Caches
 * fill on first use and reserve memory from the segment's accountant when it has one, so a test
 * that looks at charges sets the accountant before the first load.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "sealed_segment_fixture.h"
#include "segment/query_caches.h"
#include "segment/columns_region.h"
#include "segment/query_checksums.h"

namespace qe {
namespace {

using testing::F32SegmentSource;
using testing::flip_file_byte;
using testing::ScratchDir;

// Writes the segment without syncs and returns its path, built from the id. A write failure is
// recorded but does not stop the caller.
std::string write_source(const ScratchDir& dir, const F32SegmentSource& source) {
  auto meta = write_segment_file(os_file_system(), dir.path(), source.parts(), source.versions(), SyncMode::None,
                                 SyncMode::None);
  EXPECT_TRUE(meta.ok()) << meta.error().message();
  return dir.file(format_segment_file_name(source.id));
}

// The process decides the mode once, from the environment; each case runs in
// a fresh process that sets the variable first.
TEST(QueryChecksumModeDeathTest, EnvironmentValueDecidesOncePerProcess) {
  // In this style the child process runs the test binary anew instead of continuing a fork, so a
  // mode already decided in the parent cannot carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* value;  // nullptr: unset
    int exit_code;      // 1: on
  } cases[] = {{nullptr, 0}, {"0", 0}, {"00", 1}, {"1", 1}, {"", 1}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("QE_VERIFY_QUERY_CHECKSUMS", c.value, 1);
    } else {
      ::unsetenv("QE_VERIFY_QUERY_CHECKSUMS");
    }
    // The child asks twice with the variable reversed in between. Exit code 3 means the answer
    // changed; otherwise 1 is on and 0 is off. Leaving the variable unset or setting it to exactly
    // "0" gives off, whereas "00" counts as on.
    EXPECT_EXIT(
        {
          const bool first = query_checksums_enabled();
          ::setenv("QE_VERIFY_QUERY_CHECKSUMS", first ? "0" : "1", 1);  // later changes are not seen
          std::_Exit(query_checksums_enabled() == first ? (first ? 1 : 0) : 3);
        },
        ::testing::ExitedWithCode(c.exit_code), "")
        << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QE_VERIFY_QUERY_CHECKSUMS");
}

TEST(QueryChecksums, RescoreRowsVerifyOnlyTheChunksTheyTouch) {
  // Set explicitly, so the outcome does not depend on the environment.
  override_query_checksum_mode_for_tests(true);
  ScratchDir dir;
  const F32SegmentSource source(20, 40, 1024);  // 32 + 40 * 4096 bytes: chunks 0 to 2
  const std::string path = write_source(dir, source);
  uint64_t rescore_offset = 0;
  {
    // The scope closes this segment before the file is edited, and the damaged file is opened anew
    // below.
    auto segment = open_segment_file(os_file_system(), path, source.id).value();
    rescore_offset = find_region_entry(segment->header(), RegionKind::VectorRescore)->offset;
  }
  // Region byte 65636 lies in row 16, whose data starts at 32 + 16 * 4096 = 65568.
  flip_file_byte(path, rescore_offset + 65536 + 100);  // inside chunk 1
  // Opening succeeds despite the damage, which leaves the rescore bytes to be checked at query
  // time.
  auto segment = open_segment_file(os_file_system(), path, source.id).value();
  const uint32_t first_rows[] = {0, 1};
  ASSERT_TRUE(gather_rescore_rows(*segment, first_rows).ok());
  // One bit per chunk. Rows 0 and 1 end at byte 8224, inside chunk 0, so only bit 0 is set.
  EXPECT_EQ(segment->rescore_verified_chunks, (std::vector<uint64_t>{1}));
  ASSERT_TRUE(gather_rescore_rows(*segment, first_rows).ok());

  const uint32_t past_end[] = {40};
  EXPECT_EQ(gather_rescore_rows(*segment, past_end).error().message(),
            "segment geometry is invalid: rescore row 40 is outside 40 rows");
  // Row 20 starts at 32 + 20 * 4096 = 81952, inside chunk 1. Its own bytes are intact, but the
  // checksum covers the whole chunk, so it fails with its neighbour.
  const uint32_t in_chunk_1[] = {20};
  auto damaged = gather_rescore_rows(*segment, in_chunk_1);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().format_error()->check, FormatCheck::BlockChecksum);
  // A failed chunk keeps its bit clear, so a later query checks it again.
  EXPECT_EQ(segment->rescore_verified_chunks, (std::vector<uint64_t>{1}));
  // Getting the view alone does not report the damage; rows are checked when they are gathered.
  ASSERT_TRUE(view_f32_rescore_for_query(*segment).ok());
  // A scan of every row (the exact query's) verifies every chunk first.
  auto scanned = view_all_f32_rescore_for_query(*segment);
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().format_error()->check, FormatCheck::BlockChecksum);
  const uint32_t last[] = {39};
  ASSERT_TRUE(gather_rescore_rows(*segment, last).ok());
  // Row 39 starts at 159776, in chunk 2. The mask 5 is bits 0 and 2, with the damaged chunk 1
  // still clear.
  EXPECT_EQ(segment->rescore_verified_chunks, (std::vector<uint64_t>{5}));
}

TEST(QueryChecksums, DamagedRegionFailsEveryQueryUntilReplaced) {
  override_query_checksum_mode_for_tests(true);
  ScratchDir dir;
  const F32SegmentSource source(21, 4, 2);
  const std::string path = write_source(dir, source);
  uint64_t codes = 0;
  {
    auto segment = open_segment_file(os_file_system(), path, source.id).value();
    ASSERT_TRUE(verify_region_once_for_query(*segment, RegionKind::VectorCodes, segment->vector_codes_verified).ok());
    EXPECT_TRUE(segment->vector_codes_verified.is_set());
    codes = find_region_entry(segment->header(), RegionKind::VectorCodes)->offset;
  }
  flip_file_byte(path, codes + 40);
  auto segment = open_segment_file(os_file_system(), path, source.id).value();
  // The second round shows that a failure is not remembered as done: the flag stays clear and the
  // region is checked and refused again.
  for (int i = 0; i < 2; ++i) {
    auto failed = verify_region_once_for_query(*segment, RegionKind::VectorCodes, segment->vector_codes_verified);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().format_error()->artifact, "segment:" + source.id.hex() + ":VectorCodes");
    EXPECT_FALSE(segment->vector_codes_verified.is_set());
  }
}

// The charge read off the containers equals the one the library's
// statistics give, for every kind of container and a copy sharing them.
TEST(QueryCaches, BitmapChargeMatchesTheLibraryStatistics) {
  // Charges 32 bytes per container, 2 per value in array containers, 65536 per bitset container,
  // and the library's byte count for run containers.
  auto charge_by_statistics = [](const ::Roaring& bitmap) {
    roaring_statistics_t stats{};
    roaring_bitmap_statistics(&bitmap.roaring, &stats);
    return uint64_t{stats.n_containers} * 32 + uint64_t{stats.n_values_array_containers} * 2 +
           uint64_t{stats.n_bitset_containers} * 65536 + stats.n_bytes_run_containers;
  };
  ::Roaring arrays, bitsets, runs, mixed;
  // Odd values move up by 200000 into another container. That makes two array containers with 429
  // values in all, charged 2 * 32 + 429 * 2 = 922.
  for (uint32_t v = 0; v < 3000; v += 7) arrays.add(v + (v % 2) * 200000);
  // Every third value is too dense for an array in the first two containers, which become bitsets.
  // The third holds 2976 values, under the 4096 limit, and stays an array.
  for (uint32_t v = 0; v < 140000; v += 3) bitsets.add(v);
  runs.addRange(0, 100000);
  runs.addRange(300000, 300500);
  runs.runOptimize();
  mixed = arrays | bitsets | runs;
  mixed.runOptimize();
  ::Roaring shared = mixed;
  // With copy-on-write on, the copy made next shares its containers instead of duplicating them,
  // so the charge has to look through shared containers.
  shared.setCopyOnWrite(true);
  ::Roaring copy = shared;
  for (const ::Roaring* bitmap : {&arrays, &bitsets, &runs, &mixed, &copy, &shared}) {
    uint64_t charged = 0;
    ASSERT_TRUE(bitmap_accounted_bytes(*bitmap, &charged));
    EXPECT_EQ(charged, charge_by_statistics(*bitmap));
  }
  // Starts at 1, so a result of 0 must have been written by the call.
  uint64_t empty = 1;
  ASSERT_TRUE(bitmap_accounted_bytes(::Roaring(), &empty));
  EXPECT_EQ(empty, 0u);
}

TEST(QueryCaches, ConcurrentFirstUseBuildsOnceAndKeepsOneReservation) {
  ScratchDir dir;
  const F32SegmentSource source(22, 3000, 2);
  auto segment = open_segment_file(os_file_system(), write_source(dir, source), source.id).value();
  // Set before the threads start, since the reservation is made when the cache is built.
  segment->accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const ColumnsQueryCache>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { seen[t] = load_columns_query_cache(*segment).value(); });
  }
  for (auto& t : threads) t.join();
  // Every thread has to receive the same object, whichever of them built it.
  for (const auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
  EXPECT_EQ(*seen[0], *source.columns);
  // Eight loads leave the charge of one cache. A builder that lost the race and kept its
  // reservation would raise this figure.
  const uint64_t charged = segment->accountant->read_counters().value().component_bytes[0];
  EXPECT_EQ(charged, segment->columns_cache.get()->reservation->bytes());
  uint64_t expected = 0;
  ASSERT_TRUE(columns_accounted_bytes(*seen[0], &expected));
  EXPECT_EQ(charged, expected);
  seen.clear();
  auto alive = load_alive_query_cache(*segment);
  ASSERT_TRUE(alive.ok());
  EXPECT_GT(segment->accountant->read_counters().value().component_bytes[0], charged);
  // Keeps the accountant reachable after the segment is gone. The result in alive is still held at
  // that point, so a charge of 0 shows that reservations belong to the segment and not to whoever
  // holds a returned cache.
  const auto accountant = segment->accountant;
  segment.reset();
  EXPECT_EQ(accountant->read_counters().value().component_bytes[0], 0u);
}

TEST(QueryCaches, BudgetRefusalLeavesTheCellEmpty) {
  ScratchDir dir;
  const F32SegmentSource source(23, 10, 2);
  auto segment = open_segment_file(os_file_system(), write_source(dir, source), source.id).value();
  // 16 bytes is too little for the alive cache, so the reservation is refused. Neither a cached
  // object nor a partial charge may stay behind.
  segment->accountant = MemoryAccountant::create(16, kUnlimitedBudget);
  auto refused = load_alive_query_cache(*segment);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(segment->alive_cache.get(), nullptr);
  EXPECT_EQ(segment->accountant->read_counters().value().component_bytes[0], 0u);
}

TEST(QueryCaches, DocumentIdLookupsFindEveryVersionAndTheLiveOnes) {
  ScratchDir dir;
  const F32SegmentSource source(24, 20, 2);  // id byte 0 = row % 5; rows % 3 == 0 deleted
  auto segment = open_segment_file(os_file_system(), write_source(dir, source), source.id).value();
  DocId id{};
  id[0] = 2;
  // Rows with row % 5 == 2 are 2, 7, 12 and 17. Row 12 is divisible by 3 and therefore deleted, so
  // the live lookup leaves it out.
  EXPECT_EQ(lookup_rows_by_document_ids(*segment, id).value(), (std::vector<uint32_t>{2, 7, 12, 17}));
  EXPECT_EQ(find_live_rows_by_document_ids(*segment, id).value(), (std::vector<uint64_t>{2, 7, 17}));
  // No row has 9 in byte 0, since row % 5 is at most 4.
  id[0] = 9;
  EXPECT_TRUE(lookup_rows_by_document_ids(*segment, id).value().empty());
  EXPECT_EQ(segment->document_version_index_cache.get()->reservation, std::nullopt);  // no accountant

  // A segment without DocumentVersions answers with no rows.
  const F32SegmentSource bare(25, 4, 2);
  ASSERT_TRUE(write_segment_without_text_parts(os_file_system(), dir.path(), bare.parts(), SyncMode::None,
                                               SyncMode::None)
                  .ok());
  auto plain = open_segment_file(os_file_system(), dir.file(format_segment_file_name(bare.id)), bare.id).value();
  // Byte 0 of row 0's id would be 0 as well, so the empty answer comes from the absent region and
  // not from an unknown id.
  id[0] = 0;
  EXPECT_TRUE(lookup_rows_by_document_ids(*plain, id).value().empty());
  EXPECT_FALSE(load_postings_query_cache(*plain).value().has_value());
}

TEST(QueryChecksums, StoredTextAndMetadataAreVerifiedOnlyWhenSwitchedOn) {
  ScratchDir dir;
  const F32SegmentSource source(26, 3, 2);
  SegmentTextParts text = source.versions();
  const std::vector<uint8_t> presence = {1, 0, 1};
  // Each entry is the end offset of a row's text, and a row starts where the one before it ended.
  // Row 0 is bytes 0 to 2, "hi"; row 1 is absent and empty; row 2 is bytes 2 to 5, "you".
  const std::vector<uint64_t> text_ends = {2, 2, 5};
  const Bytes text_bytes = {'h', 'i', 'y', 'o', 'u'};
  text.stored_text = SegmentTextParts::Text{presence, text_ends, text_bytes};
  const std::vector<uint64_t> meta_ends = {1, 1, 3};
  const Bytes meta_bytes = {'a', 'b', 'c'};
  text.stored_metadata = SegmentTextParts::Metadata{meta_ends, meta_bytes};
  ASSERT_TRUE(write_segment_file(os_file_system(), dir.path(), source.parts(), text, SyncMode::None, SyncMode::None).ok());
  auto segment =
      open_segment_file(os_file_system(), dir.file(format_segment_file_name(source.id)), source.id).value();

  // With checking off the data is still readable, but the flags must stay clear, or a later
  // checked query would take the regions as verified.
  override_query_checksum_mode_for_tests(false);
  auto unverified = open_stored_text_for_query(*segment);
  ASSERT_TRUE(unverified.ok() && unverified->has_value());
  EXPECT_EQ(read_stored_text_row(**unverified, 2).text, "you");
  EXPECT_FALSE(segment->stored_text_verified.is_set());
  ASSERT_TRUE(open_stored_metadata_for_query(*segment).value().has_value());
  EXPECT_FALSE(segment->stored_metadata_verified.is_set());

  // The same open segment is used again, so turning the mode on takes effect at the next query
  // without reopening.
  override_query_checksum_mode_for_tests(true);
  auto verified = open_stored_text_for_query(*segment);
  ASSERT_TRUE(verified.ok() && verified->has_value());
  EXPECT_EQ(read_stored_text_row(**verified, 0).text, "hi");
  EXPECT_TRUE(segment->stored_text_verified.is_set());
  auto metadata = open_stored_metadata_for_query(*segment);
  ASSERT_TRUE(metadata.ok() && metadata->has_value());
  // Row 2's metadata runs from end offset 1 to 3, which is two bytes.
  EXPECT_EQ(read_stored_metadata_row(**metadata, 2).value().size(), 2u);
  EXPECT_TRUE(segment->stored_metadata_verified.is_set());
}

TEST(QueryCaches, ColumnRowsMustMatchTheHeader) {
  ScratchDir dir;
  const F32SegmentSource source(27, 3, 2);
  const Bytes columns = encode_columns_region(*source.columns).value();
  const CopiedRegion region{columns, RegionKind::Columns, 1};
  // The header claims 4 rows while the columns region was encoded from 3. The image is built by
  // the normal encoder and opens without error, so the mismatch comes up when the region is read.
  const Bytes image = encode_segment_image({source.id, 4, 2, 0}, {}, {&region, 1}).value();
  const std::string path = dir.file("short.qseg");
  ASSERT_TRUE(os_file_system().write_file(path, image).ok());
  auto segment = open_segment_file(os_file_system(), path, source.id).value();
  EXPECT_EQ(read_columns_region(*segment).error().message(), "segment geometry is invalid: column rows 3, header rows 4");
  auto cached = load_columns_query_cache(*segment);
  ASSERT_FALSE(cached.ok());
  // The cache loader reports the segment error wrapped in a StoreError, and leaves the cell empty.
  EXPECT_EQ(cached.error().variant(), StoreError::Variant::Segment);
  EXPECT_EQ(segment->columns_cache.get(), nullptr);
  // The image holds the Columns region alone, so asking for Alive names the missing region.
  EXPECT_EQ(read_alive_region(*segment).error().message(), "segment is missing region Alive");
}

}  // namespace
}  // namespace qe
