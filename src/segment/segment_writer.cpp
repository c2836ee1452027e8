/*
 * Turns a segment's parts, or regions taken over from another segment, into a sealed segment file.
 * Each region is first described as a list of byte pieces that mostly borrow their buffers;
 * plan_segment_file then arranges these into a whole file. The plan is either joined into one
 * image in memory or, when a graph is written, passed to the file writer piece by piece. Because
 * the pieces borrow, the parts, copied regions and planned buffers must outlive the join or the
 * write. Rebuilding postings takes the image path, with verified regions of the old segment and a
 * new Postings region.
 */
#include "segment/segment_writer.h"

#include <algorithm>

#include "segment/alive_region.h"
#include "segment/checksum_table.h"
#include "segment/columns_region.h"
#include "segment/document_versions_region.h"
#include "segment/file_frame.h"
#include "segment/query_caches.h"
#include "segment/region_seams.h"
#include "segment/segment_file_plan.h"
#include "segment/segment_layout.h"
#include "segment/stored_metadata_region.h"
#include "segment/stored_text_region.h"
#include "segment/vector_region_pieces.h"
#include "sys/checksum.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// The encoded regions of a segment's parts, as pieces; the vector regions
// and a graph region borrow the caller's buffers, the rest are held here.
struct PlannedRegions {
  VectorRegionPieces vectors;
  // The views in `regions` point into these buffers, so an entry must not be changed or removed
  // once added. Copying the struct would leave the copy's views on the original's buffers.
  std::vector<Bytes> owned;
  std::vector<RegionPieces> regions;

  // The view is taken from owned.back() after the push, because `bytes` has been moved from by
  // then. The family only selects the version number, so callers must pass the family that belongs
  // to the kind.
  void add_owned(Bytes bytes, uint16_t family, RegionKind kind) {
    owned.push_back(std::move(bytes));
    regions.push_back({kind, current_region_version(family), {ByteView(owned.back())}});
  }
};

// Checks the parts against each other and encodes them. The column row count is the reference:
// alive rows and postings rows must equal it, and the encoders receive it as well. With 100 column
// rows and 99 alive rows the call fails before anything is encoded.
Result<PlannedRegions, SegmentError> plan_segment_regions(const SegmentParts& parts,
                                                          std::optional<ByteView> graph_region,
                                                          const SegmentTextParts& text) {
  // Both pointers are dereferenced just below, so a null one has to end the call here.
  if (!parts.columns || !parts.alive) return Err(SegmentError::geometry("segment parts are incomplete"));
  const uint32_t rows = parts.columns->row_count;
  if (parts.alive->row_count != rows) {
    return Err(SegmentError::geometry("alive rows " + num(parts.alive->row_count) + ", column rows " + num(rows)));
  }
  auto scheme = check_quantization_scheme(parts.scheme);
  if (!scheme.ok()) return Err(SegmentError::geometry(scheme.error().message()));
  PlannedRegions out;
  QE_TRY(out.vectors, lay_out_vector_regions(rows, parts.dims, parts.scheme, parts.factors, parts.codes, parts.rescore));
  QE_TRY(Bytes columns, encode_columns_region(*parts.columns));

  // A buffer moved along with `owned` keeps its bytes in place, so the
  // pieces that borrow them stay valid.
  out.add_owned(std::move(columns), kFamilyColumns, RegionKind::Columns);
  out.add_owned(encode_alive_region(rows, parts.alive->alive), kFamilyAlive, RegionKind::Alive);
  // A reference, not a copy: the header views made below must reach the headers held by `out`,
  // which outlive this function.
  const VectorRegionPieces& v = out.vectors;
  out.regions.push_back({RegionKind::VectorFactors, current_region_version(kFamilyVectorFactors),
                         {ByteView(v.factors_header), v.factors}});
  out.regions.push_back({RegionKind::VectorCodes, current_region_version(kFamilyVectorCodes),
                         {ByteView(v.codes_header), v.codes}});
  out.regions.push_back({RegionKind::VectorRescore, current_region_version(kFamilyVectorRescore),
                         {ByteView(v.rescore_header), v.rescore}});
  // The graph bytes are taken as given here; write_segment_with_graph validates them and compares
  // dimensions and node count before calling.
  if (graph_region) {
    out.regions.push_back({RegionKind::GraphNodeBlocks, current_region_version(kFamilyGraphNodeBlocks),
                           {*graph_region}});
  }
  // Each text part is optional, and an absent one adds no region at all rather than an empty one.
  if (text.document_versions) {
    QE_TRY(Bytes b, encode_document_versions_region(text.document_versions->doc_ids,
                                                    text.document_versions->revisions, rows));
    out.add_owned(std::move(b), kFamilyDocumentVersions, RegionKind::DocumentVersions);
  }
  if (text.stored_metadata) {
    QE_TRY(Bytes b, encode_stored_metadata_region(text.stored_metadata->end_offsets, text.stored_metadata->bytes, rows));
    out.add_owned(std::move(b), kFamilyStoredMetadata, RegionKind::StoredMetadata);
  }
  if (text.stored_text) {
    QE_TRY(Bytes b, encode_stored_text_region(text.stored_text->presence, text.stored_text->end_offsets,
                                              text.stored_text->bytes, rows));
    out.add_owned(std::move(b), kFamilyStoredText, RegionKind::StoredText);
  }
  // Parsed only to check it and to read its row count; the region itself borrows the caller's
  // bytes unchanged.
  if (text.lexical_region) {
    auto parsed = parse_installed_lexical_region(*text.lexical_region);
    if (!parsed.ok()) return Err(SegmentError::postings(std::move(parsed).error()));
    if (parsed->row_count != rows) {
      return Err(SegmentError::geometry("postings rows " + num(parsed->row_count) + ", segment rows " + num(rows)));
    }
    out.regions.push_back({RegionKind::Postings, current_region_version(kFamilyPostings), {*text.lexical_region}});
  }
  return out;
}

// A copied region keeps the version it came with, since its bytes are not encoded anew. Only views
// are gathered, so the source bytes must stay alive.
std::vector<RegionPieces> copied_pieces(std::span<const CopiedRegion> copied) {
  std::vector<RegionPieces> out;
  out.reserve(copied.size());
  for (const CopiedRegion& r : copied) out.push_back({r.kind, r.version, {r.bytes}});
  return out;
}

}  // namespace

std::string segment_temporary_file_name(const SegmentId& id) {
  // Appended in place: "." + name + ".tmp" trips GCC 12's -Wrestrict at -O3.
  std::string name = ".";
  name += format_segment_file_name(id);
  name += ".tmp";
  return name;
}

// The error is copied to the heap, so the result does not depend on the caller's `error` or
// `path`.
SegmentError build_segment_io_error(std::string_view path, const IoError& error) {
  return SegmentError::io(std::string(path), std::make_shared<IoError>(error));
}

// Freshly encoded regions get the current version of their family, while copied ones keep their
// own. Both inputs are only borrowed until join_pieces has built the returned image.
Result<Bytes, SegmentError> encode_segment_image(const SegmentImageInfo& info, std::span<const EncodedRegion> encoded,
                                                 std::span<const CopiedRegion> copied) {
  std::vector<RegionPieces> regions;
  regions.reserve(encoded.size());
  for (const EncodedRegion& r : encoded) regions.push_back({r.kind, current_region_version(r.family), {ByteView(r.bytes)}});
  QE_TRY(SegmentFilePlan plan, plan_segment_file(info, regions, copied_pieces(copied)));
  return join_pieces(plan.pieces);
}

Result<Bytes, SegmentError> encode_segment_regions(const SegmentParts& parts, std::optional<ByteView> graph_region,
                                                   const SegmentTextParts& text,
                                                   std::span<const CopiedRegion> copied) {
  QE_TRY(PlannedRegions planned, plan_segment_regions(parts, graph_region, text));
  // Reading parts.columns without a check is fine here only because plan_segment_regions has
  // already failed on a null one. `planned` must live until the join, as the plan's pieces point
  // into it.
  const SegmentImageInfo info{parts.id, parts.columns->row_count, parts.dims, parts.scheme};
  QE_TRY(SegmentFilePlan plan, plan_segment_file(info, planned.regions, copied_pieces(copied)));
  return join_pieces(plan.pieces);
}

Result<SegmentMeta, SegmentError> write_segment_image(StoreFileSystem& fs, std::string_view directory,
                                                      const SegmentImageInfo& info, SyncMode file_sync,
                                                      SyncMode directory_sync, ByteView image) {
  // The whole image goes out as a single piece, so its size is also the file length.
  return write_segment_pieces(fs, directory, info, file_sync, directory_sync, std::span<const ByteView>(&image, 1),
                              image.size());
}

Result<SegmentMeta, SegmentError> write_segment_file(StoreFileSystem& fs, std::string_view directory,
                                                     const SegmentParts& parts, const SegmentTextParts& text,
                                                     SyncMode file_sync, SyncMode directory_sync) {
  // Holds the complete file in memory before writing, so an encoding error is returned before the
  // file system is touched.
  QE_TRY(Bytes image, encode_segment_regions(parts, std::nullopt, text, {}));
  return write_segment_image(fs, directory, {parts.id, parts.columns->row_count, parts.dims, parts.scheme},
                             file_sync, directory_sync, image);
}

Result<SegmentMeta, SegmentError> write_segment_without_text_parts(StoreFileSystem& fs, std::string_view directory,
                                                                   const SegmentParts& parts, SyncMode file_sync,
                                                                   SyncMode directory_sync) {
  return write_segment_file(fs, directory, parts, SegmentTextParts{}, file_sync, directory_sync);
}

// Of the text parts only the document versions are encoded here; any other region that should be
// kept has to come in through `copied`.
Result<SegmentMeta, SegmentError> write_segment_with_graph(StoreFileSystem& fs, std::string_view directory,
                                                           const SegmentParts& parts, ByteView graph_region,
                                                           std::optional<SegmentTextParts::Versions> document_versions,
                                                           std::span<const CopiedRegion> copied, SyncMode file_sync,
                                                           SyncMode directory_sync) {
  // Checked here as well as in the planning step, because the row count is needed first for the
  // comparison with the graph.
  if (!parts.columns) return Err(SegmentError::geometry("segment parts are incomplete"));
  const uint32_t rows = parts.columns->row_count;
  // A graph can be intact and still belong to other vectors, so its dimensions and node count are
  // compared too. A graph of 128 dimensions is refused for a segment of 256.
  auto graph = validate_graph_node_region(graph_region);
  if (!graph.ok()) return Err(SegmentError::graph(std::move(graph).error()));
  if (graph->dims != parts.dims) {
    return Err(SegmentError::geometry("graph dimensions " + num(graph->dims) + ", segment dimensions " +
                                      num(parts.dims)));
  }
  if (graph->node_count != rows) {
    return Err(SegmentError::geometry("graph nodes " + num(graph->node_count) + ", segment rows " + num(rows)));
  }
  // Laid out from the parts' own buffers: no image of the file is made.
  SegmentTextParts text;
  text.document_versions = document_versions;
  QE_TRY(PlannedRegions planned, plan_segment_regions(parts, graph_region, text));
  const SegmentImageInfo info{parts.id, rows, parts.dims, parts.scheme};
  QE_TRY(SegmentFilePlan plan, plan_segment_file(info, planned.regions, copied_pieces(copied)));
  // The pieces still borrow from `parts`, `graph_region`, `copied` and `planned`, all of which
  // stay alive until this call returns.
  return write_segment_pieces(fs, directory, info, file_sync, directory_sync, plan.pieces, plan.file_length);
}

// Writes a new segment under `new_id` with postings built from the stored text of `segment`. The
// other regions are carried over byte for byte, which fits because row count and row order do not
// change. The source segment is only read.
Result<SegmentMeta, SegmentError> rebuild_segment_postings_from_stored_text(
    StoreFileSystem& fs, std::string_view directory, const SealedSegment& segment, const SegmentId& new_id,
    const LexicalRegionBuilder& build_lexical_region, SyncMode file_sync, SyncMode directory_sync) {
  const uint32_t rows = segment.meta.row_count;
  QE_TRY(std::optional<StoredTextView> text, read_stored_text_region(segment.image()));
  if (!text) {
    // A region without postings (what re-indexing a segment without text
    // writes) holds nothing the missing text would have to give back.
    QE_TRY(std::optional<ParsedLexicalRegion> postings, read_postings_region(segment));
    // Postings with at least one term cannot be recreated without text, so rebuilding would lose
    // them. With no postings, or with zero terms, the work goes on.
    if (postings && postings->term_count != 0)
      return Err(SegmentError::geometry("cannot reindex postings without stored text"));
  }
  std::vector<std::optional<std::string_view>> row_texts;
  row_texts.reserve(rows);
  for (uint32_t r = 0; r < rows; ++r) {
    // Without stored text each row still gets an empty entry, so the position in row_texts remains
    // the row number and the builder sees `rows` entries.
    if (!text) {
      row_texts.emplace_back();
      continue;
    }
    const StoredTextRow row = read_stored_text_row(*text, r);
    if (row.status == StoredTextRow::Status::Invalid) return Err(SegmentError::geometry("missing stored text row"));
    // A row without text becomes nullopt, which the builder can tell apart from an empty string.
    // The entries are views, not copies.
    row_texts.push_back(row.status == StoredTextRow::Status::Text ? std::optional<std::string_view>(row.text)
                                                                  : std::nullopt);
  }
  auto lexical = build_lexical_region(row_texts);
  if (!lexical.ok()) return Err(SegmentError::geometry(lexical.error()->message()));
  // The same checks as a freshly written segment's Postings region: the
  // file must be readable by the segment reader.
  auto parsed = parse_installed_lexical_region(*lexical);
  if (!parsed.ok()) return Err(SegmentError::postings(std::move(parsed).error()));
  // Guards against a builder that covers a different number of rows than it was given.
  if (parsed->row_count != rows) {
    return Err(SegmentError::geometry("postings rows " + num(parsed->row_count) + ", segment rows " + num(rows)));
  }

  std::vector<CopiedRegion> copied;
  for (const RegionEntry& entry : segment.regions()) {
    // The old Postings would stand beside the new one, and the old ChecksumTable belongs to the
    // old set of regions.
    if (entry.kind == RegionKind::Postings || entry.kind == RegionKind::ChecksumTable) continue;
    // Hashed before it is copied; otherwise damage in the old file would be carried into the new
    // one.
    QE_TRY_VOID(verify_region_checksum(segment, entry.kind));
    QE_TRY(ByteView bytes, check_region_range(segment.bytes(), entry));
    copied.push_back({bytes, entry.kind, entry.version});
  }
  // Borrows the buffer inside `lexical`, which must therefore live until the image is encoded.
  copied.push_back({*lexical, RegionKind::Postings, 1});
  // Postings was appended last, so the sort moves it to its place by kind number among the carried
  // regions.
  std::sort(copied.begin(), copied.end(), [](const CopiedRegion& a, const CopiedRegion& b) {
    return region_kind_number(a.kind) < region_kind_number(b.kind);
  });
  // The decoded results are dropped. A matching checksum does not prove that columns and alive
  // rows decode, so this is tried before any file is written.
  QE_TRY_VOID(read_columns_region(segment));
  QE_TRY_VOID(read_alive_region(segment));
  const SegmentImageInfo info{new_id, rows, segment.meta.dims, scheme_number(segment.meta.scheme)};
  // Nothing is passed as encoded: the new postings also travel in `copied`, with the version set
  // above.
  QE_TRY(Bytes image, encode_segment_image(info, {}, copied));
  QE_TRY(SegmentMeta meta, write_segment_image(fs, directory, info, file_sync, directory_sync, image));
  // `info` carries only id, rows, dimensions and scheme, so the epoch and the clustering key range
  // have to be taken from the old metadata. Both still hold, as the rows are the same.
  meta.epoch_id = segment.meta.epoch_id;
  meta.clustering_key_range = segment.meta.clustering_key_range;
  return meta;
}

}  // namespace qe
