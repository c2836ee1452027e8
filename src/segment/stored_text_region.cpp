/*
 * Packs each row's optional UTF-8 text into a region made of a presence bitmap, end offsets and
 * joined text, and reads it back. Encoding takes one presence byte per row and folds these into
 * bits; decoding holds the stored bytes to the same rules on offsets and UTF-8, and also wants the
 * bitmap's spare bits clear. An absent row owns no bytes, but a present row may be empty too, so
 * only the presence bit tells the two apart. Views and row texts point into the region's memory.
 */
#include "segment/stored_text_region.h"

#include "sys/utf8_check.h"

#include <string>

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Widened before the 7 is added, so a row count near 2^32 cannot wrap; 9 rows need 2 bytes and 0
// rows need none.
uint64_t presence_bytes(uint32_t rows) { return (uint64_t{rows} + 7) / 8; }

SegmentError invalid(std::string text) { return SegmentError::geometry(std::move(text)); }

// Needs begin <= end <= bytes.size(), tested by the caller beforehand; a smaller end would wrap
// the length.
ByteView slice(ByteView bytes, uint64_t begin, uint64_t end) {
  return bytes.subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace

Result<Bytes, SegmentError> encode_stored_text_region(std::span<const uint8_t> presence,
                                                      std::span<const uint64_t> end_offsets, ByteView text,
                                                      uint32_t rows) {
  if (presence.size() != rows || end_offsets.size() != rows) {
    return Err(invalid("stored-text presence/offset rows " + num(presence.size()) + "/" +
                       num(end_offsets.size()) + ", expected " + num(rows)));
  }
  uint64_t prev = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint64_t end = end_offsets[r];
    if (presence[r] > 1) {
      return Err(invalid("stored-text presence row " + num(r) + " is " + num(presence[r]) +
                         ", expected 0 or 1"));
    }
    if (end < prev) return Err(invalid("stored-text offsets are not monotonic"));
    if (presence[r] == 0 && end != prev) {
      return Err(invalid("stored-text absent row " + num(r) + " owns bytes " + num(prev) + ".." + num(end)));
    }
    // Must come before the UTF-8 test, which slices the text up to this end.
    if (end > text.size()) return Err(invalid("stored-text row " + num(r) + " exceeds payload"));
    if (presence[r] == 1 && !is_valid_utf8(slice(text, prev, end))) {
      return Err(invalid("stored-text row " + num(r) + " is not UTF-8"));
    }
    prev = end;
  }
  if (prev != text.size()) {
    return Err(invalid("stored-text final offset " + num(prev) + ", bytes " + num(text.size())));
  }
  const uint64_t p = presence_bytes(rows);
  uint64_t total = 8 + p + 8 * uint64_t{rows};  // < 2^36
  if (__builtin_add_overflow(total, uint64_t{text.size()}, &total)) {
    return Err(invalid("stored-text length overflow"));
  }
  Bytes out;
  out.reserve(static_cast<size_t>(total));
  append_u32(out, rows);
  append_u32(out, 0);
  // Zeroes the bitmap first, as the loop below only sets bits: row 10 sets bit 2 of out[9], and
  // the spare bits stay zero as decoding demands.
  out.resize(static_cast<size_t>(8 + p), 0);
  for (uint32_t r = 0; r < rows; ++r) {
    if (presence[r] == 1) out[8 + r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
  for (uint64_t end : end_offsets) append_u64(out, end);
  append_bytes(out, text);
  return out;
}

Result<StoredTextView, SegmentError> decode_stored_text_region(ByteView region, uint32_t rows) {
  if (region.size() < 4) return Err(invalid("stored-text header is truncated"));
  if (region.size() < 8) return Err(invalid("stored-text reserved field is truncated"));
  const uint32_t stored_rows = load_u32(region.data());
  const uint32_t reserved = load_u32(region.data() + 4);
  if (stored_rows != rows || reserved != 0) {
    return Err(invalid("stored-text rows/reserved " + num(stored_rows) + "/" + num(reserved) + ", expected " +
                       num(rows) + "/0"));
  }
  // Every size below is bounded by 8 + 2^29 + 2^35: no overflow in u64.
  const uint64_t p = presence_bytes(rows);
  const uint64_t offsets_at = 8 + p;
  const uint64_t text_at = offsets_at + 8 * uint64_t{rows};
  if (region.size() < offsets_at) return Err(invalid("stored-text presence bitmap is truncated"));
  if (region.size() < text_at) return Err(invalid("stored-text offsets are truncated"));

  StoredTextView view;
  view.rows = rows;
  view.presence = slice(region, 8, offsets_at);
  view.end_offsets = slice(region, offsets_at, text_at);
  view.text = region.subspan(static_cast<size_t>(text_at));
  // With 10 rows the last byte may use only bits 0 and 1, so shifting it right by 2 must leave
  // zero. A multiple of 8 has no spare bits, and skipping it also keeps p - 1 from wrapping for 0
  // rows.
  if (rows % 8 != 0 && (view.presence[p - 1] >> (rows % 8)) != 0) {
    return Err(invalid("stored-text presence padding bits are nonzero"));
  }
  if (rows == 0 && !view.text.empty()) {
    return Err(invalid("stored-text final offset 0, bytes " + num(view.text.size())));
  }
  uint64_t prev = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint64_t end = view.end_offset(r);
    // The range tests stand before the slice in the && chain. An absent row needs no size test,
    // since it repeats either the initial 0 or an end that has already passed one.
    const bool ok = view.has_text(r)
                        ? prev <= end && end <= view.text.size() && is_valid_utf8(slice(view.text, prev, end))
                        : end == prev;
    if (!ok) return Err(invalid("stored-text row " + num(r) + " is invalid"));
    prev = end;
  }
  if (prev != view.text.size()) {
    return Err(invalid("stored-text final offset " + num(prev) + ", bytes " + num(view.text.size())));
  }
  return view;
}

Result<std::optional<StoredTextView>, SegmentError> read_stored_text_region(const SegmentImage& image) {
  if (find_region_entry(*image.header, RegionKind::StoredText) == nullptr) {
    return std::optional<StoredTextView>();
  }
  QE_TRY(const ByteView region, read_verified_region(image, RegionKind::StoredText));
  QE_TRY(StoredTextView view, decode_stored_text_region(region, image.header->row_count));
  return std::optional<StoredTextView>(view);
}

StoredTextRow read_stored_text_row(const StoredTextView& view, uint64_t row) {
  if (row >= view.rows) return {};
  // The table has no leading zero, so row 0 starts at a literal 0 and a later row at the end of
  // the one before it.
  const uint64_t prev = row == 0 ? 0 : view.end_offset(row - 1);
  const uint64_t end = view.end_offset(row);
  if (!view.has_text(row)) {
    return end == prev ? StoredTextRow{StoredTextRow::Status::NoText, {}} : StoredTextRow{};
  }
  if (prev > end || end > view.text.size()) return {};
  const ByteView bytes = slice(view.text, prev, end);
  // Tested on each call, so a read takes time in proportion to the length of the row's text.
  if (!is_valid_utf8(bytes)) return {};
  return {StoredTextRow::Status::Text,
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
}

}  // namespace qe
