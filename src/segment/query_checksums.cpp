/*
 * Gives queries their views of a segment's regions, hashing the bytes first while the process-wide
 * mode asks for it. The text and metadata openers go through the full region readers until a flag
 * on the segment records success; after that, or with the mode off, they parse the header alone.
 * Rescore reads are tracked more finely: a bitmap on the segment, guarded by its mutex, holds one
 * bit per verified chunk, and their ranges are checked in either mode. A flag or bit is set after
 * its check has passed, so a failure is met again on the next read.
 */
#include "segment/query_checksums.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "segment/checksum_table.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// 0 undecided, 1 off, 2 on. Concurrent first decisions store the same value.
std::atomic<uint8_t> g_query_checksum_mode{0};

// Steps 1 to 4 of the StoredText checks: header, bitmap and offset extents,
// padding bits. Rows are left to the row reader.
Result<StoredTextView, SegmentError> parse_stored_text_header(ByteView region, uint32_t rows) {
  const uint64_t size = region.size();
  if (size < 4) return Err(SegmentError::geometry("stored-text header is truncated"));
  if (size < 8) return Err(SegmentError::geometry("stored-text reserved field is truncated"));
  const uint32_t stored_rows = load_u32(region.data());
  const uint32_t reserved = load_u32(region.data() + 4);
  if (stored_rows != rows || reserved != 0) {
    return Err(SegmentError::geometry("stored-text rows/reserved " + num(stored_rows) + "/" + num(reserved) +
                                      ", expected " + num(rows) + "/0"));
  }
  // One bit per row, rounded up to whole bytes: 10 rows take (10 + 7) / 8 = 2 bytes. Widening
  // first keeps the addition from wrapping for row counts near 2^32.
  const uint64_t p = (uint64_t{rows} + 7) / 8;
  if (size < 8 + p) return Err(SegmentError::geometry("stored-text presence bitmap is truncated"));
  // One 8-byte end offset per row follows the bitmap, so for 10 rows the text begins at 8 + 2 + 80
  // = 90.
  const uint64_t offsets_end = 8 + p + 8 * uint64_t{rows};
  if (size < offsets_end) return Err(SegmentError::geometry("stored-text offsets are truncated"));
  // With 10 rows the last bitmap byte uses bits 0 and 1, so shifting it right by 2 must leave
  // zero. A multiple of 8 has no padding; skipping that case also covers zero rows, where the
  // index would land in the header.
  if (rows % 8 != 0 && (region[8 + p - 1] >> (rows % 8)) != 0) {
    return Err(SegmentError::geometry("stored-text presence padding bits are nonzero"));
  }
  StoredTextView view;
  view.presence = region.subspan(8, p);
  view.end_offsets = region.subspan(8 + p, 8 * uint64_t{rows});
  view.text = region.subspan(offsets_end);
  view.rows = rows;
  return view;
}

Result<StoredMetadataView, SegmentError> parse_stored_metadata_header(ByteView region, uint32_t rows) {
  const uint64_t size = region.size();
  if (size < 4) return Err(SegmentError::geometry("stored-metadata header is truncated"));
  if (size < 8) return Err(SegmentError::geometry("stored-metadata reserved field is truncated"));
  const uint32_t stored_rows = load_u32(region.data());
  const uint32_t reserved = load_u32(region.data() + 4);
  if (stored_rows != rows || reserved != 0) {
    return Err(SegmentError::geometry("stored-metadata rows/reserved " + num(stored_rows) + "/" + num(reserved) +
                                      ", expected " + num(rows) + "/0"));
  }
  const uint64_t offsets_end = 8 * uint64_t{rows} + 16;  // no overflow: rows < 2^32
  if (offsets_end > size) return Err(SegmentError::geometry("stored-metadata offsets are truncated"));
  StoredMetadataView view;
  // There is one offset more than there are rows, so that row r is bounded by offsets r and r + 1.
  // For 3 rows that is 32 bytes, and the metadata bytes begin at 40.
  view.offsets = region.subspan(8, 8 * (uint64_t{rows} + 1));
  view.bytes = region.subspan(offsets_end);
  view.rows = rows;
  return view;
}

}  // namespace

bool query_checksum_mode_from_value(const char* value) {
  if (value == nullptr) return false;
  // The match is exact, so "00" and "false" both switch hashing on.
  return std::strcmp(value, "0") != 0;
}

bool query_checksums_enabled() {
  // Relaxed order is enough because no other data is published through the mode.
  uint8_t mode = g_query_checksum_mode.load(std::memory_order_relaxed);
  if (mode == 0) {
    mode = query_checksum_mode_from_value(std::getenv("QE_VERIFY_QUERY_CHECKSUMS")) ? 2 : 1;
    g_query_checksum_mode.store(mode, std::memory_order_relaxed);
  }
  return mode == 2;
}

void override_query_checksum_mode_for_tests(bool enabled) {
  g_query_checksum_mode.store(enabled ? 2 : 1, std::memory_order_relaxed);
}

Result<void, SegmentError> verify_region_once_for_query(const SealedSegment& segment, RegionKind kind,
                                                        OnceFlag& verified) {
  // With the mode off the flag stays clear, so a region is not recorded as verified without having
  // been hashed.
  if (verified.is_set() || !query_checksums_enabled()) return Ok{};
  QE_TRY_VOID(read_verified_region(segment, kind));
  verified.set();
  return Ok{};
}

Result<std::optional<StoredTextView>, SegmentError> open_stored_text_for_query(SealedSegment& segment) {
  if (!segment.stored_text_verified.is_set() && query_checksums_enabled()) {
    QE_TRY(std::optional<StoredTextView> view, read_stored_text_region(segment.image()));
    if (view) segment.stored_text_verified.set();
    return view;
  }
  const RegionEntry* entry = find_region_entry(segment.header(), RegionKind::StoredText);
  if (entry == nullptr) return std::optional<StoredTextView>();
  // The region's extent is checked against the segment's bytes before the parser indexes into it.
  QE_TRY(ByteView region, check_region_range(segment.bytes(), *entry));
  QE_TRY(StoredTextView view, parse_stored_text_header(region, segment.meta.row_count));
  return std::optional<StoredTextView>(view);
}

Result<std::optional<StoredMetadataView>, SegmentError> open_stored_metadata_for_query(SealedSegment& segment) {
  if (!segment.stored_metadata_verified.is_set() && query_checksums_enabled()) {
    QE_TRY(std::optional<StoredMetadataView> view, read_stored_metadata_region(segment.image()));
    if (view) segment.stored_metadata_verified.set();
    return view;
  }
  const RegionEntry* entry = find_region_entry(segment.header(), RegionKind::StoredMetadata);
  if (entry == nullptr) return std::optional<StoredMetadataView>();
  QE_TRY(ByteView region, check_region_range(segment.bytes(), *entry));
  QE_TRY(StoredMetadataView view, parse_stored_metadata_header(region, segment.meta.row_count));
  return std::optional<StoredMetadataView>(view);
}

Result<void, SegmentError> verify_rescore_chunks(SealedSegment& segment, uint64_t offset, uint64_t length) {
  const RegionEntry* entry = find_region_entry(segment.header(), RegionKind::VectorRescore);
  if (entry == nullptr) return Err(SegmentError::missing_region(RegionKind::VectorRescore));
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) {
    return Err(SegmentError::geometry("rescore byte range overflow"));
  }
  // This comes before the mode test, so a range past the region fails even with hashing off.
  if (end > entry->length) {
    return Err(SegmentError::geometry("rescore byte range " + num(offset) + ".." + num(end) + " exceeds " +
                                      num(entry->length)));
  }
  // An empty range touches no chunk, and at offset 0 the `end - 1` below would wrap to the largest
  // 64-bit value.
  if (length == 0 || !query_checksums_enabled()) return Ok{};
  // The lock is held through the loop, so concurrent queries neither race on the bitmap words nor
  // hash the same chunk twice.
  PoisonGuard guard(segment.rescore_validation_mutex);
  if (guard.poisoned()) return Err(SegmentError::geometry("rescore validation state is poisoned"));
  std::vector<uint64_t>& bits = segment.rescore_verified_chunks;
  const SegmentImage image = segment.image();
  // Both bounds are inclusive. With 64 KiB chunks, offset 65000 and length 1000 give end 66000, so
  // chunks 0 and 1 are visited.
  for (uint64_t c = offset / kChecksumChunkSize; c <= (end - 1) / kChecksumChunkSize; ++c) {
    const uint64_t word = c / 64;
    // The bitmap is not grown here; it must already have a word for each chunk of the region.
    if (word >= bits.size()) return Err(SegmentError::geometry("rescore checksum chunk " + num(c) + " is untracked"));
    const uint64_t mask = uint64_t{1} << (c % 64);
    if (bits[word] & mask) continue;
    if (c > UINT32_MAX) return Err(SegmentError::geometry("rescore checksum chunk exceeds u32"));
    QE_TRY_VOID(verify_region_chunk(image, RegionKind::VectorRescore, static_cast<uint32_t>(c)));
    bits[word] |= mask;
  }
  return Ok{};
}

Result<std::span<const float>, SegmentError> view_f32_rescore_for_query(SealedSegment& segment) {
  // The chunks holding the header are verified before the header is read. Row chunks beyond them
  // are left to gather_rescore_rows or view_all_f32_rescore_for_query.
  QE_TRY_VOID(verify_rescore_chunks(segment, 0, kVectorRegionHeaderLen));
  QE_TRY(VectorRegionRead read, read_vector_region_header_for_query(segment, RegionKind::VectorRescore));
  if (read.header.scheme != 0) {
    return Err(SegmentError::geometry("v1 rescore scheme must be F32/0, got " + num(read.header.scheme)));
  }
  return check_view_byte_layout(read.body.data(), read.body.size(),
                                uint64_t{segment.meta.dims} * segment.meta.row_count, "f32 rescore");
}

Result<std::span<const float>, SegmentError> view_all_f32_rescore_for_query(SealedSegment& segment) {
  const RegionEntry* entry = find_region_entry(segment.header(), RegionKind::VectorRescore);
  if (entry == nullptr) return Err(SegmentError::missing_region(RegionKind::VectorRescore));
  QE_TRY_VOID(verify_rescore_chunks(segment, 0, entry->length));
  return view_f32_rescore_for_query(segment);
}

// Copies no floats: the result is success or the first failure. Rows that share a chunk cost one
// hash, since later ones find its bit set.
Result<void, SegmentError> gather_rescore_rows(SealedSegment& segment, std::span<const uint32_t> rows) {
  const uint64_t row_bytes = uint64_t{segment.meta.dims} * 4;
  for (uint32_t r : rows) {
    if (r >= segment.meta.row_count) {
      return Err(SegmentError::geometry("rescore row " + num(r) + " is outside " + num(segment.meta.row_count) +
                                        " rows"));
    }
    uint64_t product = 0;
    uint64_t at = 0;
    if (__builtin_mul_overflow(uint64_t{r}, row_bytes, &product) ||
        __builtin_add_overflow(product, kVectorRegionHeaderLen, &at)) {
      return Err(SegmentError::geometry("rescore row offset overflow"));
    }
    QE_TRY_VOID(verify_rescore_chunks(segment, at, row_bytes));
  }
  return Ok{};
}

}  // namespace qe
