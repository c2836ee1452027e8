#include "segment/segment_writer.h"

#include <algorithm>

#include "segment/alive_region.h"
#include "segment/checksum_table.h"
#include "segment/columns_region.h"
#include "segment/document_versions_region.h"
#include "segment/file_frame.h"
#include "segment/query_caches.h"
#include "segment/region_seams.h"
#include "segment/segment_layout.h"
#include "segment/stored_metadata_region.h"
#include "segment/stored_text_region.h"
#include "sys/checksum.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

std::string join_path(std::string_view directory, std::string_view name) {
  std::string out(directory);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

uint16_t current_version(uint16_t family) {
  const std::optional<FormatFamily> entry = format_family_entry(family);
  return entry ? entry->current : 1;
}

// Where one region goes: at `offset`, the next free offset after it.
Result<uint64_t, SegmentError> place_region(uint64_t offset, uint64_t length, uint64_t* next) {
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) return Err(SegmentError::geometry("region end overflow"));
  if (end > UINT64_MAX - kRegionAlignment + 1 || !align_region_offset(end, next)) {
    return Err(SegmentError::geometry("aligned offset overflow"));
  }
  return offset;
}

}  // namespace

std::string segment_temporary_file_name(const SegmentId& id) {
  // Appended in place: "." + name + ".tmp" trips GCC 12's -Wrestrict at -O3.
  std::string name = ".";
  name += format_segment_file_name(id);
  name += ".tmp";
  return name;
}

SegmentError build_segment_io_error(std::string_view path, const IoError& error) {
  return SegmentError::io(std::string(path), std::make_shared<IoError>(error));
}

Result<Bytes, SegmentError> encode_segment_image(const SegmentImageInfo& info, std::span<const EncodedRegion> encoded,
                                                 std::span<const CopiedRegion> copied) {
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
  std::vector<ChecksumSource> sources;
  sources.reserve(encoded.size() + copied.size());
  for (const EncodedRegion& r : encoded) {
    QE_TRY(uint64_t at, place_region(offset, r.bytes.size(), &offset));
    header.directory.push_back({r.kind, current_version(r.family), 0, at, r.bytes.size(), xxh3_64(r.bytes)});
    sources.push_back({r.kind, r.bytes});
  }
  for (const CopiedRegion& r : copied) {
    const bool conflict =
        r.kind == RegionKind::ChecksumTable ||
        std::any_of(header.directory.begin(), header.directory.end(), [&](const RegionEntry& e) { return e.kind == r.kind; });
    if (conflict) {
      return Err(SegmentError::geometry("copied region kind " + num(region_kind_number(r.kind)) +
                                        " conflicts with the rewritten segment"));
    }
    QE_TRY(uint64_t at, place_region(offset, r.bytes.size(), &offset));
    header.directory.push_back({r.kind, r.version, 0, at, r.bytes.size(), xxh3_64(r.bytes)});
    sources.push_back({r.kind, r.bytes});
  }
  QE_TRY(Bytes table, hash_checksum_table_chunks(sources));
  uint64_t table_end = 0;
  uint64_t file_length = 0;
  if (__builtin_add_overflow(offset, uint64_t{table.size()}, &table_end)) {
    return Err(SegmentError::geometry("file length overflow"));
  }
  if (__builtin_add_overflow(table_end, kSegmentTrailerLen, &file_length)) {
    return Err(SegmentError::geometry("file trailer overflow"));
  }
  header.directory.push_back({RegionKind::ChecksumTable, current_version(kFamilyChecksumTable), 0, offset,
                              table.size(), xxh3_64(table)});
  header.file_length = file_length;
  sources.push_back({RegionKind::ChecksumTable, table});

  Bytes image = encode_segment_header(header);
  if (image.size() != h) {
    return Err(SegmentError::geometry("encoded header length " + num(image.size()) + ", declared " + num(h)));
  }
  // One allocation for the whole file: it is written with a single call.
  image.reserve(static_cast<size_t>(file_length));
  for (size_t i = 0; i < header.directory.size(); ++i) {
    const RegionEntry& e = header.directory[i];
    image.resize(static_cast<size_t>(e.offset), 0);
    append_bytes(image, sources[i].bytes);
  }
  append_u64(image, xxh3_64(image));
  if (image.size() != file_length) {
    return Err(SegmentError::geometry("encoded file length " + num(image.size()) + ", declared " + num(file_length)));
  }
  return image;
}

Result<Bytes, SegmentError> encode_segment_regions(const SegmentParts& parts, std::optional<ByteView> graph_region,
                                                   const SegmentTextParts& text,
                                                   std::span<const CopiedRegion> copied) {
  if (!parts.columns || !parts.alive) return Err(SegmentError::geometry("segment parts are incomplete"));
  const uint32_t rows = parts.columns->row_count;
  if (parts.alive->row_count != rows) {
    return Err(SegmentError::geometry("alive rows " + num(parts.alive->row_count) + ", column rows " + num(rows)));
  }
  auto scheme = check_quantization_scheme(parts.scheme);
  if (!scheme.ok()) return Err(SegmentError::geometry(scheme.error().message()));
  QE_TRY(EncodedVectorRegions vectors,
         encode_vector_regions(rows, parts.dims, parts.scheme, parts.factors, parts.codes, parts.rescore));
  QE_TRY(Bytes columns, encode_columns_region(*parts.columns));

  std::vector<EncodedRegion> regions;
  regions.push_back({std::move(columns), kFamilyColumns, RegionKind::Columns});
  regions.push_back({encode_alive_region(rows, parts.alive->alive), kFamilyAlive, RegionKind::Alive});
  regions.push_back({std::move(vectors.factors), kFamilyVectorFactors, RegionKind::VectorFactors});
  regions.push_back({std::move(vectors.codes), kFamilyVectorCodes, RegionKind::VectorCodes});
  regions.push_back({std::move(vectors.rescore), kFamilyVectorRescore, RegionKind::VectorRescore});
  if (graph_region) {
    regions.push_back({Bytes(graph_region->begin(), graph_region->end()), kFamilyGraphNodeBlocks,
                       RegionKind::GraphNodeBlocks});
  }
  if (text.document_versions) {
    QE_TRY(Bytes b, encode_document_versions_region(text.document_versions->doc_ids,
                                                    text.document_versions->revisions, rows));
    regions.push_back({std::move(b), kFamilyDocumentVersions, RegionKind::DocumentVersions});
  }
  if (text.stored_metadata) {
    QE_TRY(Bytes b, encode_stored_metadata_region(text.stored_metadata->end_offsets, text.stored_metadata->bytes, rows));
    regions.push_back({std::move(b), kFamilyStoredMetadata, RegionKind::StoredMetadata});
  }
  if (text.stored_text) {
    QE_TRY(Bytes b, encode_stored_text_region(text.stored_text->presence, text.stored_text->end_offsets,
                                              text.stored_text->bytes, rows));
    regions.push_back({std::move(b), kFamilyStoredText, RegionKind::StoredText});
  }
  if (text.lexical_region) {
    auto parsed = parse_installed_lexical_region(*text.lexical_region);
    if (!parsed.ok()) return Err(SegmentError::postings(std::move(parsed).error()));
    if (parsed->row_count != rows) {
      return Err(SegmentError::geometry("postings rows " + num(parsed->row_count) + ", segment rows " + num(rows)));
    }
    regions.push_back({Bytes(text.lexical_region->begin(), text.lexical_region->end()), kFamilyPostings,
                       RegionKind::Postings});
  }
  return encode_segment_image({parts.id, rows, parts.dims, parts.scheme}, regions, copied);
}

Result<SegmentMeta, SegmentError> write_segment_image(StoreFileSystem& fs, std::string_view directory,
                                                      const SegmentImageInfo& info, SyncMode file_sync,
                                                      SyncMode directory_sync, ByteView image) {
  const std::string final_path = join_path(directory, format_segment_file_name(info.id));
  const std::string temporary_path = join_path(directory, segment_temporary_file_name(info.id));
  if (auto w = fs.write_file(temporary_path, image); !w.ok()) return Err(build_segment_io_error(temporary_path, w.error()));
  auto read_back = fs.read_file(temporary_path);
  if (!read_back.ok()) return Err(build_segment_io_error(temporary_path, read_back.error()));
  if (read_back->size() != image.size()) {
    return Err(SegmentError::format(FormatError(temporary_path, FormatCheck::FileLength,
                                                "temporary segment write retained " + num(read_back->size()) +
                                                    " bytes, expected " + num(image.size()))));
  }
  if (!std::equal(image.begin(), image.end(), read_back->begin())) {
    return Err(SegmentError::format(
        FormatError(temporary_path, FormatCheck::FileChecksum, "temporary segment bytes differ from the encoded image")));
  }
  if (auto s = sync_file_with_mode(fs, temporary_path, file_sync); !s.ok()) {
    return Err(build_segment_io_error(temporary_path, s.error()));
  }
  if (auto r = fs.rename(temporary_path, final_path); !r.ok()) return Err(build_segment_io_error(final_path, r.error()));
  if (auto s = sync_directory_with_mode(fs, directory, directory_sync); !s.ok()) {
    return Err(build_segment_io_error(directory, s.error()));
  }
  SegmentMeta meta;
  meta.id = info.id;
  meta.row_count = info.row_count;
  meta.scheme = static_cast<QuantizationScheme>(info.scheme);
  meta.dims = info.dims;
  meta.file_size = image.size();
  return meta;
}

Result<SegmentMeta, SegmentError> write_segment_file(StoreFileSystem& fs, std::string_view directory,
                                                     const SegmentParts& parts, const SegmentTextParts& text,
                                                     SyncMode file_sync, SyncMode directory_sync) {
  QE_TRY(Bytes image, encode_segment_regions(parts, std::nullopt, text, {}));
  return write_segment_image(fs, directory, {parts.id, parts.columns->row_count, parts.dims, parts.scheme},
                             file_sync, directory_sync, image);
}

Result<SegmentMeta, SegmentError> write_segment_without_text_parts(StoreFileSystem& fs, std::string_view directory,
                                                                   const SegmentParts& parts, SyncMode file_sync,
                                                                   SyncMode directory_sync) {
  return write_segment_file(fs, directory, parts, SegmentTextParts{}, file_sync, directory_sync);
}

Result<SegmentMeta, SegmentError> write_segment_with_graph(StoreFileSystem& fs, std::string_view directory,
                                                           const SegmentParts& parts, ByteView graph_region,
                                                           std::optional<SegmentTextParts::Versions> document_versions,
                                                           std::span<const CopiedRegion> copied, SyncMode file_sync,
                                                           SyncMode directory_sync) {
  if (!parts.columns) return Err(SegmentError::geometry("segment parts are incomplete"));
  const uint32_t rows = parts.columns->row_count;
  auto graph = validate_graph_node_region(graph_region);
  if (!graph.ok()) return Err(SegmentError::graph(std::move(graph).error()));
  if (graph->dims != parts.dims) {
    return Err(SegmentError::geometry("graph dimensions " + num(graph->dims) + ", segment dimensions " +
                                      num(parts.dims)));
  }
  if (graph->node_count != rows) {
    return Err(SegmentError::geometry("graph nodes " + num(graph->node_count) + ", segment rows " + num(rows)));
  }
  SegmentTextParts text;
  text.document_versions = document_versions;
  QE_TRY(Bytes image, encode_segment_regions(parts, graph_region, text, copied));
  return write_segment_image(fs, directory, {parts.id, rows, parts.dims, parts.scheme}, file_sync, directory_sync,
                             image);
}

Result<SegmentMeta, SegmentError> rebuild_segment_postings_from_stored_text(
    StoreFileSystem& fs, std::string_view directory, const SealedSegment& segment, const SegmentId& new_id,
    const LexicalRegionBuilder& build_lexical_region, SyncMode file_sync, SyncMode directory_sync) {
  const uint32_t rows = segment.meta.row_count;
  QE_TRY(std::optional<StoredTextView> text, read_stored_text_region(segment.image()));
  if (!text) {
    QE_TRY(std::optional<ParsedLexicalRegion> postings, read_postings_region(segment));
    if (postings) return Err(SegmentError::geometry("cannot reindex postings without stored text"));
  }
  std::vector<std::optional<std::string_view>> row_texts;
  row_texts.reserve(rows);
  for (uint32_t r = 0; r < rows; ++r) {
    if (!text) {
      row_texts.emplace_back();
      continue;
    }
    const StoredTextRow row = read_stored_text_row(*text, r);
    if (row.status == StoredTextRow::Status::Invalid) return Err(SegmentError::geometry("missing stored text row"));
    row_texts.push_back(row.status == StoredTextRow::Status::Text ? std::optional<std::string_view>(row.text)
                                                                  : std::nullopt);
  }
  auto lexical = build_lexical_region(row_texts);
  if (!lexical.ok()) return Err(SegmentError::geometry(lexical.error()->message()));
  // The same checks as a freshly written segment's Postings region: the
  // file must be readable by the segment reader.
  auto parsed = parse_installed_lexical_region(*lexical);
  if (!parsed.ok()) return Err(SegmentError::postings(std::move(parsed).error()));
  if (parsed->row_count != rows) {
    return Err(SegmentError::geometry("postings rows " + num(parsed->row_count) + ", segment rows " + num(rows)));
  }

  std::vector<CopiedRegion> copied;
  for (const RegionEntry& entry : segment.regions()) {
    if (entry.kind == RegionKind::Postings || entry.kind == RegionKind::ChecksumTable) continue;
    QE_TRY_VOID(verify_region_checksum(segment, entry.kind));
    QE_TRY(ByteView bytes, check_region_range(segment.bytes(), entry));
    copied.push_back({bytes, entry.kind, entry.version});
  }
  copied.push_back({*lexical, RegionKind::Postings, 1});
  std::sort(copied.begin(), copied.end(), [](const CopiedRegion& a, const CopiedRegion& b) {
    return region_kind_number(a.kind) < region_kind_number(b.kind);
  });
  QE_TRY_VOID(read_columns_region(segment));
  QE_TRY_VOID(read_alive_region(segment));
  const SegmentImageInfo info{new_id, rows, segment.meta.dims, scheme_number(segment.meta.scheme)};
  QE_TRY(Bytes image, encode_segment_image(info, {}, copied));
  QE_TRY(SegmentMeta meta, write_segment_image(fs, directory, info, file_sync, directory_sync, image));
  meta.epoch_id = segment.meta.epoch_id;
  meta.clustering_key_range = segment.meta.clustering_key_range;
  return meta;
}

}  // namespace qe
