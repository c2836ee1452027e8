// DocumentVersions, StoredText and StoredMetadata region bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "segment/document_versions_region.h"
#include "segment/stored_metadata_region.h"
#include "segment/stored_text_region.h"
#include "segment_test_image.h"

namespace qe {
namespace {

using namespace qe::testing;

// The other 14 bytes are zero. The artifact names expected further down spell this id in hex, so a
// change here must be repeated there.
constexpr uint8_t kId[16] = {0xd0, 0xc5};

// A segment of `rows` rows holding the given regions.
struct Fixture {
  Buf image;
  SegmentHeader header;
  // The result points at this object's header and views its image, so the Fixture must outlive it.
  // Calling it on a temporary works only within the same full expression.
  SegmentImage seg() const { return {image, &header}; }
};

// Builds an image and reads its header back with the real parser, so tests take region offsets
// from a parsed directory and need not know the layout. If parsing fails, the test is marked
// failed and a default header is returned.
Fixture make(uint32_t rows, std::vector<TestRegion> regions) {
  Fixture f;
  f.image = lay_out_image(kId, rows, 0, 1, std::move(regions));
  SegmentId id;
  std::memcpy(id.bytes.data(), kId, 16);
  auto h = parse_segment_header("t", f.image, f.image.size(), id);
  EXPECT_TRUE(h.ok()) << h.error().message();
  if (h.ok()) f.header = *h;
  return f;
}

// Keeps only success or the message, so one helper serves results of every value type.
template <class T>
std::string outcome(const Result<T, SegmentError>& r) {
  return r.ok() ? "ok" : r.error().message();
}

const std::string kGeometry = "segment geometry is invalid: ";

TEST(DocumentVersionsRegion, EncodesAndReadsRows) {
  const DocId ids[2] = {DocId{1}, DocId{2, 3}};
  const uint64_t revisions[2] = {7, 8};
  auto bytes = encode_document_versions_region(ids, revisions, 2);
  ASSERT_TRUE(bytes.ok());
  // Built by hand rather than with the encoder, to pin the layout: each row is a 16-byte id
  // followed by its 8-byte revision, 24 bytes in all.
  Buf expected;
  expected.insert(expected.end(), ids[0].begin(), ids[0].end());
  put64(expected, 7);
  expected.insert(expected.end(), ids[1].begin(), ids[1].end());
  put64(expected, 8);
  EXPECT_TRUE(*bytes == expected);
  EXPECT_EQ(outcome(encode_document_versions_region(ids, std::span(revisions, 1), 2)),
            kGeometry + "document-version rows 2/1, expected 2");

  const Fixture f = make(2, {{12, 1, expected}});
  int checks = 0;
  // Despite its name this source stores nothing: each call runs the check again and counts it.
  const DocumentVersionsVerdictSource cached = [&](const RegionEntry& e) {
    ++checks;
    return check_document_versions_region(f.seg(), e);
  };
  auto row = read_document_version_row(f.seg(), cached, 1);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ(**row, (DocumentVersion{ids[1], 8}));
  EXPECT_EQ(outcome(read_document_version_row(f.seg(), cached, 2)), kGeometry + "document id row 2 is missing");
  // Two row reads made two calls, one each. The read of missing row 2 also asked for its verdict,
  // so the region is judged before the row is looked up.
  EXPECT_EQ(checks, 2);
  // Forty bytes hold row 0 and the 16-byte id of row 1, so the id is found and only the revision
  // is missing.
  EXPECT_EQ(outcome(document_version_at(ByteView(expected).first(40), 1)), kGeometry + "revision row 1 is missing");
  // Multiplying this row by 24 does not fit in 64 bits. The overflow must be caught first, or the
  // wrapped offset could land inside the buffer.
  EXPECT_EQ(outcome(document_version_at(expected, UINT64_MAX / 2)), kGeometry + "document-version row overflow");

  // No region: none.
  const Fixture none = make(2, {});
  auto absent = read_document_version_row(none.seg(), cached, 0);
  // A segment without the region gives success with an empty optional, so callers must test both
  // layers before using a row.
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
}

TEST(DocumentVersionsRegion, VerdictFailures) {
  // 24 R + 8 bytes with a matching checksum: refused by size.
  Buf body(24 * 2 + 8, 1);
  const Fixture f = make(2, {{12, 1, body}});
  EXPECT_EQ(outcome(read_document_versions_region(f.seg())), kGeometry + "document-version bytes 56, expected 48");

  Fixture damaged = make(2, {{12, 1, Buf(48, 1)}});
  // Flips one bit of the body after the image was laid out. The size is still the right 48 bytes,
  // so only the checksum can refuse it.
  damaged.image[damaged.header.directory[0].offset] ^= 1;
  auto r = read_document_versions_region(damaged.seg());
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<SegmentError::Format>());
  EXPECT_EQ(r.error().message(),
            "artifact segment:d0c50000000000000000000000000000:document-versions failed BlockChecksum: "
            "document-version region checksum mismatch");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.error().format_error()->values));

  // A range failure keeps the printed error as its text.
  SegmentHeader header = f.header;
  // The directory entry still describes the 56-byte region from 16384 to 16440, but the view ends
  // 10 bytes into it, at 16394. The prefix is expected twice because the inner error's full text,
  // prefix included, becomes the detail of the outer one.
  const SegmentImage cut{ByteView(f.image).first(f.header.directory[0].offset + 10), &header};
  EXPECT_EQ(outcome(read_document_versions_region(cut)),
            kGeometry + kGeometry + "region 12 range 16384..16440 exceeds file 16394");
}

// Bytes 0-3 hold the rows, 4-7 the reserved field, then come the packed presence bits, one 8-byte
// end per row, and the text. Nothing is checked against `rows`, which lets the decoder cases leave
// parts short.
Buf text_region(uint32_t rows, std::vector<uint8_t> presence_bits, std::vector<uint64_t> ends, const char* text,
                uint32_t reserved = 0) {
  Buf b;
  put32(b, rows);
  put32(b, reserved);
  b.insert(b.end(), presence_bits.begin(), presence_bits.end());
  for (uint64_t e : ends) put64(b, e);
  putstr(b, text);
  return b;
}

std::string text_outcome(const Buf& region, uint32_t rows) { return outcome(decode_stored_text_region(region, rows)); }

TEST(StoredTextRegion, Encoder) {
  auto empty = encode_stored_text_region({}, {}, {}, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(*empty == text_region(0, {}, {}, ""));
  EXPECT_EQ(text_outcome(*empty, 0), "ok");

  // Nine rows need two presence bytes, so the offsets start at byte 10.
  std::vector<uint8_t> presence(9, 0);
  // The encoder takes one presence byte per row and packs them into bits, so rows 0 and 8 become
  // 0x01 in each of the two bytes.
  presence[0] = presence[8] = 1;
  // Ends are cumulative. Row 0 owns bytes 0..2, rows 1 to 7 are absent and repeat the end 2, and
  // row 8 owns 2..3, the "c".
  std::vector<uint64_t> ends = {2, 2, 2, 2, 2, 2, 2, 2, 3};
  const std::string text = "abc";
  auto nine = encode_stored_text_region(presence, ends, ByteView(reinterpret_cast<const uint8_t*>(text.data()), 3), 9);
  ASSERT_TRUE(nine.ok());
  EXPECT_TRUE(*nine == text_region(9, {0x01, 0x01}, ends, "abc"));
  // Offset 10 is the 8-byte fixed part plus two presence bytes. It is not a multiple of 8, so the
  // ends cannot be read through an aligned u64 pointer.
  EXPECT_EQ(load_u64(nine->data() + 10), 2u);

  // The row count is taken from the presence list, so this helper cannot express a wrong count;
  // the mismatch case at the end calls the encoder directly.
  auto enc = [](std::vector<uint8_t> p, std::vector<uint64_t> e, const char* t) {
    return outcome(encode_stored_text_region(p, e, ByteView(reinterpret_cast<const uint8_t*>(t), std::strlen(t)),
                                             static_cast<uint32_t>(p.size())));
  };
  EXPECT_EQ(enc({1, 0}, {2, 2}, "ab"), "ok");  // absent row ending where the previous one did
  EXPECT_EQ(enc({1, 0}, {1, 2}, "ab"), kGeometry + "stored-text absent row 1 owns bytes 1..2");
  EXPECT_EQ(enc({2}, {1}, "a"), kGeometry + "stored-text presence row 0 is 2, expected 0 or 1");
  EXPECT_EQ(enc({1, 1}, {2, 1}, "ab"), kGeometry + "stored-text offsets are not monotonic");
  EXPECT_EQ(enc({1}, {3}, "ab"), kGeometry + "stored-text row 0 exceeds payload");
  // 0xc3 opens a two-byte sequence, and "(" is not a continuation byte.
  EXPECT_EQ(enc({1}, {2}, "\xc3("), kGeometry + "stored-text row 0 is not UTF-8");
  EXPECT_EQ(enc({1}, {1}, "ab"), kGeometry + "stored-text final offset 1, bytes 2");
  EXPECT_EQ(outcome(encode_stored_text_region(std::vector<uint8_t>(2), std::vector<uint64_t>(1), {}, 2)),
            kGeometry + "stored-text presence/offset rows 2/1, expected 2");
}

TEST(StoredTextRegion, DecoderChecks) {
  struct Case {
    Buf region;
    uint32_t rows;
    std::string message;
  };
  // Where the encoder names each fault, the decoder gives one "row N is invalid" for an absent row
  // that owns bytes, a falling end, an end past the text and bad UTF-8. With two rows, 0x05 sets
  // bit 2, which is padding. In the last case row 0 is absent and row 1 owns 0..2.
  const Case cases[] = {
      {text_region(0, {}, {}, ""), 0, "ok"},
      {Buf{0, 0, 0}, 0, kGeometry + "stored-text header is truncated"},
      {Buf{0, 0, 0, 0, 0}, 0, kGeometry + "stored-text reserved field is truncated"},
      {text_region(1, {1}, {1}, "a"), 2, kGeometry + "stored-text rows/reserved 1/0, expected 2/0"},
      {text_region(1, {1}, {1}, "a", 5), 1, kGeometry + "stored-text rows/reserved 1/5, expected 1/0"},
      {text_region(9, {1}, {}, ""), 9, kGeometry + "stored-text presence bitmap is truncated"},
      {text_region(2, {1}, {1}, "a"), 2, kGeometry + "stored-text offsets are truncated"},
      {text_region(2, {0x05}, {1, 1}, "a"), 2, kGeometry + "stored-text presence padding bits are nonzero"},
      {text_region(0, {}, {}, "x"), 0, kGeometry + "stored-text final offset 0, bytes 1"},
      {text_region(2, {0x01}, {1, 2}, "ab"), 2, kGeometry + "stored-text row 1 is invalid"},
      {text_region(2, {0x03}, {2, 1}, "ab"), 2, kGeometry + "stored-text row 1 is invalid"},
      {text_region(1, {0x01}, {3}, "ab"), 1, kGeometry + "stored-text row 0 is invalid"},
      {text_region(1, {0x01}, {2}, "\xff\xfe"), 1, kGeometry + "stored-text row 0 is invalid"},
      {text_region(1, {0x01}, {1}, "ab"), 1, kGeometry + "stored-text final offset 1, bytes 2"},
      {text_region(2, {0x02}, {0, 2}, "ab"), 2, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_outcome(c.region, c.rows), c.message) << c.message;

  // 2^32 - 1 rows claimed by a 100-byte region.
  Buf huge = text_region(UINT32_MAX, {}, {}, "");
  huge.resize(100, 0);
  const auto start = std::chrono::steady_clock::now();
  // The bitmap alone would take 2^29 bytes, so the claim must be refused from the region's size
  // before anything is sized by it.
  EXPECT_EQ(text_outcome(huge, UINT32_MAX), kGeometry + "stored-text presence bitmap is truncated");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(StoredTextRegion, ReadsThroughTheSegment) {
  // 0x05 marks rows 0 and 2 present, and "h\xc3\xa9" is 3 bytes, hence the ends 3, 3, 5. The
  // literal is split because "\xa9ab" would be read as one longer hex escape.
  const Fixture f = make(3, {{14, 1, text_region(3, {0x05}, {3, 3, 5}, "h\xc3\xa9" "ab")}});
  auto view = read_stored_text_region(f.seg());
  ASSERT_TRUE(view.ok() && view->has_value()) << outcome(view);
  EXPECT_EQ(read_stored_text_row(**view, 0).text, "h\xc3\xa9");
  EXPECT_EQ(read_stored_text_row(**view, 1).status, StoredTextRow::Status::NoText);
  EXPECT_EQ(read_stored_text_row(**view, 2).text, "ab");
  // Past the last row the reader answers with a status rather than an error, and it is distinct
  // from NoText, which means a valid row without text.
  EXPECT_EQ(read_stored_text_row(**view, 3).status, StoredTextRow::Status::Invalid);
  EXPECT_FALSE(read_stored_text_region(make(3, {}).seg())->has_value());

  // The whole-region checksum is verified first.
  Fixture damaged = f;
  damaged.header = f.header;
  // The three ends occupy bytes 9 to 32, so byte 30 belongs to the last one. Decoding would fail
  // on it as well; getting a format error shows that the checksum ran first.
  damaged.image[f.header.directory[0].offset + 30] ^= 1;
  auto r = read_stored_text_region(damaged.seg());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().format_error()->artifact, "segment:d0c50000000000000000000000000000:StoredText");
}

// Takes rows + 1 offsets, the first of which must be zero, whereas the text region stores one end
// per row and no leading zero. There is no presence bitmap here.
Buf metadata_region(uint32_t rows, std::vector<uint64_t> offsets, const char* bytes, uint32_t reserved = 0) {
  Buf b;
  put32(b, rows);
  put32(b, reserved);
  for (uint64_t o : offsets) put64(b, o);
  putstr(b, bytes);
  return b;
}

TEST(StoredMetadataRegion, EncoderAndDecoder) {
  auto empty = encode_stored_metadata_region({}, {}, 0);
  ASSERT_TRUE(empty.ok());
  // Even with no rows the leading zero offset is written, so the smallest region is 16 bytes.
  EXPECT_TRUE(*empty == metadata_region(0, {0}, ""));
  EXPECT_EQ(outcome(decode_stored_metadata_region(*empty, 0)), "ok");

  // Callers pass ends only and the encoder adds the leading zero. The row count is separate, so a
  // wrong number of ends can be tested.
  auto enc = [](std::vector<uint64_t> ends, const char* bytes, uint32_t rows) {
    return outcome(encode_stored_metadata_region(
        ends, ByteView(reinterpret_cast<const uint8_t*>(bytes), std::strlen(bytes)), rows));
  };
  EXPECT_EQ(enc({1, 1, 3}, "abc", 3), "ok");
  EXPECT_EQ(enc({1, 1}, "abc", 3), kGeometry + "stored-metadata offsets 2, expected 3");
  EXPECT_EQ(enc({2, 1}, "ab", 2), kGeometry + "stored-metadata offsets are not monotonic");
  EXPECT_EQ(enc({1, 2}, "abc", 2), kGeometry + "stored-metadata final offset 2, bytes 3");

  struct Case {
    Buf region;
    uint32_t rows;
    std::string message;
  };
  // The truncated case has two rows and so needs three offsets but holds two. The others break one
  // rule each: zero first offset, no falling offsets, no end past the bytes, and a last offset
  // equal to the byte count.
  const Case cases[] = {
      {Buf{0, 0}, 0, kGeometry + "stored-metadata header is truncated"},
      {Buf{0, 0, 0, 0, 0, 0}, 0, kGeometry + "stored-metadata reserved field is truncated"},
      {metadata_region(1, {0, 1}, "a"), 2, kGeometry + "stored-metadata rows/reserved 1/0, expected 2/0"},
      {metadata_region(1, {0, 1}, "a", 1), 1, kGeometry + "stored-metadata rows/reserved 1/1, expected 1/0"},
      {metadata_region(2, {0, 1}, ""), 2, kGeometry + "stored-metadata offsets are truncated"},
      {metadata_region(1, {1, 1}, "a"), 1, kGeometry + "stored-metadata first offset is 1, expected zero"},
      {metadata_region(2, {0, 2, 1}, "ab"), 2, kGeometry + "stored-metadata row 1 is invalid"},
      {metadata_region(1, {0, 3}, "ab"), 1, kGeometry + "stored-metadata row 0 is invalid"},
      {metadata_region(1, {0, 1}, "ab"), 1, kGeometry + "stored-metadata final offset 1, bytes 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(decode_stored_metadata_region(c.region, c.rows)), c.message) << c.message;
  }
  // This claim needs 2^32 offsets. Adding one to the row count in 32 bits would wrap to 0 and ask
  // for none, so the size must be computed in a wider type.
  Buf huge = metadata_region(UINT32_MAX, {0}, "");
  huge.resize(100, 0);
  EXPECT_EQ(outcome(decode_stored_metadata_region(huge, UINT32_MAX)), kGeometry + "stored-metadata offsets are truncated");

  // Equal offsets are an empty row, not a missing one.
  const Fixture f = make(2, {{13, 1, metadata_region(2, {0, 0, 2}, "xy")}});
  auto view = read_stored_metadata_region(f.seg());
  ASSERT_TRUE(view.ok() && view->has_value()) << outcome(view);
  // Row 0 spans 0..0 and comes back as a present but empty value; only a row past the end, such as
  // row 2, gives no value.
  auto row0 = read_stored_metadata_row(**view, 0);
  ASSERT_TRUE(row0.has_value());
  EXPECT_TRUE(row0->empty());
  EXPECT_EQ(read_stored_metadata_row(**view, 1)->size(), 2u);
  EXPECT_FALSE(read_stored_metadata_row(**view, 2).has_value());
}

}  // namespace
}  // namespace qe
