/*
 * Checks the life of result arenas: a builder registers a block of memory, the test copies its
 * address, generation and count into a C result record, and the matching free function must accept
 * that record once and refuse altered or reused ones. The generation travels in abi_reserved, so a
 * record has to come back as it was issued. Error texts are read with last_error(0), since these
 * calls take no handle. The registry and its generation counter outlive a single test, so each
 * test releases what it registers and the one that moves the counter puts it to a usable value
 * again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ffi_test_support.h"
#include "result_arena.h"

namespace qe {
namespace {

using test::last_error;

// Builds n hits marked 1 to n in their first byte, so a test can tell which hit it reads back. A
// reserve above n leaves spare capacity, which gives registration something to shrink.
HitVector hits_of(size_t n, size_t reserve = 0) {
  HitVector v;
  EXPECT_TRUE(v.reserve(reserve));
  for (size_t i = 0; i < n; ++i) {
    HitRecord h;
    h.bytes[0] = static_cast<uint8_t>(i + 1);
    EXPECT_TRUE(v.push_back(h));
  }
  return v;
}

// Fills the record as a query would hand it out. The generation goes into abi_reserved, where the
// free function looks for it.
qe_query_result query_result_of(const HitArena& a) {
  qe_query_result r{};
  r.abi_size = sizeof(r);
  r.abi_reserved = a.generation;
  r.hits = a.address;
  r.hit_count = a.count;
  return r;
}

// The caller gives the group count because the arena exists even for zero groups, so a nonnull
// address does not imply a group.
qe_count_grouped_result grouped_result_of(const WordArena& a, uint64_t count) {
  qe_count_grouped_result r{};
  r.abi_size = sizeof(r);
  r.abi_reserved = a.generation;
  r.groups = static_cast<const qe_group_record*>(a.address);
  r.group_count = count;
  return r;
}

TEST(ResultRelease, MisuseMatrixIsRefusedWithAStatus) {
  auto arena = register_hit_arena_for_query(hits_of(3));
  ASSERT_TRUE(arena.ok());
  qe_query_result record = query_result_of(arena.value());
  // Taken before the release, which zeroes the record and with it the only other copy of the
  // address and generation.
  const qe_query_result copy = record;

  // Wrong release function, though both hold 64-byte hits.
  qe_search_result as_search{};
  as_search.abi_size = sizeof(as_search);
  as_search.abi_reserved = record.abi_reserved;
  as_search.hits = record.hits;
  as_search.hit_count = record.hit_count;
  // Address, generation and count are all genuine here, so the refusal can only come from the
  // arena knowing which kind of result it was registered for.
  EXPECT_EQ(qe_search_result_free(&as_search), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "result was already freed or was not allocated by this ABI");

  // Altered count, altered generation, an address inside the arena.
  qe_query_result altered = record;
  altered.hit_count = 2;
  EXPECT_EQ(qe_query_result_free(&altered), QE_ERR_INVALID_ARGUMENT);
  altered = record;
  altered.abi_reserved += 1;
  EXPECT_EQ(qe_query_result_free(&altered), QE_ERR_INVALID_ARGUMENT);
  altered = record;
  // 64 bytes is one hit, so this is the valid start of the second hit, yet not the address that
  // was registered.
  altered.hits = static_cast<const uint8_t*>(record.hits) + 64;
  EXPECT_EQ(qe_query_result_free(&altered), QE_ERR_INVALID_ARGUMENT);
  // A foreign pointer.
  alignas(64) static uint8_t foreign[192];
  altered = record;
  altered.hits = foreign;
  EXPECT_EQ(qe_query_result_free(&altered), QE_ERR_INVALID_ARGUMENT);
  // None of the refused calls may have released the arena, or the real release below would fail.
  EXPECT_TRUE(testing::is_registered_result(record.hits));

  // The real release succeeds and zeroes the record but its abi_size.
  EXPECT_EQ(qe_query_result_free(&record), QE_OK);
  EXPECT_EQ(record.abi_size, sizeof(record));
  EXPECT_EQ(record.hits, nullptr);
  EXPECT_EQ(record.abi_reserved, 0u);
  // Releasing the zeroed record again finds an empty result.
  EXPECT_EQ(qe_query_result_free(&record), QE_OK);
  // A copy of the released record's old contents is refused (double free).
  qe_query_result stale = copy;
  EXPECT_EQ(qe_query_result_free(&stale), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "result was already freed or was not allocated by this ABI");
}

// One record is changed step by step, so each case inherits the fields set before it, and the
// expected message shows which check runs first.
TEST(ResultRelease, RecordShapeChecks) {
  EXPECT_EQ(qe_query_result_free(nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "query result pointer is null");
  alignas(8) unsigned char raw[256] = {};
  EXPECT_EQ(qe_query_result_free(reinterpret_cast<qe_query_result*>(raw + 4)), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "query result pointer is misaligned");

  qe_query_result r{};
  EXPECT_EQ(qe_query_result_free(&r), QE_OK);  // zero-sized and empty: already released
  // A record with abi_size 0 passes only when it is entirely empty; a hit count alone makes it
  // suspect.
  r.hit_count = 1;
  EXPECT_EQ(qe_query_result_free(&r), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "zero-sized query result contains an allocation");
  // The size is now right, which exposes the next fault: one hit is claimed while the hits pointer
  // is null.
  r.abi_size = sizeof(r);
  EXPECT_EQ(qe_query_result_free(&r), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "result pointer and length disagree");
  r.hit_count = 0;
  r.abi_reserved = 5;
  EXPECT_EQ(qe_query_result_free(&r), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "empty result has a nonzero allocation generation");
  // The generation of 5 is still wrong, but the size check comes first and hides it.
  r.abi_size = 64;
  EXPECT_EQ(qe_query_result_free(&r), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "abi_size is smaller than the ABI v1 prefix");

  // Records that must hold an arena.
  qe_scan_result scan{};
  EXPECT_EQ(qe_scan_result_free(&scan), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "abi_size is smaller than the ABI v1 prefix");
  scan.abi_size = sizeof(scan);
  EXPECT_EQ(qe_scan_result_free(&scan), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "scan result was already freed or contains no arena");
  qe_get_result get{};
  get.abi_size = sizeof(get);
  EXPECT_EQ(qe_get_result_free(&get), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "get result was already freed or contains no arena");
}

TEST(ResultRelease, EmptyHitsAndGroupedCounts) {
  // Zero hits need no memory, so nothing is registered and the record built from this has the
  // empty shape that its free function accepts.
  auto empty = register_hit_arena_for_search(HitVector());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().address, nullptr);
  EXPECT_EQ(empty.value().generation, 0u);

  // No groups still gives a one-word arena with a nonzero generation.
  auto none = build_grouped_count_arena(3, {});
  ASSERT_TRUE(none.ok());
  EXPECT_NE(none.value().address, nullptr);
  EXPECT_NE(none.value().generation, 0u);
  qe_count_grouped_result r = grouped_result_of(none.value(), 0);
  EXPECT_EQ(qe_count_grouped_result_free(&r), QE_OK);
  // The first release emptied the record, and for grouped counts an empty record is an error,
  // where a query result would return QE_OK.
  EXPECT_EQ(qe_count_grouped_result_free(&r), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "grouped count result was already freed or contains no arena");

  // One key holds a string and the other a number, to show that only the string takes room behind
  // the records.
  GroupedCount text_key;
  text_key.key.value_type = 5;
  text_key.key.string_value = "blue";
  text_key.count = 7;
  GroupedCount number_key;
  number_key.key.value_type = 2;
  number_key.key.i64_value = -4;
  number_key.count = 2;
  auto groups = build_grouped_count_arena(9, {text_key, number_key});
  ASSERT_TRUE(groups.ok());
  const auto* g = static_cast<const qe_group_record*>(groups.value().address);
  EXPECT_EQ(g[0].key.column_id, 9u);
  EXPECT_EQ(std::string(g[0].key.string_bytes, g[0].key.string_length), "blue");
  // The string bytes start right after the two group records, so g + 2 is both the end of the
  // array and the address of "blue".
  EXPECT_EQ(g[0].key.string_bytes, reinterpret_cast<const char*>(g + 2));
  EXPECT_EQ(g[0].count, 7u);
  EXPECT_EQ(g[1].key.i64_value, -4);
  EXPECT_EQ(g[1].key.string_bytes, nullptr);
  qe_count_grouped_result gr = grouped_result_of(groups.value(), 2);
  EXPECT_EQ(qe_count_grouped_result_free(&gr), QE_OK);
}

TEST(ResultRelease, FailedShrinkKeepsTheLargerBlock) {
  // Must be set before the arena is registered, because registration does the shrinking: 3 hits
  // sit in a block reserved for 16.
  testing::fail_next_hit_shrink();
  auto arena = register_hit_arena_for_query(hits_of(3, 16));
  ASSERT_TRUE(arena.ok());
  const auto* first = static_cast<const HitRecord*>(arena.value().address);
  // The third hit is still marked 3, so the failed shrink neither lost nor moved data wrongly.
  EXPECT_EQ(first[2].bytes[0], 3);
  qe_query_result r = query_result_of(arena.value());
  EXPECT_EQ(qe_query_result_free(&r), QE_OK);  // ASan checks the whole block goes
}

TEST(ResultRelease, GetArenaLayout) {
  std::vector<std::array<uint8_t, 16>> ids(3);
  for (int i = 0; i < 3; ++i) ids[i].fill(static_cast<uint8_t>(0x10 + i));
  std::vector<GetDocument> docs(3);
  // Document 1 stays default and so counts as not found; 0 and 2 have one attribute, one vector of
  // two floats and one text each.
  for (int i : {0, 2}) {
    docs[i].found = true;
    docs[i].doc_id = ids[i];
    docs[i].version_field_0 = 100 + i;
    docs[i].vector = std::vector<float>{float(i), 0.5f};
    docs[i].text = "text" + std::to_string(i);
    ResultValue s;
    s.column_id = 4;
    s.value_type = 5;
    s.string_value = "attr" + std::to_string(i);
    docs[i].attributes.push_back(s);
  }
  auto arena = build_get_result_arena(ids, docs);
  ASSERT_TRUE(arena.ok());
  // The builder derives this from the found flags; only document 1 lacks one.
  EXPECT_EQ(arena.value().missing_count, 1u);
  const auto* d = static_cast<const qe_get_document*>(arena.value().address);
  EXPECT_EQ(d[1].found, 0u);
  // docs[1].doc_id was never set, so 0x11 must have come from the requested ids.
  EXPECT_EQ(d[1].doc_id[0], 0x11);
  EXPECT_EQ(d[1].vector, nullptr);
  EXPECT_EQ(d[0].version_field_0, 100u);
  EXPECT_EQ(d[2].vector[0], 2.0f);
  // Attributes of documents 0 and 2, then their vectors, in request order.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(d[0].attributes), reinterpret_cast<const uint8_t*>(d) + 3 * 104);
  EXPECT_EQ(d[2].attributes, d[0].attributes + 1);
  // Three document records of 104 bytes and two attributes of 56 put the first vector at byte 312
  // + 112 = 424.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(d[0].vector), reinterpret_cast<const uint8_t*>(d) + 3 * 104 + 2 * 56);
  EXPECT_EQ(std::string(d[0].text, d[0].text_length), "text0");
  EXPECT_EQ(d[0].text + 5, d[0].attributes[0].string_bytes);  // text, then its strings
  EXPECT_EQ(std::string(d[2].attributes[0].string_bytes, 5), "attr2");

  qe_get_result r{};
  r.abi_size = sizeof(r);
  r.abi_reserved = arena.value().generation;
  r.documents = d;
  r.document_count = 3;
  r.missing_count = 4;
  // 4 missing out of 3 documents is impossible. The refusal leaves the arena registered, so the
  // corrected record below can still release it.
  EXPECT_EQ(qe_get_result_free(&r), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "get result missing count exceeds document count");
  r.missing_count = 1;
  EXPECT_EQ(qe_get_result_free(&r), QE_OK);

  // Three ids but no documents: the two lists must run in parallel, and a mismatch is reported as
  // an internal error, not as a bad argument.
  auto mismatch = build_get_result_arena(ids, {});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().status(), QE_ERR_INTERNAL);
}

TEST(ResultRelease, SnippetArenaAndSourceRanges) {
  SnippetSource s;
  s.text = "quick brown";
  // The 11 bytes of text cover [4, 15) of a 40-byte source, so it is cut at both ends. Highlights
  // are given in source positions: [4, 9) is "quick" and [10, 15) is "brown".
  s.source_start = 4;
  s.source_end = 15;
  s.source_length = 40;
  s.highlights = {{4, 9}, {10, 15}};
  auto arena = build_query_snippet_arena({s, std::nullopt});
  ASSERT_TRUE(arena.ok());
  const auto* rec = static_cast<const qe_snippet_record*>(arena.value().address);
  EXPECT_EQ(rec[0].present, 1u);
  EXPECT_EQ(rec[0].truncated_at_start, 1u);
  EXPECT_EQ(rec[0].truncated_at_end, 1u);
  EXPECT_EQ(std::string(rec[0].text, rec[0].text_length), "quick brown");
  // The ranges lie flat as start, end, start, end, so index 2 is the start of the second
  // highlight: 10 - 4 = 6.
  EXPECT_EQ(rec[0].highlight_ranges[2], 6u);  // relative to the snippet
  EXPECT_EQ(rec[1].present, 0u);

  qe_query_snippets snippets{};
  snippets.abi_size = sizeof(snippets);
  snippets.abi_reserved = arena.value().generation;
  snippets.snippets = rec;
  snippets.snippet_count = 2;

  qe_snippet_source_ranges out{};
  out.abi_size = sizeof(out);
  ASSERT_EQ(qe_query_snippet_source_ranges(&snippets, 0, &out), QE_OK);
  EXPECT_EQ(out.abi_size, sizeof(out));
  EXPECT_EQ(out.source_start, 4u);
  EXPECT_EQ(out.source_end, 15u);
  // Counts ranges, not numbers: two ranges fill four entries.
  EXPECT_EQ(out.highlight_range_count, 2u);
  EXPECT_EQ(out.highlight_ranges[2], 10u);  // source coordinates
  ASSERT_EQ(qe_query_snippet_source_ranges(&snippets, 1, &out), QE_OK);
  // out still held the ranges of snippet 0, so zero and null show that an absent snippet
  // overwrites them.
  EXPECT_EQ(out.source_end, 0u);
  EXPECT_EQ(out.highlight_ranges, nullptr);
  EXPECT_EQ(qe_query_snippet_source_ranges(&snippets, 2, &out), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "invalid query snippet allocation or index");

  EXPECT_EQ(qe_query_snippets_free(&snippets), QE_OK);
  // Puts the old address and count back, so the record looks filled again although its arena is
  // gone.
  snippets.snippets = rec;
  snippets.snippet_count = 2;
  EXPECT_EQ(qe_query_snippet_source_ranges(&snippets, 0, &out), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "query snippets are not a live allocation");

  // A highlight past the snippet text makes the whole arena fail.
  s.highlights = {{4, 16}};
  auto bad = build_query_snippet_arena({s});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "query snippet arena is inconsistent");
  EXPECT_EQ(bad.error().status(), QE_ERR_INTERNAL);
}

TEST(ResultRelease, VerifyFindingsArena) {
  VerifyFindingRecord f{2, 1, 77, "segment-00", "checksum differs"};
  auto arena = build_verify_findings_arena({f});
  ASSERT_TRUE(arena.ok());
  const auto* rec = static_cast<const qe_verify_finding*>(arena.value().address);
  // The finding was built with 2 and 1 as its leading numbers, so the exported kind is not a plain
  // copy of either.
  EXPECT_EQ(rec[0].kind, 3u);
  EXPECT_EQ(rec[0].value, 77u);
  EXPECT_EQ(std::string(rec[0].detail, rec[0].detail_length), "checksum differs");
  qe_verify_result r{};
  r.abi_size = sizeof(r);
  r.abi_reserved = arena.value().generation;
  r.findings = rec;
  // The pointer is set while finding_count is still 0. Setting the count afterwards is enough for
  // the release to succeed.
  EXPECT_EQ(qe_verify_result_free(&r), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "verify result pointer and finding count disagree");
  r.finding_count = 1;
  EXPECT_EQ(qe_verify_result_free(&r), QE_OK);
}

TEST(ResultRelease, GenerationsRunOut) {
  // UINT32_MAX is still handed out as the last generation. The next arena is refused instead of
  // wrapping to 0, the value that marks a result without an allocation.
  testing::set_result_generation_counter(UINT32_MAX);
  auto last = build_grouped_count_arena(1, {});
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value().generation, UINT32_MAX);
  auto refused = build_grouped_count_arena(1, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "result allocation generations are exhausted");
  EXPECT_EQ(refused.error().status(), QE_ERR_OUT_OF_MEMORY);
  testing::set_result_generation_counter(1u << 20);  // let later tests register again
  qe_count_grouped_result r = grouped_result_of(last.value(), 0);
  // Release goes by the generation stored with the arena, so moving the counter back does not
  // affect it.
  EXPECT_EQ(qe_count_grouped_result_free(&r), QE_OK);
}

}  // namespace
}  // namespace qe
