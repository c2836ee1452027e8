/*
 * Writes a segment's final file around a refined graph region. Without an order the rows keep
 * their places and the graph region is attached to the source's contents. With an order,
 * renumber_parts first rebuilds the row-indexed data so that new row j holds old row order[j], and
 * the result goes out together with the graph in a single write. The graph region and any rows
 * supplied by the caller must already follow that same order. The gathered parts have to live
 * until the write returns, since the vector data is handed over as views.
 */
#include "graph/renumbered_rewrite.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph_node_region.h"
#include "graph/refinement_driver.h"
#include "graph/segment_graph_attach.h"
#include "segment/alive_region.h"
#include "segment/columns_region.h"
#include "segment/query_caches.h"
#include "segment/row_subset_rewriter.h"
#include "segment/segment_format.h"
#include "segment/region_seams.h"
#include "segment/segment_file_plan.h"
#include "segment/segment_layout.h"
#include "segment/stored_metadata_region.h"
#include "segment/stored_text_region.h"
#include "sys/io_error.h"
#include "sys/store_error.h"
#include "sys/utf8_check.h"

namespace qe {

namespace {

RefinementError geometry(std::string text) { return RefinementError::geometry(std::move(text)); }

// How the segment reading and writing of a graph rewrite reports a failure.
RefinementError input_error(const SegmentError& error) {
  // Wrapped twice, so these failures carry the graph build form, while failures to read the source
  // in renumber_parts are reported as plain segment errors.
  return RefinementError::graph(GraphBuildError::segment_input(error));
}

// A list of what may be present, not of what is copied: the source's graph blocks are accepted
// although the new graph arrives separately. A kind added later falls to the default and makes
// renumbering refuse the segment until its rows are handled here, instead of silently losing them.
bool carried_kind(RegionKind kind) {
  switch (kind) {
    case RegionKind::Columns:
    case RegionKind::Alive:
    case RegionKind::VectorCodes:
    case RegionKind::VectorFactors:
    case RegionKind::VectorRescore:
    case RegionKind::Postings:
    case RegionKind::GraphNodeBlocks:
    case RegionKind::ChecksumTable:
    case RegionKind::DocumentVersions:
    case RegionKind::StoredMetadata:
    case RegionKind::StoredText: return true;
    default: return false;
  }
}

bool has_region(const SealedSegment& segment, RegionKind kind) {
  for (const RegionEntry& entry : segment.regions())
    if (entry.kind == kind) return true;
  return false;
}

// Everything row-indexed of `source` in the new order, as the parts of the
// final file. Columns and the alive set go through their encoding and back,
// as they would if read from a file of the renumbered rows.
struct RenumberedParts {
  // Empty when the caller supplied rows, so readers must choose between the two.
  std::optional<RenumberedRows> own_rows;  // when the caller had no copy
  std::shared_ptr<const EncodedColumns> columns;
  std::shared_ptr<AliveSet> alive;
  // Stays empty when the source has no such region, and then no row payload may be present either.
  std::optional<CollectedDocumentVersions> versions;
  std::optional<CopiedMetadataRows> metadata;
  std::optional<CopiedTextRows> text;
  std::optional<Bytes> postings;
};

Result<void, RefinementError> renumber_parts(const std::vector<uint32_t>& order, const SealedSegment& source,
                                             const LexicalRegionBuilder* lexical_builder, const RenumberedRows* rows,
                                             RenumberedParts& out) {
  // Runs before any copying, so an unsupported segment fails early.
  for (const RegionEntry& entry : source.regions())
    if (!carried_kind(entry.kind))
      return Err(geometry("renumber cannot carry source region kind " + region_kind_name(entry.kind)));
  const uint64_t n = order.size();
  // The same order widened to 64 bits, shared by the copy calls below so that columns, versions,
  // metadata and text line up row for row.
  const std::vector<uint64_t> kept(order.begin(), order.end());
  if (rows == nullptr) {
    QE_TRY(out.own_rows, copy_rows_in_renumbered_order(source, order));
  }

  auto decoded = read_columns_region(source);
  if (!decoded.ok()) return Err(RefinementError::segment(decoded.error()));
  // The builders start from the source's own schema, then receive its rows in the new order.
  ColumnBuilders builders = new_column_builders(decoded->schema);
  auto copied = copy_column_rows_for_rewrite(builders, *decoded, kept);
  if (!copied.ok()) return Err(RefinementError::store(copied.error()));
  auto finished = finish_column_builders(std::move(builders));
  if (!finished.ok()) return Err(geometry(finished.error().message()));
  auto encoded_columns = encode_columns_region(finished.value());
  if (!encoded_columns.ok()) return Err(RefinementError::segment(encoded_columns.error()));
  auto columns = decode_columns_region(encoded_columns.value(), nullptr);
  if (!columns.ok()) return Err(input_error(columns.error()));
  out.columns = std::make_shared<const EncodedColumns>(std::move(columns).value());

  // Every new row is alive unless its old row was not.
  auto source_alive = read_alive_region(source);
  if (!source_alive.ok()) return Err(RefinementError::segment(source_alive.error()));
  ::Roaring alive;
  // Starts with each new row alive and removes the dead ones. With order 2, 0, 1 and old row 0
  // dead, new row 1 is removed. The guard skips the range for an empty segment.
  if (n > 0) alive.addRange(0, n);
  for (uint64_t j = 0; j < n; ++j) {
    if (j > UINT32_MAX) return Err(geometry("new alive row exceeds u32"));
    if (!source_alive->alive.contains(order[j])) {
      if (!alive.contains(static_cast<uint32_t>(j))) return Err(geometry("alive permutation failed"));
      alive.remove(static_cast<uint32_t>(j));
    }
  }
  // Lets long stretches of living rows be stored as runs, which suits a set that starts out as one
  // full range.
  alive.runOptimize();
  auto decoded_alive = decode_alive_region(encode_alive_region(static_cast<uint32_t>(n), alive));
  if (!decoded_alive.ok()) return Err(input_error(decoded_alive.error()));
  out.alive = std::make_shared<AliveSet>();
  out.alive->row_count = decoded_alive->row_count;
  out.alive->alive = std::move(decoded_alive->alive);

  if (has_region(source, RegionKind::DocumentVersions)) {
    auto collected = collect_document_versions_for_rows(source, kept);
    if (!collected.ok()) return Err(RefinementError::store(collected.error()));
    out.versions = std::move(collected).value();
  }
  auto metadata = copy_metadata_rows_for_rewrite(source, kept);
  if (!metadata.ok()) return Err(RefinementError::store(metadata.error()));
  out.metadata = std::move(metadata).value();
  auto text = copy_text_rows_for_rewrite(source, kept);
  if (!text.ok()) return Err(RefinementError::store(text.error()));
  out.text = std::move(text).value();

  // Posting lists hold row numbers: rebuild them from the stored text.
  if (has_region(source, RegionKind::Postings)) {
    // Posting lists cannot be permuted here without the text, so a missing text or tokenizer is an
    // error and not a reason to drop the region.
    if (!out.text) return Err(geometry("renumber cannot rebuild postings without stored text"));
    // Both a null pointer and an empty builder are refused.
    if (lexical_builder == nullptr || !*lexical_builder)
      return Err(geometry("renumber cannot rebuild postings without a tokenizer"));
    const CopiedTextRows& rows_text = *out.text;
    std::vector<std::optional<std::string_view>> row_texts(n);
    // Offsets store ends only, so each row starts where the one before it ended. Ends of 5, 5, 9
    // give bytes 0 to 4, an empty slice, and bytes 5 to 8.
    uint64_t start = 0;
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t end = rows_text.end_offsets[j];
      // Checked before the subtraction below, which is unsigned and would turn a falling offset
      // into an enormous length.
      if (end < start || end > rows_text.bytes.size())
        return Err(geometry("stored text row " + std::to_string(j) + " is unavailable"));
      // An absent row stays unset, which keeps it distinct from a row whose text is present but
      // empty.
      if (rows_text.presence[j]) {
        const ByteView slice(rows_text.bytes.data() + start, static_cast<size_t>(end - start));
        if (!is_valid_utf8(slice))
          return Err(geometry("stored text row " + std::to_string(j) + " is unavailable"));
        // A view into out.text, not a copy, so that buffer must not change until the builder has
        // returned.
        row_texts[j] = std::string_view(reinterpret_cast<const char*>(slice.data()), slice.size());
      }
      // Moves on for absent rows too; otherwise the next row would begin at the wrong byte.
      start = end;
    }
    // The texts are passed in new row order, so position j in the list is new row j.
    auto built = (*lexical_builder)(row_texts);
    if (!built.ok()) return Err(geometry(built.error()->message()));
    out.postings = std::move(built).value();
  }
  // The writer below adds metadata, text and postings only when versions exist. Refusing here
  // prevents them from being left out of the file unnoticed.
  if (!out.versions && (out.metadata || out.text || out.postings))
    return Err(geometry("row payloads require document identities"));
  return Ok{};
}

}  // namespace

Result<SegmentMeta, RefinementError> rewrite_segment_in_renumbered_order(
    ByteView region, const std::vector<uint32_t>* order, StoreFileSystem& fs, std::string_view directory,
    SyncMode file_sync, SyncMode directory_sync, const SealedSegment& source, const SegmentId& final_id,
    const LexicalRegionBuilder* lexical_builder, const RenumberedRows* rows) {
  // Row numbers are unchanged on this path, so the lexical builder and the supplied rows are not
  // used.
  if (order == nullptr) {
    auto attached =
        rewrite_segment_with_graph_region(region, fs, directory, source, final_id, file_sync, directory_sync);
    if (!attached.ok()) return Err(RefinementError::graph(attached.error()));
    return std::move(attached).value();
  }
  // The renumbered rows and the graph go into the final file in one write.
  install_graph_node_region_support();
  // Declared at this level because the factor and code views taken below may point into its
  // own_rows.
  RenumberedParts renumbered;
  QE_TRY_VOID(renumber_parts(*order, source, lexical_builder, rows, renumbered));
  // Exactly one source applies: renumber_parts fills own_rows precisely when rows is null, so the
  // dereference always has a value.
  const RenumberedRows& vectors = rows != nullptr ? *rows : *renumbered.own_rows;
  SegmentParts parts;
  parts.id = final_id;
  parts.columns = renumbered.columns;
  parts.alive = renumbered.alive;
  parts.factors = std::span<const Bit4FactorWords>(vectors.factors);
  parts.codes = ByteView(vectors.codes);
  parts.rescore = vectors.exact;
  // Dimension and scheme come from the source, as reordering rows changes neither.
  parts.dims = source.meta.dims;
  parts.scheme = scheme_number(source.meta.scheme);
  // The regions after the document versions, encoded as a file of the
  // renumbered rows would hold them and carried into the final file as such.
  std::optional<SegmentTextParts::Versions> versions;
  std::vector<Bytes> encoded;
  std::vector<CopiedRegion> carried;
  if (renumbered.versions) {
    versions = SegmentTextParts::Versions{renumbered.versions->doc_ids, renumbered.versions->revisions};
    const uint32_t n = static_cast<uint32_t>(order->size());
    // Reserved before the first push so that adding text does not move the metadata element that a
    // carried entry was built from.
    encoded.reserve(3);
    if (renumbered.metadata) {
      auto region = encode_stored_metadata_region(renumbered.metadata->end_offsets, renumbered.metadata->bytes, n);
      if (!region.ok()) return Err(RefinementError::segment(region.error()));
      encoded.push_back(std::move(region).value());
      carried.push_back({encoded.back(), RegionKind::StoredMetadata, current_region_version(kFamilyStoredMetadata)});
    }
    if (renumbered.text) {
      auto region = encode_stored_text_region(renumbered.text->presence, renumbered.text->end_offsets,
                                              renumbered.text->bytes, n);
      if (!region.ok()) return Err(RefinementError::segment(region.error()));
      encoded.push_back(std::move(region).value());
      carried.push_back({encoded.back(), RegionKind::StoredText, current_region_version(kFamilyStoredText)});
    }
    if (renumbered.postings) {
      // Parsed just to compare row counts; the bytes carried on are the builder's own. For 1000
      // rows the region must report 1000, or its row numbers would not match the other regions.
      auto parsed = parse_installed_lexical_region(*renumbered.postings);
      if (!parsed.ok()) return Err(RefinementError::segment(SegmentError::postings(std::move(parsed).error())));
      if (parsed->row_count != n)
        return Err(RefinementError::segment(SegmentError::geometry(
            "postings rows " + std::to_string(parsed->row_count) + ", segment rows " + std::to_string(n))));
      carried.push_back({*renumbered.postings, RegionKind::Postings, current_region_version(kFamilyPostings)});
    }
  }
  // The one write of this path, reached after each part has been encoded, so an earlier failure
  // returns before this call.
  auto written = write_segment_with_graph(fs, directory, parts, region, versions, carried, file_sync, directory_sync);
  if (!written.ok()) return Err(input_error(written.error()));
  return std::move(written).value();
}

}  // namespace qe
