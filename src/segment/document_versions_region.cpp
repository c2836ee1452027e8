/*
 * Writes and reads a table of fixed-size rows, each a document id followed by its revision.
 * Encoding joins two parallel lists into one byte run; the checksum is not part of that run but is
 * compared with the one in the region's entry. Reading finds the entry in the segment header, asks
 * a verdict source whether the region is good, and then slices single rows out of the returned
 * view. The verdict can be cached, so row reads need not hash the region again.
 */
#include "segment/document_versions_region.h"

#include <algorithm>
#include <string>

#include "segment/file_frame.h"
#include "sys/checksum.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

// Both lists must hold exactly `rows` items, since the loop indexes them by row without further
// checks. Zero rows give empty bytes.
Result<Bytes, SegmentError> encode_document_versions_region(std::span<const DocId> doc_ids,
                                                            std::span<const uint64_t> revisions, uint32_t rows) {
  if (doc_ids.size() != rows || revisions.size() != rows) {
    return Err(SegmentError::geometry("document-version rows " + num(doc_ids.size()) + "/" +
                                      num(revisions.size()) + ", expected " + num(rows)));
  }
  Bytes out;
  out.reserve(static_cast<size_t>(kDocumentVersionEntryLen * rows));
  for (uint32_t r = 0; r < rows; ++r) {
    append_bytes(out, doc_ids[r]);
    append_u64(out, revisions[r]);
  }
  return out;
}

DocumentVersionsVerdict check_document_versions_region(const SegmentImage& image, const RegionEntry& entry) {
  auto range = check_region_range(image.bytes, entry);
  if (!range.ok()) return Err(SegmentError::geometry(range.error().message()));
  const ByteView region = range.value();
  if (xxh3_64(region) != entry.checksum) {
    return Err(SegmentError::format(FormatError("segment:" + image.header->id.hex() + ":document-versions",
                                                FormatCheck::BlockChecksum,
                                                "document-version region checksum mismatch")));
  }
  // A matching checksum says nothing about the row count, so the size is compared separately: 3
  // rows must take exactly 72 bytes.
  const uint64_t expected = kDocumentVersionEntryLen * image.header->row_count;
  if (region.size() != expected) {
    return Err(SegmentError::geometry("document-version bytes " + num(region.size()) + ", expected " +
                                      num(expected)));
  }
  return Ok{};
}

Result<std::optional<ByteView>, SegmentError> read_document_versions_region(
    const SegmentImage& image, const DocumentVersionsVerdictSource& verdict) {
  const RegionEntry* entry = find_region_entry(*image.header, RegionKind::DocumentVersions);
  // An absent region is a normal answer, not an error, and the verdict source is not called for
  // it.
  if (entry == nullptr) return std::optional<ByteView>();
  QE_TRY_VOID(verdict(*entry));
  QE_TRY(const ByteView region, check_region_range(image.bytes, *entry));
  return std::optional<ByteView>(region);
}

Result<std::optional<ByteView>, SegmentError> read_document_versions_region(const SegmentImage& image) {
  return read_document_versions_region(
      image, [&](const RegionEntry& entry) { return check_document_versions_region(image, entry); });
}

// Row 2 starts at byte 48, its id ends at 64 and its revision at 72. In a 70-byte region the id
// would fit but the revision would be reported missing. The checked arithmetic keeps a huge row
// number from wrapping round to a small offset that passes the size tests.
Result<std::optional<DocumentVersion>, SegmentError> document_version_at(std::optional<ByteView> region,
                                                                         uint64_t row) {
  if (!region) return std::optional<DocumentVersion>();
  uint64_t start = 0, id_end = 0, end = 0;
  if (__builtin_mul_overflow(row, kDocumentVersionEntryLen, &start)) {
    return Err(SegmentError::geometry("document-version row overflow"));
  }
  if (__builtin_add_overflow(start, kDocIdSize, &id_end)) {
    return Err(SegmentError::geometry("document id end overflow"));
  }
  if (__builtin_add_overflow(start, kDocumentVersionEntryLen, &end)) {
    return Err(SegmentError::geometry("revision end overflow"));
  }
  if (region->size() < id_end) return Err(SegmentError::geometry("document id row " + num(row) + " is missing"));
  if (region->size() < end) return Err(SegmentError::geometry("revision row " + num(row) + " is missing"));
  DocumentVersion v;
  std::copy_n(region->data() + start, kDocIdSize, v.doc_id.begin());
  v.revision = load_u64(region->data() + id_end);
  return std::optional<DocumentVersion>(v);
}

Result<std::optional<DocumentVersion>, SegmentError> read_document_version_row(
    const SegmentImage& image, const DocumentVersionsVerdictSource& verdict, uint64_t row) {
  QE_TRY(const std::optional<ByteView> region, read_document_versions_region(image, verdict));
  return document_version_at(region, row);
}

}  // namespace qe
