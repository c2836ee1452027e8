/*
 * Builds snapshot contents from a manifest and copies them for frozen handles. Entries are
 * filtered by the published epoch, then each file is opened, mapped, checked from its outer header
 * inwards and added to one list. That list carries a memory reservation which is opened for the
 * fixed slots and grows as each segment's directory and bit set become known. The mapped total is
 * charged once the loop ends, and an early return releases everything through the owning objects.
 * A copy shares the list and the charge but gets its own reader gate.
 */
#include "store/snapshot_mapping.h"

#include <limits>
#include <string>
#include <utility>

#include "segment/file_frame.h"
#include "sys/segment_id.h"
#include "segment/segment_layout.h"
#include "segment/stored_text_region.h"
#include "sys/utf8_check.h"
#include "wal/wal_writer.h"

namespace qe {

namespace {

constexpr uint16_t kSegmentFileFamily = 2;
constexpr uint64_t kRegionCountOffset = 52;

StoreError segment_failure(SegmentError error) { return StoreError::segment(error); }

// The path as displayed text: bytes that are not UTF-8 become U+FFFD.
std::string display_path(std::string_view path) {
  const auto bytes_of = [&](size_t at, size_t n) {
    return ByteView(reinterpret_cast<const uint8_t*>(path.data()) + at, n);
  };
  if (is_valid_utf8(bytes_of(0, path.size()))) return std::string(path);
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t width = 0;
    // The shortest valid prefix is one whole character, so C3 A9 fails at width 1 and is taken at
    // width 2. Where no width fits, one byte is replaced and the scan resumes at the next, so a
    // cut-off E2 82 yields two replacement characters.
    for (size_t w = 1; w <= 4 && i + w <= path.size(); ++w) {
      if (is_valid_utf8(bytes_of(i, w))) {
        width = w;
        break;
      }
    }
    if (width == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(path.substr(i, width));
      i += width;
    }
  }
  return out;
}

SegmentMeta header_meta(const SegmentHeader& header, uint64_t file_size) {
  SegmentMeta meta;
  meta.id = header.id;
  meta.row_count = header.row_count;
  meta.scheme = header.scheme;
  meta.dims = header.dims;
  meta.file_size = file_size;
  // The range is not taken from the header, and the epoch tag is left unset; the comparison in
  // map_listed_segment therefore leaves both out.
  meta.clustering_key_range = TimeBounds::unstamped();
  return meta;
}

// u64 words of the bit set that tracks verified 64 KiB rescore chunks.
uint64_t rescore_bit_words(const SegmentHeader& header) {
  const RegionEntry* rescore = find_region_entry(header, RegionKind::VectorRescore);
  if (rescore == nullptr) return 0;
  // Both divisions round up by testing the remainder, which cannot overflow as adding before
  // dividing could. A region of 65 * 65536 + 1 bytes has 66 chunks and needs 2 words.
  const uint64_t chunks = rescore->length / kChecksumChunkSize + (rescore->length % kChecksumChunkSize != 0);
  return chunks / 64 + (chunks % 64 != 0);
}

// Opens one listed segment and checks it against its entry; charges its
// directory and rescore bit set to the list's reservation.
Result<std::shared_ptr<SealedSegment>, StoreError> map_listed_segment(
    StoreFileSystem& fs, std::string_view store_path, const SegmentMeta& entry,
    const std::shared_ptr<MemoryAccountant>& accountant, const std::shared_ptr<const Schema>& schema,
    std::optional<MemoryReservation>& reservation) {
  const std::string path = join_store_path(store_path, format_segment_file_name(entry.id));
  auto opened = fs.open_read(path);
  if (!opened.ok()) {
    return Err(segment_failure(
        SegmentError::io(path, std::make_shared<IoError>(std::move(opened).error()))));
  }
  auto mapped = map_segment_file(std::move(opened).value(), path);
  if (!mapped.ok()) return Err(segment_failure(std::move(mapped).error()));
  SegmentMapping mapping = std::move(mapped).value();
  const ByteView bytes = mapping.bytes();
  const uint64_t length = bytes.size();
  const std::string artifact = display_path(path);

  auto common = parse_common_file_header(artifact, kSegmentFileFamily, bytes);
  if (!common.ok()) return Err(segment_failure(SegmentError::format(std::move(common).error())));
  // Equality is required, so a file with extra bytes at its end is refused just like a truncated
  // one.
  if (common->file_length != length) {
    return Err(segment_failure(SegmentError::format(
        FormatError(artifact, FormatCheck::FileLength,
                    "declared " + std::to_string(common->file_length) + ", actual " + std::to_string(length)))));
  }
  if (auto bounds = check_segment_header_bounds(artifact, common->header_length, length); !bounds.ok()) {
    return Err(segment_failure(std::move(bounds).error()));
  }
  // The count is read on its own, ahead of the full parse, so that the directory is charged first
  // and an exhausted budget stops the open before the entries are parsed.
  auto region_count = read_u16_field_at(artifact, bytes, kRegionCountOffset);
  if (!region_count.ok()) return Err(segment_failure(SegmentError::format(std::move(region_count).error())));
  QE_TRY_VOID(grow_snapshot_reservation(reservation, uint64_t{*region_count} * kSnapshotRegionEntryBytes));

  auto parsed = parse_segment_header(artifact, bytes, length, entry.id);
  if (!parsed.ok()) return Err(segment_failure(std::move(parsed).error()));
  SegmentHeader header = std::move(parsed).value();
  const SegmentMeta found = header_meta(header, length);
  // A file that is valid in itself can still be the wrong one for this entry, so the fields both
  // sides hold must agree. The error prints both records to show which field differs.
  if (found.id != entry.id || found.row_count != entry.row_count || found.scheme != entry.scheme ||
      found.dims != entry.dims || found.file_size != entry.file_size) {
    return Err(segment_failure(SegmentError::geometry("manifest metadata " + format_segment_meta_debug(entry) +
                                                      ", mapped header metadata " +
                                                      format_segment_meta_debug(found))));
  }
  // Eight bytes for each bit-set word. This has to come before the header is moved into the
  // segment below.
  QE_TRY_VOID(grow_snapshot_reservation(reservation, 8 * rescore_bit_words(header)));

  // The manifest's entry is the segment's record (epoch tag and time range).
  auto segment = std::make_shared<SealedSegment>(entry, std::move(header), std::move(mapping));
  segment->accountant = accountant;
  segment->schema = schema;

  // Stored text is checked whole (checksum and every row) before the segment
  // is accepted; the view is not kept.
  auto text = read_stored_text_region(segment->image());
  if (!text.ok()) return Err(segment_failure(std::move(text).error()));
  return segment;
}

}  // namespace

// The first registry entry equal to the alias decides the result, and later duplicates are not
// looked at. Only dimensions and normalization are compared, so descriptors that differ in
// something else still count as agreeing.
PublishedEpochStatus published_epoch_status(const std::optional<EpochIdentity>& alias,
                                            const std::vector<EpochRegistryEntry>& registry) {
  if (!alias) return EpochStatusNoAlias{};
  for (const EpochRegistryEntry& entry : registry) {
    if (entry.identity != *alias) continue;
    const ModelDescriptor& first = entry.declaration.first;
    const ModelDescriptor& second = entry.declaration.second;
    if (first.dimensions != second.dimensions || first.normalization != second.normalization) {
      return EpochStatusDescriptorsDiffer{first.dimensions, first.normalization, second.dimensions,
                                          second.normalization};
    }
    return EpochStatusDescriptorsAgree{};
  }
  return EpochStatusAliasNotRegistered{alias->embedding};
}

Result<void, StoreError> grow_snapshot_reservation(std::optional<MemoryReservation>& reservation,
                                                   uint64_t bytes) {
  return grow_optional_reservation(reservation, bytes);
}

Result<SnapshotContents, StoreError> map_segment_into_snapshot(StoreFileSystem& fs, std::string_view store_path,
                                                               const Manifest& manifest,
                                                               const std::shared_ptr<MemoryAccountant>& accountant) {
  // The list's capacity: one record per manifest entry, filtered or not.
  const uint64_t entries = manifest.segments.size();
  uint64_t list_bytes = 0;
  // A wrapped product would reserve far too little for the slots, so overflow is reported as an
  // exceeded budget.
  if (__builtin_mul_overflow(entries, kSnapshotSegmentRecordBytes, &list_bytes)) {
    return Err(StoreError::budget_exceeded(memory_component_name(MemoryComponent::Snapshot), kUnlimitedBudget,
                                           kUnlimitedBudget));
  }
  // The charge comes before the vector allocates, and then moves into the list so that it lasts as
  // long as the slots it pays for.
  QE_TRY(MemoryReservation charged, adopt_memory_reservation(accountant, list_bytes, MemoryComponent::Snapshot));
  auto list = std::make_shared<SnapshotSegmentList>();
  list->reservation.emplace(std::move(charged));
  list->segments.reserve(static_cast<size_t>(entries));

  // Only the published epoch's segments are mapped; the others' files are
  // not even opened.
  const std::optional<EpochIdentity>& alias = manifest.published_alias;
  const auto selected = [&](const SegmentMeta& entry) {
    // Only the embedding half of the identity is compared, so segments of another tokenizer still
    // pass. With an alias set, an entry that has no epoch tag is skipped.
    return !alias || (entry.epoch_id && *entry.epoch_id == alias->embedding);
  };

  // One schema copy serves all the segments of this snapshot.
  auto shared_schema = std::make_shared<const Schema>(manifest.schema);
  uint64_t total_mapped = 0;
  bool total_overflow = false;
  for (const SegmentMeta& entry : manifest.segments) {
    if (!selected(entry)) continue;
    QE_TRY(std::shared_ptr<SealedSegment> segment,
           map_listed_segment(fs, store_path, entry, accountant, shared_schema, list->reservation));
    // Overflow is only noted here and the loop goes on, so a later segment that fails to map is
    // reported in preference to it.
    if (__builtin_add_overflow(total_mapped, segment->bytes().size(), &total_mapped)) total_overflow = true;
    // The reserve above covers every manifest entry, so this never reallocates beyond what was
    // charged.
    list->segments.push_back(std::move(segment));
  }
  if (total_overflow) return Err(StoreError::statistics("mapped bytes", "mapped byte count overflow"));
  QE_TRY(MappedBytesCharge charge, MappedBytesCharge::create(accountant, total_mapped));

  SnapshotContents contents;
  contents.published_alias = alias;
  // A missing or disagreeing registry entry is recorded as a status and does not fail the mapping.
  contents.epoch_status = published_epoch_status(alias, manifest.epochs);
  contents.schema = manifest.schema;
  // Must be read before the list is moved into the contents. With five entries of which two belong
  // to another epoch, this is 3 although five slots were charged.
  contents.segment_count = list->segments.size();
  contents.mapped_bytes = std::make_shared<const MappedBytesCharge>(std::move(charge));
  QE_TRY(contents.reader_gate, create_snapshot_reader_gate(accountant));
  contents.segments = std::move(list);
  contents.generation = manifest.generation;
  contents.absorbed_seq = manifest.absorbed_seq;
  contents.close_cancel = false;
  return contents;
}

Result<SnapshotContents, StoreError> clone_published_snapshot_for_handle(
    const SnapshotContents& snapshot, const std::shared_ptr<MemoryAccountant>& accountant) {
  // The gate is the one step that reports failure, so it is made before anything is copied.
  QE_TRY(std::shared_ptr<SnapshotReaderGate> gate, create_snapshot_reader_gate(accountant));
  SnapshotContents copy;
  copy.published_alias = snapshot.published_alias;
  copy.schema = snapshot.schema;
  copy.epoch_status = snapshot.epoch_status;
  copy.segments = snapshot.segments;
  copy.reader_gate = std::move(gate);
  copy.generation = snapshot.generation;
  copy.absorbed_seq = snapshot.absorbed_seq;
  copy.segment_count = snapshot.segment_count;
  copy.mapped_bytes = snapshot.mapped_bytes;
  // Set afresh, not copied: a handle cloned from a snapshot whose readers are being cancelled
  // starts with the flag clear.
  copy.close_cancel = false;
  return copy;
}

}  // namespace qe
