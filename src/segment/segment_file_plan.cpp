/*
 * Lays out a segment file as a list of borrowed byte ranges and writes that list to disk. Planning
 * fixes the header length first, since it decides where the first region starts, then places and
 * hashes the regions, builds the checksum table over them and ends with a hash of everything
 * before the trailer. Writing goes to a temporary file that is read back and compared with the
 * same pieces before it is renamed to its final name. Both halves walk the pieces in order, so the
 * order of the list is the order of the bytes in the file.
 */
#include "segment/segment_file_plan.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "segment/checksum_pieces.h"
#include "segment/checksum_table.h"
#include "segment/file_frame.h"
#include "segment/segment_layout.h"
#include "sys/checksum.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Padding is shorter than one alignment unit.
constexpr uint8_t kZeros[kRegionAlignment] = {};

// Where one region goes: at `offset`, the next free offset after it.
Result<uint64_t, SegmentError> place_region(uint64_t offset, uint64_t length, uint64_t* next) {
  // offset arrives by value, so callers may pass the same variable as next and still get the
  // region's own start back. With 16 KiB alignment, a region of 20000 bytes at 16384 ends at 36384
  // and the next one starts at 49152.
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) return Err(SegmentError::geometry("region end overflow"));
  // Rounding up can add nearly one alignment unit, so an end above the last multiple that fits in
  // 64 bits is refused before it could wrap to a small offset.
  if (end > UINT64_MAX - kRegionAlignment + 1 || !align_region_offset(end, next)) {
    return Err(SegmentError::geometry("aligned offset overflow"));
  }
  return offset;
}

uint64_t length_of(std::span<const ByteView> pieces) {
  uint64_t length = 0;
  for (ByteView piece : pieces) length += piece.size();
  return length;
}

// The temporary file is read back this much at a time.
constexpr uint64_t kReadBackChunk = uint64_t{4} << 20;

// An empty directory gives the bare name, and "a" and "a/" both give "a/name".
std::string join_path(std::string_view directory, std::string_view name) {
  std::string out(directory);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

SegmentError short_write(const std::string& path, uint64_t retained, uint64_t expected) {
  return SegmentError::format(FormatError(path, FormatCheck::FileLength,
                                          "temporary segment write retained " + num(retained) + " bytes, expected " +
                                              num(expected)));
}

// The written file, read back a chunk at a time, must be the pieces.
Result<void, SegmentError> compare_written_file(StoreFileSystem& fs, const std::string& path,
                                                std::span<const ByteView> pieces, uint64_t length) {
  // Checking the length first catches a truncated or overlong file without reading its content.
  auto retained = fs.file_len(path);
  if (!retained.ok()) return Err(build_segment_io_error(path, retained.error()));
  if (*retained != length) return Err(short_write(path, *retained, length));
  // piece and at mark the next expected byte and carry over from chunk to chunk, because piece
  // ends and chunk ends need not coincide. A 10 MiB file is read as 4, 4 and 2 MiB, whatever the
  // sizes of its pieces.
  size_t piece = 0;
  uint64_t at = 0;
  for (uint64_t offset = 0; offset < length;) {
    const uint64_t want = std::min(kReadBackChunk, length - offset);
    auto chunk = fs.read_range(path, offset, want);
    if (!chunk.ok()) return Err(build_segment_io_error(path, chunk.error()));
    // A short read is reported by how far the file got: 1 MiB returned for the chunk at 8 MiB
    // counts as 9 MiB retained.
    if (chunk->size() != want) return Err(short_write(path, offset + chunk->size(), length));
    uint64_t compared = 0;
    while (compared < want) {
      // A loop rather than a single step, so that empty pieces are skipped too; otherwise take
      // could be 0 and the comparison would never advance.
      while (piece < pieces.size() && at == pieces[piece].size()) {
        ++piece;
        at = 0;
      }
      if (piece == pieces.size()) return Err(SegmentError::geometry("segment pieces are shorter than the file"));
      // Compares up to whichever ends first, the chunk or the current piece.
      const uint64_t take = std::min<uint64_t>(want - compared, pieces[piece].size() - at);
      if (!std::equal(chunk->begin() + static_cast<std::ptrdiff_t>(compared),
                      chunk->begin() + static_cast<std::ptrdiff_t>(compared + take),
                      pieces[piece].begin() + static_cast<std::ptrdiff_t>(at))) {
        return Err(SegmentError::format(
            FormatError(path, FormatCheck::FileChecksum, "temporary segment bytes differ from the encoded image")));
      }
      compared += take;
      at += take;
    }
    offset += want;
  }
  return Ok{};
}

uint64_t hash_of(std::span<const ByteView> pieces) {
  size_t piece = 0;
  uint64_t at = 0;
  return hash_piece_bytes(pieces, piece, at, length_of(pieces));
}

}  // namespace

uint16_t current_region_version(uint16_t family) {
  const std::optional<FormatFamily> entry = format_family_entry(family);
  // A family without an entry gets version 1.
  return entry ? entry->current : 1;
}

Result<SegmentFilePlan, SegmentError> plan_segment_file(const SegmentImageInfo& info,
                                                        std::span<const RegionPieces> encoded,
                                                        std::span<const RegionPieces> copied) {
  // k counts the directory entries: one for each region plus one for the checksum table. Two
  // encoded regions and one copied region give k = 4, and h is four entries plus the fixed part.
  uint64_t k = 0;
  uint64_t h = 0;
  if (__builtin_add_overflow(uint64_t{encoded.size()}, uint64_t{copied.size()}, &k) ||
      __builtin_add_overflow(k, uint64_t{1}, &k) || __builtin_mul_overflow(k, kRegionEntryLen, &h) ||
      __builtin_add_overflow(h, kSegmentHeaderFixedLen, &h)) {
    return Err(SegmentError::geometry("header length overflow"));
  }
  uint64_t offset = 0;
  if (!align_region_offset(h, &offset)) return Err(SegmentError::geometry("aligned offset overflow"));

  SegmentHeader header;
  header.id = info.id;
  header.row_count = info.row_count;
  header.dims = info.dims;
  header.scheme = static_cast<QuantizationScheme>(info.scheme);
  header.header_length = h;
  // sources runs parallel to header.directory, one element per region in the same order; the piece
  // loop below pairs the two by index.
  std::vector<ChecksumPieces> sources;
  sources.reserve(encoded.size() + copied.size());
  for (const RegionPieces& r : encoded) {
    const uint64_t length = length_of(r.pieces);
    QE_TRY(uint64_t at, place_region(offset, length, &offset));
    header.directory.push_back({r.kind, r.version, 0, at, length, hash_of(r.pieces)});
    sources.push_back({r.kind, r.pieces});
  }
  for (const RegionPieces& r : copied) {
    // The directory already holds the encoded regions and the copied ones placed so far, so a kind
    // repeated within copied is refused as well. ChecksumTable needs its own test because its
    // entry is added only after this loop.
    const bool conflict =
        r.kind == RegionKind::ChecksumTable ||
        std::any_of(header.directory.begin(), header.directory.end(), [&](const RegionEntry& e) { return e.kind == r.kind; });
    if (conflict) {
      return Err(SegmentError::geometry("copied region kind " + num(region_kind_number(r.kind)) +
                                        " conflicts with the rewritten segment"));
    }
    const uint64_t length = length_of(r.pieces);
    QE_TRY(uint64_t at, place_region(offset, length, &offset));
    header.directory.push_back({r.kind, r.version, 0, at, length, hash_of(r.pieces)});
    sources.push_back({r.kind, r.pieces});
  }
  SegmentFilePlan plan;
  QE_TRY(plan.table, hash_checksum_table_piece_chunks(sources));
  // offset is now the aligned position after the last region, where the table starts. The trailer
  // follows the table directly, without padding.
  uint64_t table_end = 0;
  uint64_t file_length = 0;
  if (__builtin_add_overflow(offset, uint64_t{plan.table.size()}, &table_end)) {
    return Err(SegmentError::geometry("file length overflow"));
  }
  if (__builtin_add_overflow(table_end, kSegmentTrailerLen, &file_length)) {
    return Err(SegmentError::geometry("file trailer overflow"));
  }
  // This entry must come last: it has no counterpart in sources, and the loop that lists the
  // regions stops one entry short of the end. The table's own hash is kept here, in the header.
  header.directory.push_back({RegionKind::ChecksumTable, current_region_version(kFamilyChecksumTable), 0, offset,
                              plan.table.size(), xxh3_64(plan.table)});
  header.file_length = file_length;

  plan.header = encode_segment_header(header);
  // The region offsets were derived from h, so an encoded header of another length would not match
  // the layout it describes.
  if (plan.header.size() != h) {
    return Err(SegmentError::geometry("encoded header length " + num(plan.header.size()) + ", declared " + num(h)));
  }
  // Header, then each region (the table last) after the zeros up to its offset.
  plan.pieces.push_back(plan.header);
  uint64_t at = plan.header.size();
  // Fills the gap up to target with zeros and moves at there. After a region ending at 36384, a
  // target of 49152 adds 12768 zeros; when at is already there, nothing is added.
  const auto pad_to = [&](uint64_t target) {
    if (target > at) plan.pieces.push_back(ByteView(kZeros, static_cast<size_t>(target - at)));
    at = std::max(at, target);
  };
  for (size_t i = 0; i + 1 < header.directory.size(); ++i) {
    pad_to(header.directory[i].offset);
    for (ByteView piece : sources[i].pieces) plan.pieces.push_back(piece);
    at += header.directory[i].length;
  }
  pad_to(header.directory.back().offset);
  plan.pieces.push_back(plan.table);
  at += plan.table.size();
  // The digest covers the header, the padding, the regions and the table, so it can be taken only
  // once all of them are listed. The trailer is filled before it is listed, since its piece
  // borrows the finished buffer.
  Xxh3Stream whole;
  for (ByteView piece : plan.pieces) whole.update(piece);
  append_u64(plan.trailer, whole.digest());
  plan.pieces.push_back(plan.trailer);
  at += plan.trailer.size();
  // at has added up what was really listed, which checks the length already written into the
  // header.
  if (at != file_length) {
    return Err(SegmentError::geometry("encoded file length " + num(at) + ", declared " + num(file_length)));
  }
  plan.file_length = file_length;
  return plan;
}

// Nothing is cleaned up on failure. An error before the rename can leave the temporary file
// behind, while one from the directory sync comes when the final name is already in place.
Result<SegmentMeta, SegmentError> write_segment_pieces(StoreFileSystem& fs, std::string_view directory,
                                                       const SegmentImageInfo& info, SyncMode file_sync,
                                                       SyncMode directory_sync, std::span<const ByteView> pieces,
                                                       uint64_t length) {
  const std::string final_path = join_path(directory, format_segment_file_name(info.id));
  const std::string temporary_path = join_path(directory, segment_temporary_file_name(info.id));
  // An empty list still creates an empty temporary file, which passes the comparison only if
  // length is 0.
  const ByteView first = pieces.empty() ? ByteView() : pieces.front();
  if (auto w = fs.write_file(temporary_path, first); !w.ok()) return Err(build_segment_io_error(temporary_path, w.error()));
  if (pieces.size() > 1) {
    auto file = fs.open_append(temporary_path);
    if (!file.ok()) return Err(build_segment_io_error(temporary_path, file.error()));
    if (auto a = (*file)->append_vectored(pieces.subspan(1)); !a.ok())
      return Err(build_segment_io_error(temporary_path, a.error()));
  }
  // The comparison and the file sync both come before the rename, so a file that differs from its
  // pieces or could not be synced does not get the final name. The directory sync has to follow
  // the rename, as it is the new name that it makes durable.
  QE_TRY_VOID(compare_written_file(fs, temporary_path, pieces, length));
  if (auto s = sync_file_with_mode(fs, temporary_path, file_sync); !s.ok()) {
    return Err(build_segment_io_error(temporary_path, s.error()));
  }
  if (auto r = fs.rename(temporary_path, final_path); !r.ok()) return Err(build_segment_io_error(final_path, r.error()));
  if (auto s = sync_directory_with_mode(fs, directory, directory_sync); !s.ok()) {
    return Err(build_segment_io_error(directory, s.error()));
  }
  // Only these fields are set; the rest of the meta keeps its defaults. length can serve as the
  // file size because the read-back has matched it against the file.
  SegmentMeta meta;
  meta.id = info.id;
  meta.row_count = info.row_count;
  meta.scheme = static_cast<QuantizationScheme>(info.scheme);
  meta.dims = info.dims;
  meta.file_size = length;
  return meta;
}

Bytes join_pieces(std::span<const ByteView> pieces) {
  Bytes out;
  out.reserve(static_cast<size_t>(length_of(pieces)));
  for (ByteView piece : pieces) append_bytes(out, piece);
  return out;
}

}  // namespace qe
