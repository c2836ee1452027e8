/*
 * Packs each row's metadata bytes into one region and reads them back. Encoding tests the caller's
 * end offsets in full before it builds any output, and decoding tests the stored offsets again
 * before it returns a view. The view borrows the region's memory and is usable only while that
 * memory lives. Reading from a segment image looks for a directory entry, then verifies the region
 * and decodes it against the header's row count.
 */
#include "segment/stored_metadata_region.h"

#include <string>

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

SegmentError invalid(std::string text) { return SegmentError::geometry(std::move(text)); }

}  // namespace

Result<Bytes, SegmentError> encode_stored_metadata_region(std::span<const uint64_t> end_offsets, ByteView bytes,
                                                          uint32_t rows) {
  if (end_offsets.size() != rows) {
    return Err(invalid("stored-metadata offsets " + num(end_offsets.size()) + ", expected " + num(rows)));
  }
  uint64_t prev = 0;
  // Equal neighbours are allowed and mean an empty row: ends 3, 3, 5 over 5 bytes give rows of 3,
  // 0 and 2 bytes.
  for (uint64_t end : end_offsets) {
    if (end < prev) return Err(invalid("stored-metadata offsets are not monotonic"));
    prev = end;
  }
  // As the ends never fall, matching the last one to the payload size bounds them all; with no
  // rows the payload must be empty.
  if (prev != bytes.size()) {
    return Err(invalid("stored-metadata final offset " + num(prev) + ", bytes " + num(bytes.size())));
  }
  uint64_t total = 16 + 8 * uint64_t{rows};  // < 2^36
  if (__builtin_add_overflow(total, uint64_t{bytes.size()}, &total)) {
    return Err(invalid("stored-metadata length overflow"));
  }
  Bytes out;
  out.reserve(static_cast<size_t>(total));
  append_u32(out, rows);
  append_u32(out, 0);
  // This extra zero offset lets a reader take row r from offsets r and r + 1, with no special case
  // for row 0.
  append_u64(out, 0);
  for (uint64_t end : end_offsets) append_u64(out, end);
  append_bytes(out, bytes);
  return out;
}

Result<StoredMetadataView, SegmentError> decode_stored_metadata_region(ByteView region, uint32_t rows) {
  if (region.size() < 4) return Err(invalid("stored-metadata header is truncated"));
  if (region.size() < 8) return Err(invalid("stored-metadata reserved field is truncated"));
  const uint32_t stored_rows = load_u32(region.data());
  const uint32_t reserved = load_u32(region.data() + 4);
  if (stored_rows != rows || reserved != 0) {
    return Err(invalid("stored-metadata rows/reserved " + num(stored_rows) + "/" + num(reserved) +
                       ", expected " + num(rows) + "/0"));
  }
  // For 3 rows this is 40, and the table spans bytes 8 to 40, four offsets. The size test below
  // also makes offset 0 readable when there are no rows.
  const uint64_t bytes_at = 16 + 8 * uint64_t{rows};
  if (region.size() < bytes_at) return Err(invalid("stored-metadata offsets are truncated"));
  StoredMetadataView view;
  view.rows = rows;
  view.offsets = region.subspan(8, static_cast<size_t>(bytes_at - 8));
  view.bytes = region.subspan(static_cast<size_t>(bytes_at));
  if (view.offset(0) != 0) {
    return Err(invalid("stored-metadata first offset is " + num(view.offset(0)) + ", expected zero"));
  }
  uint64_t sum = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint64_t begin = view.offset(r);
    const uint64_t end = view.offset(uint64_t{r} + 1);
    if (end < begin || end > view.bytes.size()) {
      return Err(invalid("stored-metadata row " + num(r) + " is invalid"));
    }
    if (__builtin_add_overflow(sum, end - begin, &sum)) return Err(invalid("stored-metadata length overflow"));
  }
  if (sum != view.bytes.size()) {
    return Err(invalid("stored-metadata final offset " + num(sum) + ", bytes " + num(view.bytes.size())));
  }
  return view;
}

Result<std::optional<StoredMetadataView>, SegmentError> read_stored_metadata_region(const SegmentImage& image) {
  if (find_region_entry(*image.header, RegionKind::StoredMetadata) == nullptr) {
    return std::optional<StoredMetadataView>();
  }
  QE_TRY(const ByteView region, read_verified_region(image, RegionKind::StoredMetadata));
  QE_TRY(StoredMetadataView view, decode_stored_metadata_region(region, image.header->row_count));
  return std::optional<StoredMetadataView>(view);
}

std::optional<ByteView> read_stored_metadata_row(const StoredMetadataView& view, uint64_t row) {
  if (row >= view.rows) return std::nullopt;
  const uint64_t begin = view.offset(row);
  const uint64_t end = view.offset(row + 1);
  // Repeats the range test so that a view filled in without decoding cannot make the length wrap
  // or the slice run past the payload.
  if (begin > end || end > view.bytes.size()) return std::nullopt;
  return view.bytes.subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace qe
