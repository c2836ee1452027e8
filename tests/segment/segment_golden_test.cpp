// A small segment laid out byte by byte from the file tables, parsed, decoded
// region by region, and rebuilt with the library's encoders byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "segment/alive_region.h"
#include "segment/checksum_table.h"
#include "segment/document_versions_region.h"
#include "segment/segment_layout.h"
#include "segment/stored_metadata_region.h"
#include "segment/stored_text_region.h"
#include "segment/vector_region.h"
#include "segment_test_image.h"

namespace qe {
namespace {

using namespace qe::testing;

// Writes each region of a nine-row F32 segment by hand, then uses the image in two directions. One
// test parses the header and checks sizes, order and offsets. The other decodes every region ahead
// of the checksum table, feeds the decoded values to the encoders and joins the results into a new
// image that must equal the first. The body builders and the decoding checks share the same row
// tables and value functions, so a change to either has to keep both sides in step.
constexpr uint8_t kId[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr uint32_t kRows = 9;
constexpr uint32_t kDims = 2;

SegmentId golden_id() {
  SegmentId id;
  std::memcpy(id.bytes.data(), kId, 16);
  return id;
}

// Row and dimension give distinct values that a float holds exactly, so tests can compare with ==;
// row 4, dimension 1 is 41.5.
float value(uint32_t r, uint32_t d) { return static_cast<float>(r) * 10.0f + static_cast<float>(d) + 0.5f; }

// The fields add up to 32 bytes, the amount the decoding test skips to reach the first row.
Buf f32_vector_header() {
  Buf b;
  put16(b, 0);     // scheme F32
  put16(b, 0);     // vector space
  put32(b, kDims);
  put32(b, 4 * kDims);  // code row stride
  put16(b, 0);     // factor stride
  put16(b, 0);     // transform kind
  put64(b, 0);     // transform seed
  put32(b, kRows);
  put32(b, 0);
  return b;
}

// Rows 0, 2, 3 and 8 are alive.
Buf alive_body() {
  Buf b;
  put32(b, kRows);
  // Bitmap length in bytes: 9 rows need (9 + 7) / 8 = 2.
  put32(b, 2);
  // The lowest bit is the lowest row: 0x0d sets bits 0, 2 and 3, and the next byte's bit 0 is row
  // 8.
  b.push_back(0x0d);
  b.push_back(0x01);
  return b;
}

Buf f32_rows_body() {
  Buf b = f32_vector_header();
  for (uint32_t r = 0; r < kRows; ++r)
    for (uint32_t d = 0; d < kDims; ++d) putf(b, value(r, d));
  return b;
}

DocId doc_id(uint32_t r) {
  DocId id;
  // The highest value is 8 * 16 + 15 = 143, so no byte wraps and no two rows share an id.
  for (uint32_t i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(r * 16 + i);
  return id;
}

Buf versions_body() {
  Buf b;
  // Rows are a fixed 24 bytes, id then revision, with no header in front, so row r starts at r *
  // 24.
  for (uint32_t r = 0; r < kRows; ++r) {
    const DocId id = doc_id(r);
    b.insert(b.end(), id.begin(), id.end());
    put64(b, 100 + r);
  }
  return b;
}

const char* const kMetadata[kRows] = {"abc", "", "x", "", "", "yz", "", "", "{}"};

Buf metadata_body() {
  Buf b;
  put32(b, kRows);
  put32(b, 0);
  // Offsets open with a 0, giving 10 for 9 rows, so row r spans offset r to offset r + 1. The text
  // region has no such leading entry.
  put64(b, 0);
  uint64_t end = 0;
  for (const char* m : kMetadata) put64(b, end += std::strlen(m));
  for (const char* m : kMetadata) putstr(b, m);
  return b;
}

// nullptr: the row has no text.
const char* const kText[kRows] = {"h\xc3\xa9llo", nullptr, "a", "\xe6\x97\xa5\xe6\x9c\xac", nullptr,
                                  "", nullptr, nullptr, "z"};

Buf text_body() {
  Buf b;
  put32(b, kRows);
  put32(b, 0);
  // Presence: rows 0, 2, 3, 5, 8 -> 0b00101101, 0b00000001.
  b.push_back(0x2d);
  b.push_back(0x01);
  uint64_t end = 0;
  // An absent row repeats the previous end, so only the presence bitmap tells it from a present
  // row of length zero. Ends count bytes, not characters: row 0 has five characters but ends at 6.
  for (const char* t : kText) put64(b, end += t ? std::strlen(t) : 0);
  for (const char* t : kText)
    if (t) putstr(b, t);
  return b;
}

Buf golden_image() {
  // Regions keep the order given here, which is not the order of their kind numbers. The helper
  // adds the checksum table as the eighth region.
  return lay_out_image(kId, kRows, /*scheme=*/0, kDims,
                       {{2, 1, alive_body()},
                        {4, 1, f32_vector_header()},
                        {3, 1, f32_rows_body()},
                        {5, 1, f32_rows_body()},
                        {12, 1, versions_body()},
                        {13, 1, metadata_body()},
                        {14, 1, text_body()}});
}

TEST(SegmentGolden, ParsesHandLaidImage) {
  const Buf image = golden_image();
  // Eight regions, one per 16 KiB boundary; the table is last, the trailer follows it.
  ASSERT_EQ(image.size(), 8 * 16384 + 8 + 16 * 7 + 8);
  auto header = parse_segment_header("golden", image, image.size(), golden_id());
  ASSERT_TRUE(header.ok()) << header.error().message();
  EXPECT_EQ(header->id, golden_id());
  EXPECT_EQ(header->file_length, image.size());
  EXPECT_EQ(header->row_count, kRows);
  EXPECT_EQ(header->dims, kDims);
  EXPECT_EQ(header->scheme, QuantizationScheme::F32);
  // 72 is the 64-byte prefix plus the 8-byte header checksum; with 32 bytes per region this comes
  // to 328.
  EXPECT_EQ(header->header_length, 72u + 32 * 8);
  ASSERT_EQ(header->directory.size(), 8u);
  const RegionKind kinds[] = {RegionKind::Alive,         RegionKind::VectorFactors,    RegionKind::VectorCodes,
                              RegionKind::VectorRescore, RegionKind::DocumentVersions, RegionKind::StoredMetadata,
                              RegionKind::StoredText,    RegionKind::ChecksumTable};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(header->directory[i].kind, kinds[i]);
    EXPECT_EQ(header->directory[i].offset, 16384 * (i + 1));
    EXPECT_EQ(header->directory[i].version, 1);
  }
  EXPECT_EQ(format_segment_file_name(header->id), "segment-00112233445566778899aabbccddeeff.qseg");
}

TEST(SegmentGolden, DecodesAndReencodesByteForByte) {
  const Buf image = golden_image();
  auto parsed = parse_segment_header("golden", image, image.size(), golden_id());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const SegmentHeader& header = *parsed;
  const SegmentImage seg{image, &header};

  // Header.
  const Bytes header_bytes = encode_segment_header(header);
  ASSERT_EQ(header_bytes.size(), header.header_length);
  // Compares the header's own bytes only, its checksum included; the image is longer.
  EXPECT_TRUE(std::equal(header_bytes.begin(), header_bytes.end(), image.begin()));

  // Alive.
  auto alive_bytes = read_verified_region(seg, RegionKind::Alive);
  ASSERT_TRUE(alive_bytes.ok());
  auto alive = decode_alive_region(*alive_bytes);
  ASSERT_TRUE(alive.ok()) << alive.error().message();
  EXPECT_EQ(alive->row_count, kRows);
  EXPECT_EQ(alive->alive.cardinality(), 4u);
  EXPECT_TRUE(alive->alive.contains(8));
  EXPECT_TRUE(alive->deleted.contains(1));
  EXPECT_EQ(alive->deleted.cardinality(), 5u);
  const Bytes alive_again = encode_alive_region(alive->row_count, alive->alive);

  // Vectors: F32 codes are the vectors themselves and the factor region is the header alone.
  auto codes = read_verified_region(seg, RegionKind::VectorCodes);
  auto factors = read_verified_region(seg, RegionKind::VectorFactors);
  auto rescore = read_verified_region(seg, RegionKind::VectorRescore);
  ASSERT_TRUE(codes.ok() && factors.ok() && rescore.ok());
  auto codes_header = parse_vector_region_header(*codes);
  ASSERT_TRUE(codes_header.ok());
  EXPECT_EQ(codes_header->code_row_stride, 4 * kDims);
  EXPECT_EQ(codes_header->rows, kRows);
  std::vector<float> floats(kRows * kDims);
  // The region is a view of bytes that need not be aligned for float, so the values are copied out
  // rather than read through a cast pointer.
  std::memcpy(floats.data(), codes->data() + 32, floats.size() * 4);
  // Two values per row put row 4, dimension 1 at index 9.
  EXPECT_EQ(floats[2 * 4 + 1], value(4, 1));
  // The encoder writes the 32-byte region headers itself, so the codes go in without theirs.
  auto vectors = encode_vector_regions(kRows, kDims, 0, F32NoFactors{}, codes->subspan(32), floats);
  ASSERT_TRUE(vectors.ok()) << vectors.error().message();

  // Document versions.
  auto versions = read_document_versions_region(seg);
  ASSERT_TRUE(versions.ok() && versions->has_value());
  std::vector<DocId> ids;
  std::vector<uint64_t> revisions;
  for (uint32_t r = 0; r < kRows; ++r) {
    auto row = document_version_at(*versions, r);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->doc_id, doc_id(r));
    ids.push_back((*row)->doc_id);
    revisions.push_back((*row)->revision);
  }
  EXPECT_EQ(revisions[3], 103u);
  auto versions_again = encode_document_versions_region(ids, revisions, kRows);
  ASSERT_TRUE(versions_again.ok());

  // Stored metadata.
  auto metadata = read_stored_metadata_region(seg);
  ASSERT_TRUE(metadata.ok() && metadata->has_value()) << metadata.error().message();
  std::vector<uint64_t> meta_ends;
  for (uint32_t r = 0; r < kRows; ++r) {
    auto row = read_stored_metadata_row(**metadata, r);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(std::string(row->begin(), row->end()), kMetadata[r]);
    // Offset r + 1 is the end of row r. The leading 0 is left out because the encoder takes one
    // end per row.
    meta_ends.push_back((*metadata)->offset(r + 1));
  }
  auto metadata_again = encode_stored_metadata_region(meta_ends, (*metadata)->bytes, kRows);
  ASSERT_TRUE(metadata_again.ok());

  // Stored text.
  auto text = read_stored_text_region(seg);
  ASSERT_TRUE(text.ok() && text->has_value()) << text.error().message();
  std::vector<uint8_t> presence;
  std::vector<uint64_t> text_ends;
  for (uint32_t r = 0; r < kRows; ++r) {
    const StoredTextRow row = read_stored_text_row(**text, r);
    if (kText[r] == nullptr) {
      EXPECT_EQ(row.status, StoredTextRow::Status::NoText) << r;
    } else {
      EXPECT_EQ(row.status, StoredTextRow::Status::Text) << r;
      EXPECT_EQ(row.text, kText[r]);
    }
    // One byte per row here; the encoder packs these into the bitmap bytes 0x2d and 0x01.
    presence.push_back(row.status == StoredTextRow::Status::Text ? 1 : 0);
    text_ends.push_back((*text)->end_offset(r));
  }
  auto text_again = encode_stored_text_region(presence, text_ends, (*text)->text, kRows);
  ASSERT_TRUE(text_again.ok()) << text_again.error().message();

  // Checksum table over the re-encoded regions, in directory order.
  const ChecksumSource sources[] = {
      {RegionKind::Alive, alive_again},           {RegionKind::VectorFactors, vectors->factors},
      {RegionKind::VectorCodes, vectors->codes},  {RegionKind::VectorRescore, vectors->rescore},
      {RegionKind::DocumentVersions, *versions_again}, {RegionKind::StoredMetadata, *metadata_again},
      {RegionKind::StoredText, *text_again}};
  auto table = hash_checksum_table_chunks(sources);
  ASSERT_TRUE(table.ok());

  // Reassemble: header, zero gaps, regions at their offsets, trailer.
  Bytes rebuilt = header_bytes;
  // Must follow the directory order, because body i is placed at the offset of directory entry i.
  const Bytes* bodies[] = {&alive_again,     &vectors->factors, &vectors->codes, &vectors->rescore,
                           &*versions_again, &*metadata_again,  &*text_again,    &*table};
  for (size_t i = 0; i < 8; ++i) {
    // Fills the gap up to the region's offset with zeros. This relies on the previous body ending
    // before that offset; a longer one would be cut here.
    rebuilt.resize(header.directory[i].offset, 0);
    rebuilt.insert(rebuilt.end(), bodies[i]->begin(), bodies[i]->end());
  }
  // The trailer hashes everything before it, gaps and checksum table included, so it can only be
  // added once all regions are in place.
  append_u64(rebuilt, XXH3_64bits(rebuilt.data(), rebuilt.size()));
  ASSERT_EQ(rebuilt.size(), image.size());
  EXPECT_TRUE(rebuilt == image);

  // Every chunk verifies against the table.
  for (size_t i = 0; i + 1 < 8; ++i) {
    auto chunk = verify_region_chunk(seg, header.directory[i].kind, 0);
    ASSERT_TRUE(chunk.ok()) << chunk.error().message();
    EXPECT_EQ(chunk->size(), header.directory[i].length);
  }
}

}  // namespace
}  // namespace qe
