// Chunk verification against the ChecksumTable.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "segment/checksum_table.h"
#include "segment/segment_layout.h"
#include "segment_test_image.h"

namespace qe {
namespace {

using namespace qe::testing;

// Builds two-region images by hand, a data region plus a checksum table, and checks how single 64
// KiB chunks are verified against that table. A test makes the table bytes from rows, lays them
// out next to a patterned body and asks for one chunk, comparing either success or the exact error
// text. Expected checksums are hashed from the body separately, so a wrong chunk boundary shows up
// as a mismatch. Two tests also call the table encoder and decoders directly.
constexpr uint8_t kId[16] = {0xfe, 0xed, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The `i >> 16` term keeps chunks distinct: `i * 7` repeats every 256 bytes, so without it each
// full chunk would hold the same bytes. Byte 0 is 0, byte 65536 is 1.
Buf pattern(size_t n) {
  Buf b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
  return b;
}

struct Row {
  uint16_t kind;
  uint32_t chunk;
  uint64_t checksum;
  uint16_t reserved = 0;
};

// Writes an 8-byte header and 16 bytes per row, with the reserved field before the chunk number
// although Row declares it last. A count of UINT32_MAX means the real number of rows, so that
// value cannot be claimed through this parameter.
Buf table(const std::vector<Row>& rows, uint32_t chunk_size = 65536, uint32_t count = UINT32_MAX) {
  Buf b;
  put32(b, count == UINT32_MAX ? static_cast<uint32_t>(rows.size()) : count);
  put32(b, chunk_size);
  for (const Row& r : rows) {
    put16(b, r.kind);
    put16(b, r.reserved);
    put32(b, r.chunk);
    put64(b, r.checksum);
  }
  return b;
}

// An image holding one VectorRescore region of `body` and the given table.
struct Fixture {
  Buf image;
  SegmentHeader header;
  // The result points at this object's header, so the Fixture has to outlive it.
  SegmentImage seg() const { return {image, &header}; }
};

Fixture make(const Buf& body, const Buf& table_body) {
  Fixture f;
  // Kind 11 is the table itself, given here by hand; the last argument keeps the helper from
  // adding its own.
  f.image = lay_out_image(kId, 1, 0, 1, {{5, 1, body}, {11, 1, table_body}}, /*checksum_table=*/false);
  SegmentId id;
  std::memcpy(id.bytes.data(), kId, 16);
  auto h = parse_segment_header("t", f.image, f.image.size(), id);
  EXPECT_TRUE(h.ok()) << h.error().message();
  if (h.ok()) f.header = *h;
  return f;
}

std::string chunk_outcome(const Fixture& f, RegionKind kind, uint32_t j) {
  auto r = verify_region_chunk(f.seg(), kind, j);
  return r.ok() ? "ok" : r.error().message();
}

TEST(ChecksumTable, ChunksCoverTheRegion) {
  const Buf body = pattern(65537);
  // 65537 bytes make chunk 0 of 65536 bytes and chunk 1 of a single byte.
  const uint64_t c0 = xxh(body.data(), 65536), c1 = xxh(body.data() + 65536, 1);
  const Fixture f = make(body, table({{5, 0, c0}, {5, 1, c1}}));
  auto last = verify_region_chunk(f.seg(), RegionKind::VectorRescore, 1);
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(last->size(), 1u);
  EXPECT_EQ(chunk_outcome(f, RegionKind::VectorRescore, 2), "segment geometry is invalid: chunk 2 is outside VectorRescore");
  EXPECT_EQ(chunk_outcome(f, RegionKind::Postings, 0), "segment is missing region Postings");

  // Exactly 64 KiB is one chunk.
  const Buf exact = pattern(65536);
  const Fixture g = make(exact, table({{5, 0, xxh(exact.data(), exact.size())}}));
  EXPECT_EQ(chunk_outcome(g, RegionKind::VectorRescore, 0), "ok");
  EXPECT_EQ(chunk_outcome(g, RegionKind::VectorRescore, 1), "segment geometry is invalid: chunk 1 is outside VectorRescore");

  // The library's table for the same regions is the hand-made one.
  const ChecksumSource sources[] = {{RegionKind::VectorRescore, body}};
  auto encoded = hash_checksum_table_chunks(sources);
  ASSERT_TRUE(encoded.ok());
  EXPECT_TRUE(*encoded == table({{5, 0, c0}, {5, 1, c1}}));
  // An empty region adds no rows, which leaves just the 8-byte table header.
  const ChecksumSource empty[] = {{RegionKind::Alive, ByteView()}};
  EXPECT_TRUE(*hash_checksum_table_chunks(empty) == table({}));
}

TEST(ChecksumTable, LastMatchingEntryWins) {
  const Buf body = pattern(100);
  const uint64_t good = xxh(body.data(), body.size());
  EXPECT_EQ(chunk_outcome(make(body, table({{5, 0, 1234}, {5, 0, good}})), RegionKind::VectorRescore, 0), "ok");

  const Fixture f = make(body, table({{5, 0, good}, {5, 0, 1234}}));
  auto r = verify_region_chunk(f.seg(), RegionKind::VectorRescore, 0);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<SegmentError::Format>());
  const FormatError& fe = *r.error().format_error();
  EXPECT_EQ(fe.artifact, "segment:feed0000000000000000000000000001:VectorRescore:chunk-0");
  EXPECT_EQ(fe.check, FormatCheck::BlockChecksum);
  // 1234 is 0x4d2: the expected value comes from the table, the computed one from the region's
  // bytes.
  EXPECT_EQ(fe.detail, "expected 0x00000000000004d2, computed " + format_checksum(good));
  EXPECT_EQ(fe.values, FormatValues(ChecksumMismatch{1234, good}));
}

TEST(ChecksumTable, MalformedTables) {
  const Buf body = pattern(100);
  const uint64_t good = xxh(body.data(), body.size());
  Buf trailing = table({{5, 0, good}});
  // The count still says one entry, so decoding stops at 8 + 16 = 24 and 16 bytes are left over.
  trailing.resize(trailing.size() + 16, 0);
  Buf short_entry = table({{5, 0, good}});
  // Drops the last checksum byte: the checksum starts at 8 + 8 = 16 and has 7 of its 8 bytes.
  short_entry.pop_back();
  struct Case {
    Buf table;
    std::string message;
  };
  const Case cases[] = {
      {trailing, "segment geometry is invalid: checksum-table has 16 trailing bytes"},
      {table({{5, 0, good}}, 4096), "segment geometry is invalid: checksum chunk size 4096, expected 65536"},
      {table({{5, 0, good, 1}}), "segment geometry is invalid: checksum-table reserved field is non-zero"},
      {table({{5, 1, good}, {4, 0, good}}), "segment geometry is invalid: checksum table has no VectorRescore chunk 0"},
      {short_entry, "segment columns are invalid: checksum-table truncated at 16, need 8, total 23"},
      {Buf{1, 0, 0}, "segment columns are invalid: checksum-table truncated at 0, need 4, total 3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_outcome(make(body, c.table), RegionKind::VectorRescore, 0), c.message);
  }

  // A damaged table region fails its own whole-region checksum first.
  Fixture f = make(body, table({{5, 0, good}}));
  // Byte 12 is the chunk number of the first entry. Had the table been decoded first, the error
  // would be a missing chunk 0 instead.
  f.image[f.header.directory[1].offset + 12] ^= 0xff;
  auto r = verify_region_chunk(f.seg(), RegionKind::VectorRescore, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().format_error()->artifact, "segment:feed0000000000000000000000000001:ChecksumTable");
}

TEST(ChecksumTable, HugeCountInSmallTableFailsFast) {
  // 2^32 - 1 entries claimed in a 100-byte table.
  Buf t = table({{5, 0, 1}, {5, 1, 2}, {5, 2, 3}, {5, 3, 4}, {5, 4, 5}}, 65536, UINT32_MAX - 1);
  // Patched in afterwards because table() takes UINT32_MAX as its default marker.
  set32(t, 0, UINT32_MAX);
  // Five entries end at 88. The zeros supply a sixth entry's first 8 bytes, so the read fails at
  // its checksum, at 96.
  t.resize(100, 0);
  const auto start = std::chrono::steady_clock::now();
  auto decoded = decode_checksum_table(t);
  auto found = find_chunk_checksum(t, RegionKind::VectorRescore, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(decoded.ok());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(decoded.error().message(), "segment columns are invalid: checksum-table truncated at 96, need 8, total 100");
  // The first entry already matches, yet the lookup fails as well: it walks the whole table
  // instead of stopping at a match.
  EXPECT_EQ(found.error().message(), decoded.error().message());
}

}  // namespace
}  // namespace qe
