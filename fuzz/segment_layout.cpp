// Fuzzes the sealed segment header and directory parser, the ChecksumTable
// reader and the region body decoders. Any bytes must parse or fail with an
// error; every body that decodes must re-encode to exactly the same bytes
// (the formats are canonical), and the directory overlap check must agree
// with the plain pairwise rule.
#include <xxhash.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "segment/alive_region.h"
#include "segment/checksum_table.h"
#include "segment/document_versions_region.h"
#include "segment/segment_layout.h"
#include "segment/stored_metadata_region.h"
#include "segment/stored_text_region.h"
#include "segment/vector_region.h"

namespace {

using namespace qe;

// Aborts rather than using assert, so a broken rule still ends the run in a build with NDEBUG.
void require(bool condition) {
  if (!condition) std::abort();
}

bool same(const Bytes& a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

void fuzz_alive(ByteView in) {
  auto r = decode_alive_region(in);
  if (!r.ok()) {
    (void)r.error().message();
    return;
  }
  // Every row must be either alive or deleted. Only the alive set goes back to the encoder, so the
  // deleted set is checked by this count alone.
  require(r->alive.cardinality() + r->deleted.cardinality() == r->row_count);
  require(same(encode_alive_region(r->row_count, r->alive), in));
}

void fuzz_vector_header(ByteView in) {
  auto r = parse_vector_region_header(in);
  if (!r.ok()) {
    (void)r.error().message();
    return;
  }
  // Only the 32-byte header is compared. Taking first(32) relies on the parser having refused
  // shorter input.
  require(same(encode_vector_region_header(*r), in.first(32)));
}

void fuzz_stored_text(ByteView in) {
  // The decoder needs the row count from its caller, so the first four bytes of the same body
  // supply it; a shorter body is tried with 0 rows.
  const uint32_t rows = in.size() >= 4 ? load_u32(in.data()) : 0;
  auto r = decode_stored_text_region(in, rows);
  if (!r.ok()) {
    (void)r.error().message();
    return;
  }
  std::vector<uint8_t> presence;
  std::vector<uint64_t> ends;
  for (uint32_t row = 0; row < rows; ++row) {
    const StoredTextRow t = read_stored_text_row(*r, row);
    require(t.status != StoredTextRow::Status::Invalid);
    // An end offset alone cannot tell a row without text from a row with empty text, so presence
    // is gathered beside the ends for the encoder.
    presence.push_back(t.status == StoredTextRow::Status::Text ? 1 : 0);
    ends.push_back(r->end_offset(row));
  }
  // One past the last row must be refused: with 3 rows, rows 0 to 2 read and row 3 is Invalid.
  require(read_stored_text_row(*r, rows).status == StoredTextRow::Status::Invalid);
  auto again = encode_stored_text_region(presence, ends, r->text, rows);
  require(again.ok() && same(*again, in));
}

void fuzz_stored_metadata(ByteView in) {
  const uint32_t rows = in.size() >= 4 ? load_u32(in.data()) : 0;
  auto r = decode_stored_metadata_region(in, rows);
  if (!r.ok()) {
    (void)r.error().message();
    return;
  }
  std::vector<uint64_t> ends;
  for (uint32_t row = 0; row < rows; ++row) {
    require(read_stored_metadata_row(*r, row).has_value());
    // The encoder takes row ends only, and the end of a row is offset entry row + 1, so row 0 adds
    // offset(1).
    ends.push_back(r->offset(uint64_t{row} + 1));
  }
  auto again = encode_stored_metadata_region(ends, r->bytes, rows);
  require(again.ok() && same(*again, in));
}

// Two readers of the same bytes must agree: if the full decode fails, the single lookup must fail
// too, and otherwise it must return what a scan of the decoded entries finds.
void fuzz_checksum_table(ByteView in, uint16_t kind, uint32_t chunk) {
  auto all = decode_checksum_table(in);
  auto one = find_chunk_checksum(in, static_cast<RegionKind>(kind), chunk);
  if (!all.ok()) {
    require(!one.ok());
    return;
  }
  std::optional<uint64_t> last;
  for (const ChecksumTableEntry& e : *all) {
    // Keeps overwriting, so the last duplicate wins: checksums 5 then 9 for the same kind and
    // chunk make 9 the expected answer.
    if (region_kind_number(e.kind) == kind && e.chunk == chunk) last = e.checksum;
  }
  require(one.ok() == last.has_value());
  if (last) require(*one == *last);
}

void fuzz_document_versions(ByteView in, uint64_t row) {
  auto r = document_version_at(in, row);
  // A row takes 24 bytes, so a successful read of row 2 needs at least 72. A failed read is
  // accepted without further checks.
  if (r.ok()) require(r->has_value() && in.size() >= 24 * row + 24);
}

// Each region of a parsed directory goes through its decoder as found.
void decode_regions(const SegmentImage& image) {
  for (const RegionEntry& e : image.header->directory) {
    auto range = check_region_range(image.bytes, e);
    require(range.ok());  // placement already bounded every region
    switch (e.kind) {
      case RegionKind::Alive: fuzz_alive(*range); break;
      case RegionKind::VectorCodes:
      case RegionKind::VectorFactors:
      case RegionKind::VectorRescore: fuzz_vector_header(*range); break;
      case RegionKind::StoredText: fuzz_stored_text(*range); break;
      case RegionKind::StoredMetadata: fuzz_stored_metadata(*range); break;
      case RegionKind::ChecksumTable: fuzz_checksum_table(*range, 2, 0); break;
      default: break;
    }
    (void)verify_region_chunk(image, e.kind, 0);
  }
  (void)read_stored_text_region(image);
  (void)read_stored_metadata_region(image);
  (void)read_document_version_row(image, [&](const RegionEntry& e) { return check_document_versions_region(image, e); }, 0);
}

void fuzz_raw_segment(ByteView in) {
  SegmentId id;
  // Takes the expected id from the input's own id field, so an id mismatch does not end the parse
  // early.
  if (in.size() >= 48) std::memcpy(id.bytes.data(), in.data() + 32, 16);
  auto r = parse_segment_header("fuzz", in, in.size(), id);
  if (!r.ok()) {
    (void)r.error().message();
    return;
  }
  // The image holds a pointer into r, so r must outlive it.
  const SegmentImage image{in, &*r};
  decode_regions(image);
}

// The input supplies the segment prefix and directory; the frame, header
// length, checksum and file size are made valid here, and offsets and
// lengths are folded into a small file, so the fuzzer spends its time on the
// directory rules rather than on finding a checksum.
void fuzz_framed_segment(ByteView in) {
  // Room for the furthest folded region: offset 65536 plus length 19999 ends at 85535, just before
  // the last 8 bytes.
  constexpr uint64_t kFile = 4 * 16384 + 20000 + 8;
  if (in.size() < 24) return;
  const size_t k = std::min<size_t>((in.size() - 24) / 32, 64);
  // 64 bytes of prefix, 32 per entry and 8 of checksum. With 64 entries this is 2120, well below
  // the first region offset of 16384.
  const uint64_t h = 72 + 32 * k;
  Bytes image(kFile, 0);
  std::memcpy(image.data(), "VEZOVEZI", 8);
  store_u16(image.data() + 8, 2);
  store_u16(image.data() + 10, 1);
  store_u64(image.data() + 16, h);
  store_u64(image.data() + 24, kFile);
  std::memcpy(image.data() + 32, in.data(), 24);
  // Must follow the copy above, which also covers these two bytes; the count then matches the
  // entries really written.
  store_u16(image.data() + 52, static_cast<uint16_t>(k));
  for (size_t i = 0; i < k; ++i) {
    uint8_t* e = image.data() + 64 + 32 * i;
    std::memcpy(e, in.data() + 24 + 32 * i, 32);
    uint64_t offset = load_u64(e + 8), length = load_u64(e + 16);
    // Values with the top bit set stay as they are, so huge offsets and lengths still reach the
    // range checks. Otherwise offset 5 becomes 32768 and length 20001 becomes 1. Lengths may
    // exceed the 16384 spacing, so neighbours can overlap.
    if ((offset >> 63) == 0) offset = (offset % 4 + 1) * 16384;
    if ((length >> 63) == 0) length %= 20000;
    store_u64(e + 8, offset);
    store_u64(e + 16, length);
  }
  // Has to be the last write to the header, since it hashes everything before its own 8 bytes.
  store_u64(image.data() + h - 8, XXH3_64bits(image.data(), h - 8));
  // Region bytes: repeat the input so the bodies are not all zero.
  for (size_t at = std::max<uint64_t>(h, 16384), i = 0; at < kFile - 8; ++at, ++i) image[at] = in[i % in.size()];
  SegmentId id;
  std::memcpy(id.bytes.data(), in.data(), 16);
  auto r = parse_segment_header("fuzz", image, image.size(), id);
  if (!r.ok()) {
    (void)r.error().message();
    return;
  }
  Bytes header = encode_segment_header(*r);
  // A header byte that the parser accepts but does not keep would show up here as a difference.
  require(same(header, ByteView(image).first(h)));
  const SegmentImage view{image, &*r};
  decode_regions(view);
}

// check_region_order against the pairwise rule written the slow way.
void fuzz_region_order(ByteView in) {
  std::vector<RegionEntry> entries;
  for (size_t at = 0; at + 4 <= in.size() && entries.size() < 24; at += 4) {
    RegionEntry e;
    // The index serves as the kind, so each entry is distinct and the error text can be tied to
    // one of them.
    e.kind = static_cast<RegionKind>(entries.size());
    // Offsets stay below 1024 and lengths below 256 so that collisions are common. Bytes 10, 5, 1,
    // 20 give offset 266 and length 20.
    e.offset = in[at] | (in[at + 1] & 0x3) << 8;
    e.length = in[at + 2] % 3 == 0 ? 0 : in[at + 3];
    entries.push_back(e);
  }
  bool overlap = false;
  size_t fi = 0, fj = 0;
  for (size_t i = 0; i < entries.size() && !overlap; ++i) {
    for (size_t j = i + 1; j < entries.size() && !overlap; ++j) {
      const RegionEntry &a = entries[i], &b = entries[j];
      // Touching regions do not overlap: 0 to 10 and 10 to 15 pass. An empty region strictly
      // inside another does count, but one at its start does not.
      if (a.offset < b.offset + b.length && b.offset < a.offset + a.length) {
        overlap = true;
        fi = i;
        fj = j;
      }
    }
  }
  auto r = check_region_order(entries);
  require(r.ok() == !overlap);
  if (overlap) {
    // The error must name the later-starting region of the first overlapping pair in index order,
    // with a tie going to the higher index. Offsets 100 and 120 with length 50 expect the one that
    // begins at 120.
    const bool j_later = entries[fj].offset >= entries[fi].offset;
    const RegionEntry& later = j_later ? entries[fj] : entries[fi];
    const std::string expected =
        "region " + std::to_string(region_kind_number(later.kind)) + " begins " + std::to_string(later.offset);
    const auto* geometry = r.error().as<SegmentError::Geometry>();
    require(geometry != nullptr && geometry->text.rfind(expected, 0) == 0);
  }
}

}  // namespace

// The first byte picks the target and the rest is its body. For some targets that byte also
// supplies parameters: 51 looks up kind 3, chunk 0 in a checksum table, and 25 reads document
// version row 2.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0: fuzz_raw_segment(in); break;
    case 1: fuzz_framed_segment(in); break;
    case 2: fuzz_alive(in); break;
    case 3: fuzz_vector_header(in); break;
    case 4: fuzz_stored_text(in); break;
    case 5: fuzz_stored_metadata(in); break;
    case 6: fuzz_checksum_table(in, data[0] % 16, data[0] / 16 % 3); break;
    case 7: fuzz_document_versions(in, data[0] / 9); break;
    case 8: fuzz_region_order(in); break;
  }
  return 0;
}
