/*
 * Writes small source segments into a scratch directory, rewrites each with a list of kept rows
 * and a list of removals, then reopens the output by its new id and compares it with the source,
 * row by row or byte by byte. Both lists use source row numbers. A kept row stays in the file and
 * is renumbered by its position in the list, while a removed row that is also kept only loses its
 * alive flag. The lexical parser and survivor rewriter are installed hooks that outlive a single
 * call, so a test that swaps them has to put the earlier ones back.
 */
#include "segment/row_subset_rewriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "segment/region_seams.h"
#include "segment/segment_test_image.h"
#include "segment/rewriter_fixture.h"

namespace qe {
namespace {

using rewriter_testing::read_row;
using rewriter_testing::RichSegment;
using rewriter_testing::RowImage;
using ScratchDir = rewriter_testing::StoreDir;
using rewriter_testing::rewrite_test_id;

// Files are reopened by the same process, so no check depends on data surviving a crash.
constexpr SegmentSyncModes kNoSync{SyncMode::None, SyncMode::None};

// Taking a StoreError means this compiles only while the rewrite's error type is a StoreError or
// converts to one.
std::string failure_text(const StoreError& e) { return e.message(); }

// Ascending row numbers, so all_rows(3) is {0, 1, 2}. Used as the kept list it leaves the
// numbering unchanged.
std::vector<uint64_t> all_rows(uint32_t n) {
  std::vector<uint64_t> rows;
  for (uint32_t r = 0; r < n; ++r) rows.push_back(r);
  return rows;
}

// After a failed rewrite the segment is null and the result is only default-built, so callers
// assert on the segment before they read either.
struct Rewritten {
  RowSubsetRewrite result;
  std::shared_ptr<SealedSegment> segment;
};

// The seed picks the new segment's id and with it the file name, so two rewrites into one
// directory need different seeds. A failure is recorded with EXPECT because ASSERT cannot be used
// in a function that returns a value; the test goes on, and the caller has to stop on the null
// segment.
Rewritten rewrite(const ScratchDir& dir, const SealedSegment& source, std::vector<uint64_t> kept,
                  std::vector<uint64_t> removal, uint8_t seed = 200) {
  const SegmentId new_id = rewrite_test_id(seed);
  auto result = rewrite_segment_row_subset(os_file_system(), dir.path(), source, kept, removal, new_id, kNoSync);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
  if (!result.ok()) return {};
  return {result.value(), RichSegment::open(dir.path(), new_id)};
}

// Carries no state of its own. Each TEST_P reads the scheme through GetParam() and runs once per
// listed scheme.
class RowSubsetRewriteTest : public ::testing::TestWithParam<QuantizationScheme> {};

// The lambda labels every scheme other than Bit4 as "Int8". A third value in the list needs its
// own branch, since gtest requires the names to be unique.
INSTANTIATE_TEST_SUITE_P(Schemes, RowSubsetRewriteTest,
                         ::testing::Values(QuantizationScheme::Bit4, QuantizationScheme::Int8),
                         [](const auto& info) { return info.param == QuantizationScheme::Bit4 ? "Bit4" : "Int8"; });

// Sealed mutation: every row kept in order, row 3 removed. The file keeps
// row 3's data but not its life; an already dead row stays dead.
TEST_P(RowSubsetRewriteTest, KeepAllWithOneRemoval) {
  ScratchDir dir;
  RichSegment layout(1, GetParam(), 7, 5);
  // Set before write(), which builds the file from these fields.
  layout.dead = {4};
  auto source = layout.write(dir.path());
  ASSERT_NE(source, nullptr);

  Rewritten out = rewrite(dir, *source, all_rows(7), {3});
  ASSERT_NE(out.segment, nullptr);
  EXPECT_EQ(out.result.meta.row_count, 7u);
  EXPECT_EQ(out.result.meta.id, rewrite_test_id(200));
  EXPECT_EQ(out.result.meta.scheme, GetParam());
  EXPECT_EQ(out.result.meta.dims, 5u);
  for (uint32_t r = 0; r < 7; ++r) {
    RowImage expected = read_row(*source, r);
    // Only the flag is changed in the expected image. The rest still comes from source row 3, so
    // the comparison also proves that the removed row's data was kept.
    if (r == 3) expected.alive = false;
    EXPECT_EQ(read_row(*out.segment, r), expected) << "row " << r;
  }
  // The loop only shows that both files agree on row 4; this pins the value they agree on.
  EXPECT_FALSE(read_row(*out.segment, 4).alive);
  // Alive rows 0,1,2,5,6 with ts = 10r - 20.
  EXPECT_EQ(out.result.alive_bounds, TimeBounds::bounded(-20, 40));
}

// Physical purge: survivors {0, 2, 5} become rows 0, 1, 2 in every region.
TEST_P(RowSubsetRewriteTest, SurvivorsRenumberedInEveryRegion) {
  ScratchDir dir;
  RichSegment layout(2, GetParam(), 7, 6);
  // Row 2 is dead but still on the kept list below, so it takes new number 1 and must arrive there
  // dead.
  layout.dead = {2};
  auto source = layout.write(dir.path());
  ASSERT_NE(source, nullptr);

  Rewritten out = rewrite(dir, *source, {0, 2, 5}, {});
  ASSERT_NE(out.segment, nullptr);
  EXPECT_EQ(out.segment->meta.row_count, 3u);
  // Maps new row numbers to source rows: index 1 holds 2, so new row 1 is compared with source row
  // 2.
  const uint32_t sources[] = {0, 2, 5};
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(read_row(*out.segment, k), read_row(*source, sources[k])) << "new row " << k;
  }
  // The dictionary holds only the kept rows' strings, numbered by first use.
  const EncodedColumns columns = read_columns_region(*out.segment).value();
  const auto& tag = std::get<DictionaryColumn>(columns.columns[2]);
  // Source rows 0..6 use "tag-0", "tag-2", "tag-1"; the kept rows 0, 2, 5
  // carry "tag-0", "tag-2" and null.
  EXPECT_EQ(std::get<DictionaryColumn>(read_columns_region(*source).value().columns[2]).entry_count(), 3u);
  // Null takes no dictionary entry, so three kept rows with one null leave two entries.
  EXPECT_EQ(tag.entry_count(), 2u);
  EXPECT_EQ(out.result.alive_bounds, TimeBounds::bounded(-20, 30));  // row 2 (ts 0) was dead
}

// With every row kept and none removed, the row regions are re-encoded to
// exactly the source's bytes; a removal changes the Alive region alone.
TEST_P(RowSubsetRewriteTest, CanonicalEncodingKeepsRegionBodies) {
  ScratchDir dir;
  RichSegment layout(3, GetParam(), 9, 7);
  layout.dead = {1, 8};
  auto source = layout.write(dir.path());
  ASSERT_NE(source, nullptr);

  for (const std::vector<uint64_t>& removal : {std::vector<uint64_t>{}, std::vector<uint64_t>{5}}) {
    // The removal count keeps the two passes apart: seed 210 without a removal, 211 with one.
    Rewritten out = rewrite(dir, *source, all_rows(9), removal, static_cast<uint8_t>(210 + removal.size()));
    ASSERT_NE(out.segment, nullptr);
    const auto& before = source->regions();
    const auto& after = out.segment->regions();
    // The loop below uses one index for both region lists, so their lengths have to match first.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      ASSERT_EQ(after[i].kind, before[i].kind);
      const ByteView a = check_region_range(out.segment->bytes(), after[i]).value();
      const ByteView b = check_region_range(source->bytes(), before[i]).value();
      // The checksum table is expected to differ along with Alive, because the Alive bytes have
      // changed.
      const bool changes = !removal.empty() &&
                           (before[i].kind == RegionKind::Alive || before[i].kind == RegionKind::ChecksumTable);
      // Comparing equality with !changes works both ways: an untouched region must match exactly,
      // and a region that should change must really differ.
      EXPECT_EQ(Bytes(a.begin(), a.end()) == Bytes(b.begin(), b.end()), !changes)
          << region_kind_name(before[i].kind) << " removal " << removal.size();
    }
    // Identity is the other change: the header differs only in the id and
    // the header checksum.
    ASSERT_EQ(out.segment->header_length(), source->header_length());
    // Stops 8 bytes short of the end, which leaves out the header checksum.
    for (uint64_t at = 0; at < source->header_length() - 8; ++at) {
      // Bytes 32 to 47 hold the 16-byte segment id.
      if (at >= 32 && at < 48) continue;
      // Directory entries start at byte 64 and take 32 bytes each, with the checksum in the last
      // 8. Byte 88 gives (88 - 64) % 32 = 24 and is skipped, while byte 96 gives 0 and is
      // compared. Without a removal the checksums must match too, so nothing is skipped.
      if (at >= 64 && (at - 64) % 32 >= 24 && removal.size() == 1) continue;  // directory checksums
      ASSERT_EQ(out.segment->bytes()[at], source->bytes()[at]) << "header byte " << at;
    }
  }
}

TEST(RowSubsetRewrite, RefusesSchemesItCannotEncode) {
  ScratchDir dir;
  // F32 through the writer.
  RichSegment f32(4, QuantizationScheme::F32, 3, 2);
  ASSERT_NE(f32.write(dir.path()), nullptr);
  // F16 cannot be written by the writer; lay the header out by hand.
  const uint8_t f16_id[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  SegmentId f16_segment;
  // The same 16 bytes go into the image and into the id, so the file name built from f16_segment
  // agrees with the header inside.
  std::copy(std::begin(f16_id), std::end(f16_id), f16_segment.bytes.begin());
  const testing::Buf image = testing::lay_out_image(f16_id, 3, 1, 2, {});
  ASSERT_TRUE(os_file_system().write_file(dir.file(format_segment_file_name(f16_segment)), image).ok());

  const struct {
    SegmentId id;
    const char* scheme;
  } cases[] = {{f32.id, "0"}, {f16_segment, "1"}};
  for (const auto& c : cases) {
    auto source = RichSegment::open(dir.path(), c.id);
    ASSERT_NE(source, nullptr);
    const std::vector<uint64_t> kept = {0, 1, 2};
    auto result = rewrite_segment_row_subset(os_file_system(), dir.path(), *source, kept, {}, rewrite_test_id(77),
                                             kNoSync);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(failure_text(result.error()),
              std::string("segment geometry is invalid: segment rewrite cannot encode scheme ") + c.scheme);
    // A refused rewrite must leave no file under the new id, so a failing length lookup is the
    // expected outcome. This also lets both cases use id 77.
    EXPECT_FALSE(os_file_system().file_len(dir.file(format_segment_file_name(rewrite_test_id(77)))).ok());
  }
}

TEST(RowSubsetRewrite, RefusesSegmentWithoutDocumentVersions) {
  ScratchDir dir;
  RichSegment layout(5, QuantizationScheme::Bit4, 4, 3);
  // Leaves the document versions out of the source. The rewrite has to refuse such a segment even
  // though the kept rows themselves are in range.
  layout.with_versions = false;
  auto source = layout.write(dir.path());
  ASSERT_NE(source, nullptr);
  const std::vector<uint64_t> kept = {0, 1};
  auto result =
      rewrite_segment_row_subset(os_file_system(), dir.path(), *source, kept, {}, rewrite_test_id(78), kNoSync);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(failure_text(result.error()),
            "segment geometry is invalid: purge target segment has no document-version row");
}

// Without stored text or metadata the new file has neither region.
TEST(RowSubsetRewrite, OptionalRegionsStayAbsent) {
  ScratchDir dir;
  RichSegment layout(6, QuantizationScheme::Bit4, 5, 4);
  layout.with_metadata = false;
  layout.with_text = false;
  auto source = layout.write(dir.path());
  ASSERT_NE(source, nullptr);
  Rewritten out = rewrite(dir, *source, {1, 3}, {});
  ASSERT_NE(out.segment, nullptr);
  // A null entry means the directory does not list the region at all, which is stricter than
  // finding it empty.
  EXPECT_EQ(find_region_entry(out.segment->header(), RegionKind::StoredText), nullptr);
  EXPECT_EQ(find_region_entry(out.segment->header(), RegionKind::StoredMetadata), nullptr);
  EXPECT_EQ(read_row(*out.segment, 1), read_row(*source, 3));
}

TEST(RowSubsetRewrite, TimeBoundsOfAliveRows) {
  ScratchDir dir;
  RichSegment layout(7, QuantizationScheme::Bit4, 4, 2);
  // One timestamp per row, out of order, so the bounds have to come from a minimum and maximum
  // over the alive rows and not from the first and last row.
  layout.ts = {-5, 100, 7, -50};
  auto source = layout.write(dir.path());
  ASSERT_NE(source, nullptr);

  // Rows 1 and 3 hold both extremes, 100 and -50. With them removed, -5 and 7 remain.
  Rewritten bounded = rewrite(dir, *source, all_rows(4), {1, 3}, 220);
  EXPECT_EQ(bounded.result.alive_bounds, TimeBounds::bounded(-5, 7));

  // Both kept rows are also removed, so the file has two rows and none alive. Row 3 in the removal
  // list is a source number; the output only has rows 0 and 1.
  Rewritten empty = rewrite(dir, *source, {1, 3}, {1, 3}, 221);
  EXPECT_EQ(empty.result.alive_bounds, TimeBounds::empty());
  EXPECT_EQ(empty.result.meta.row_count, 2u);

  // Directly: a row without a timestamp value does not fit.
  const EncodedColumns columns = read_columns_region(*source).value();
  ::Roaring outside;
  // The source has rows 0 to 3, so 4 is the first row without a timestamp.
  outside.add(4);
  ASSERT_FALSE(compute_row_time_bounds(columns, outside).ok());
  EXPECT_EQ(compute_row_time_bounds(columns, outside).error().message(),
            "active segment row or byte geometry overflow");
}

TEST(RowSubsetRewrite, RowsOutsideTheSegmentDoNotFit) {
  ScratchDir dir;
  RichSegment layout(8, QuantizationScheme::Int8, 3, 2);
  auto source = layout.write(dir.path());
  ASSERT_NE(source, nullptr);
  // 3 is the first row past the end. 1 << 32 would turn into the valid row 0 if cut to 32 bits,
  // and the last value is the largest a uint64_t can hold.
  for (const uint64_t bad : {uint64_t{3}, uint64_t{1} << 32, ~uint64_t{0}}) {
    const std::vector<uint64_t> kept = {0, bad};
    auto result =
        rewrite_segment_row_subset(os_file_system(), dir.path(), *source, kept, {}, rewrite_test_id(79), kNoSync);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "active segment row or byte geometry overflow") << bad;
  }
}

// A stand-in for the lexical component: a Postings region is u32 rows then
// one byte per row; the survivor rewrite keeps the kept rows' bytes.
Result<ParsedLexicalRegion, std::shared_ptr<const Error>> fake_parse(ByteView region) {
  ParsedLexicalRegion parsed;
  parsed.row_count = load_u32(region.data());
  parsed.region = std::make_shared<Bytes>(region.begin(), region.end());
  return parsed;
}

Result<Bytes, std::shared_ptr<const Error>> fake_survivors(const ParsedLexicalRegion& region,
                                                           std::span<const uint64_t> kept) {
  const auto& bytes = *std::static_pointer_cast<const Bytes>(region.region);
  Bytes out;
  append_u32(out, static_cast<uint32_t>(kept.size()));
  for (const uint64_t r : kept) out.push_back(bytes[4 + r]);
  return out;
}

// Installs the stand-in parser for one test.
struct FakeLexicalParser {
  FakeLexicalParser() : previous(install_lexical_region_parser(&fake_parse)) {}
  // Also runs when a failed ASSERT leaves the test early, so later tests find the parser that was
  // there before.
  ~FakeLexicalParser() { install_lexical_region_parser(previous); }
  LexicalRegionParser previous;
};

TEST(RowSubsetRewrite, PostingsGoThroughTheLexicalRewriteAndGraphIsDropped) {
  ScratchDir dir;
  FakeLexicalParser parser;
  RichSegment layout(9, QuantizationScheme::Bit4, 6, 2);
  // Write the source with a Postings region: rows 0..5 carry bytes 'A'..'F'.
  auto plain = layout.write(dir.path());
  ASSERT_NE(plain, nullptr);
  Bytes postings;
  append_u32(postings, 6);
  for (uint8_t c = 'A'; c < 'A' + 6; ++c) postings.push_back(c);
  // Entries hold views into plain, postings and graph, not copies made here. All three must stay
  // alive and unchanged until the image has been encoded.
  std::vector<CopiedRegion> copied;
  for (const RegionEntry& e : plain->regions()) {
    // The plain file's checksum table belongs to its own set of regions, and two more are added
    // below.
    if (e.kind == RegionKind::ChecksumTable) continue;
    copied.push_back({check_region_range(plain->bytes(), e).value(), e.kind, e.version});
  }
  copied.push_back({ByteView(postings), RegionKind::Postings, 1});
  // A graph region, which the rewrite must not carry over.
  const Bytes graph(64, 0x5A);
  copied.push_back({ByteView(graph), RegionKind::GraphNodeBlocks, 1});
  const SegmentId with_postings = rewrite_test_id(90);
  const Bytes image =
      encode_segment_image({with_postings, 6, layout.dims, scheme_number(layout.scheme)}, {}, copied).value();
  ASSERT_TRUE(os_file_system().write_file(dir.file(format_segment_file_name(with_postings)), image).ok());
  auto source = RichSegment::open(dir.path(), with_postings);
  ASSERT_NE(source, nullptr);

  const std::vector<uint64_t> kept = {0, 2, 5};
  // Without the lexical component the rewrite refuses.
  const LexicalSurvivorRewriter installed = install_lexical_survivor_rewriter(nullptr);
  auto refused =
      rewrite_segment_row_subset(os_file_system(), dir.path(), *source, kept, {}, rewrite_test_id(91), kNoSync);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "segment postings region is invalid: lexical region support is not available");

  install_lexical_survivor_rewriter(&fake_survivors);
  Rewritten out = rewrite(dir, *source, kept, {}, 92);
  install_lexical_survivor_rewriter(installed);
  ASSERT_NE(out.segment, nullptr);
  const ByteView region = read_verified_region(*out.segment, RegionKind::Postings).value();
  // The count 3 as a little-endian u32, then the bytes of source rows 0, 2 and 5.
  EXPECT_EQ(Bytes(region.begin(), region.end()), (Bytes{3, 0, 0, 0, 'A', 'C', 'F'}));
  EXPECT_EQ(read_row(*out.segment, 2), read_row(*source, 5));
  EXPECT_EQ(find_region_entry(out.segment->header(), RegionKind::GraphNodeBlocks), nullptr);
}

}  // namespace
}  // namespace qe
