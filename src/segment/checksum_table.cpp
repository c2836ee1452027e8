/*
 * Builds, decodes and looks up the table of per-chunk XXH3-64 hashes, and uses it to check one
 * chunk of a region. Building goes through hash_checksum_table_piece_chunks, whether a region
 * comes whole or in pieces. Decoding and lookup share the prefix and entry readers, so both refuse
 * the same malformed tables. verify_region_chunk ties these together: it finds the region, looks
 * up the stored hash, hashes the bytes present and returns them only when the two agree.
 */
#include "segment/checksum_table.h"

#include <algorithm>
#include <string>

#include "segment/bounded_region_reader.h"
#include "segment/checksum_pieces.h"
#include "segment/file_frame.h"
#include "sys/checksum.h"

namespace qe {

namespace {

constexpr std::string_view kReaderName = "checksum-table";

// The chunk must start inside the region, as verify_region_chunk checks first. The last chunk may
// be short: in a region of 150,000 bytes chunk 2 covers 131,072 to 150,000. The product is taken
// in 64 bits because chunk 65,536 already starts at 2^32.
ByteView chunk_bytes(ByteView region, uint32_t chunk) {
  const uint64_t start = uint64_t{kChecksumChunkSize} * chunk;
  const uint64_t end = std::min<uint64_t>(start + kChecksumChunkSize, region.size());
  return region.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Reads N and the chunk size; leaves the reader at the first entry.
Result<uint32_t, SegmentError> read_table_prefix(BoundedRegionReader& reader) {
  QE_TRY(const uint32_t count, reader.read_u32());
  QE_TRY(const uint32_t chunk_size, reader.read_u32());
  // Chunk indexes only mean the same byte ranges under the same chunk size, so a table cut any
  // other way is refused.
  if (chunk_size != kChecksumChunkSize) {
    return Err(SegmentError::geometry("checksum chunk size " + std::to_string(chunk_size) + ", expected " +
                                      std::to_string(kChecksumChunkSize)));
  }
  return count;
}

// Fields are read in the order the builder appends them, 2 + 2 + 4 + 8 bytes. The kind number is
// carried over as it stands, without a check that it names a known region.
Result<ChecksumTableEntry, SegmentError> read_table_entry(BoundedRegionReader& reader) {
  ChecksumTableEntry e;
  QE_TRY(const uint16_t kind, reader.read_u16());
  QE_TRY(e.reserved, reader.read_u16());
  QE_TRY(e.chunk, reader.read_u32());
  QE_TRY(e.checksum, reader.read_u64());
  e.kind = static_cast<RegionKind>(kind);
  if (e.reserved != 0) return Err(SegmentError::geometry("checksum-table reserved field is non-zero"));
  return e;
}

}  // namespace

uint64_t hash_piece_bytes(std::span<const ByteView> pieces, size_t& piece, uint64_t& at, uint64_t length) {
  // Steps over empty pieces and over a piece that the previous call used up exactly, since the
  // single-piece path below leaves `at` at the piece's end.
  while (piece < pieces.size() && at == pieces[piece].size()) {
    ++piece;
    at = 0;
  }
  // Within one piece: hashed in one call.
  if (piece < pieces.size() && pieces[piece].size() - at >= length) {
    const uint64_t h = xxh3_64(pieces[piece].data() + at, static_cast<size_t>(length));
    at += length;
    return h;
  }
  // The range crosses a piece boundary. With pieces of 10 and 20 bytes, 15 bytes from the start
  // are taken as 10 and then 5, leaving piece 1, byte 5. The streamed digest equals the one-shot
  // hash of the same bytes, so how a region is split does not change its table.
  Xxh3Stream stream;
  while (length > 0 && piece < pieces.size()) {
    const uint64_t take = std::min<uint64_t>(length, pieces[piece].size() - at);
    stream.update(pieces[piece].data() + at, static_cast<size_t>(take));
    at += take;
    length -= take;
    if (at == pieces[piece].size()) {
      ++piece;
      at = 0;
    }
  }
  return stream.digest();
}

Result<Bytes, SegmentError> hash_checksum_table_piece_chunks(std::span<const ChecksumPieces> regions) {
  // Entries are counted before anything is written because the count is the table's first field.
  uint64_t total = 0;
  for (const ChecksumPieces& r : regions) {
    uint64_t length = 0;
    for (ByteView piece : r.pieces) length += piece.size();
    total += checksum_chunk_count(length);
  }
  if (total > UINT32_MAX) return Err(SegmentError::geometry("checksum table entry count exceeds u32"));
  Bytes out;
  out.reserve(static_cast<size_t>(kChecksumTableHeaderLen + kChecksumTableEntryLen * total));
  append_u32(out, static_cast<uint32_t>(total));
  append_u32(out, kChecksumChunkSize);
  for (const ChecksumPieces& r : regions) {
    uint64_t length = 0;
    for (ByteView piece : r.pieces) length += piece.size();
    const uint64_t chunks = checksum_chunk_count(length);
    // The position carries over from chunk to chunk, so a chunk may start in the middle of a
    // piece. It restarts with each region, as does the chunk index.
    size_t piece = 0;
    uint64_t at = 0;
    for (uint64_t j = 0; j < chunks; ++j) {
      const uint64_t chunk_length = std::min<uint64_t>(kChecksumChunkSize, length - j * kChecksumChunkSize);
      append_u16(out, region_kind_number(r.kind));
      append_u16(out, 0);
      // The cast loses nothing, since the total over all regions was checked to fit in a u32.
      append_u32(out, static_cast<uint32_t>(j));
      append_u64(out, hash_piece_bytes(r.pieces, piece, at, chunk_length));
    }
  }
  return out;
}

Result<Bytes, SegmentError> hash_checksum_table_chunks(std::span<const ChecksumSource> regions) {
  std::vector<ChecksumPieces> pieces;
  pieces.reserve(regions.size());
  // Each source becomes a one-piece region whose span points at the caller's own view, so
  // `regions` must stay in place until the call below returns.
  for (const ChecksumSource& r : regions) pieces.push_back({r.kind, std::span<const ByteView>(&r.bytes, 1)});
  return hash_checksum_table_piece_chunks(pieces);
}

Result<std::vector<ChecksumTableEntry>, SegmentError> decode_checksum_table(ByteView table) {
  BoundedRegionReader reader(kReaderName, table);
  QE_TRY(const uint32_t count, read_table_prefix(reader));
  std::vector<ChecksumTableEntry> entries;
  // Never reserve more than the bytes present can hold.
  entries.reserve(std::min<uint64_t>(count, reader.remaining() / kChecksumTableEntryLen));
  // The count comes from the table itself. One that is too large ends in a truncation error at the
  // first entry not fully present, and one that is too small leaves trailing bytes, refused below.
  for (uint32_t i = 0; i < count; ++i) {
    QE_TRY(ChecksumTableEntry e, read_table_entry(reader));
    entries.push_back(e);
  }
  if (reader.remaining() != 0) return Err(SegmentError::geometry(reader.trailing_bytes_text()));
  return entries;
}

Result<uint64_t, SegmentError> find_chunk_checksum(ByteView table, RegionKind kind, uint32_t chunk) {
  BoundedRegionReader reader(kReaderName, table);
  QE_TRY(const uint32_t count, read_table_prefix(reader));
  std::optional<uint64_t> found;
  // The scan goes on after a match, so that later entries can replace it and a malformed table
  // fails whichever chunk was asked for.
  for (uint32_t i = 0; i < count; ++i) {
    QE_TRY(const ChecksumTableEntry e, read_table_entry(reader));
    if (e.kind == kind && e.chunk == chunk) found = e.checksum;  // a later entry replaces an earlier one
  }
  if (reader.remaining() != 0) return Err(SegmentError::geometry(reader.trailing_bytes_text()));
  if (!found) {
    return Err(SegmentError::geometry("checksum table has no " + region_kind_name(kind) + " chunk " +
                                      std::to_string(chunk)));
  }
  return *found;
}

Result<ByteView, SegmentError> verify_region_chunk(const SegmentImage& image, RegionKind kind, uint32_t chunk) {
  const RegionEntry* entry = find_region_entry(*image.header, kind);
  if (entry == nullptr) return Err(SegmentError::missing_region(kind));
  QE_TRY(const ByteView region, check_region_range(image.bytes, *entry));
  // An empty region has no chunk at all, so even chunk 0 is refused here.
  if (uint64_t{kChecksumChunkSize} * chunk >= region.size()) {
    return Err(SegmentError::geometry("chunk " + std::to_string(chunk) + " is outside " +
                                      region_kind_name(kind)));
  }
  QE_TRY(const ByteView table, read_verified_region(image, RegionKind::ChecksumTable));
  QE_TRY(const uint64_t stored, find_chunk_checksum(table, kind, chunk));
  const ByteView bytes = chunk_bytes(region, chunk);
  const uint64_t computed = xxh3_64(bytes);
  if (computed != stored) {
    // The error names the segment, region and chunk in its text and also carries both checksums as
    // values.
    return Err(SegmentError::format(FormatError(
        "segment:" + image.header->id.hex() + ":" + region_kind_name(kind) + ":chunk-" + std::to_string(chunk),
        FormatCheck::BlockChecksum, "expected " + format_checksum(stored) + ", computed " + format_checksum(computed),
        ChecksumMismatch{stored, computed})));
  }
  return bytes;
}

}  // namespace qe
