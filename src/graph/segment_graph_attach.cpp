/*
 * Builds a new segment file from an existing one plus a graph region. Row data is gathered into a
 * SegmentParts, the remaining regions are collected as raw copies, and a single call to
 * write_segment_with_graph receives both together with the graph. The source is read completely
 * before that call, so one that cannot be read or carried is refused before writing starts.
 * Failures while reading and while writing both come back through input_error as segment input
 * errors.
 */
#include "graph/segment_graph_attach.h"

#include <memory>
#include <optional>
#include <vector>

#include "graph/graph_node_region.h"
#include "segment/alive_region.h"
#include "segment/document_versions_region.h"
#include "segment/query_caches.h"
#include "segment/segment_writer.h"

namespace qe {

namespace {
GraphBuildError input_error(const SegmentError& error) { return GraphBuildError::segment_input(error); }
}  // namespace

Result<SegmentMeta, GraphBuildError> rewrite_segment_with_graph_region(ByteView graph_region, StoreFileSystem& fs,
                                                                       std::string_view store_directory,
                                                                       const SealedSegment& source,
                                                                       const SegmentId& new_id, SyncMode file_sync,
                                                                       SyncMode directory_sync) {
  install_graph_node_region_support();
  // a. Columns, alive set, factor header and factors.
  auto columns = read_columns_region(source);
  if (!columns.ok()) return Err(input_error(columns.error()));
  auto alive = read_alive_region(source);
  if (!alive.ok()) return Err(input_error(alive.error()));
  auto factor_read = read_vector_region_header(source, RegionKind::VectorFactors);
  if (!factor_read.ok()) return Err(input_error(factor_read.error()));
  auto factors = view_bit4_factors(source, *factor_read);
  if (!factors.ok()) return Err(input_error(factors.error()));

  // b. Document versions: every row has one, or none has.
  const uint32_t rows = source.meta.row_count;
  std::vector<DocId> doc_ids;
  std::vector<uint64_t> revisions;
  bool versioned = false;
  // Row 0 decides whether the segment is versioned and each later row must agree: present,
  // present, absent fails at row 2. When versions exist, both vectors gain one entry per row, so
  // an index into them is the row number. A segment without rows skips the region and counts as
  // unversioned.
  if (rows > 0) {
    auto region = read_document_versions_region(source);
    if (!region.ok()) return Err(input_error(region.error()));
    for (uint32_t row = 0; row < rows; ++row) {
      auto version = document_version_at(*region, row);
      if (!version.ok()) return Err(input_error(version.error()));
      const bool has = version->has_value();
      if (row == 0) versioned = has;
      if (has != versioned)
        return Err(input_error(SegmentError::geometry("document-version region is present for only part of the segment")));
      if (has) {
        // The first dereference opens the Result, the second the optional inside it.
        doc_ids.push_back((**version).doc_id);
        revisions.push_back((**version).revision);
      }
    }
  }

  // c. Codes and exact rows (a non-Bit4 source is refused here).
  auto codes = view_bit4_codes(source);
  if (!codes.ok()) return Err(input_error(codes.error()));
  auto rescore = view_f32_rescore(source);
  if (!rescore.ok()) return Err(input_error(rescore.error()));

  // d. Regions carried byte for byte, in directory order.
  std::vector<CopiedRegion> copied;
  for (const RegionEntry& entry : source.regions()) {
    // The kinds skipped first are either written from the decoded parts and versions or replaced,
    // so copying them as well would put old bytes beside the new ones.
    switch (entry.kind) {
      case RegionKind::Columns:
      case RegionKind::Alive:
      case RegionKind::VectorCodes:
      case RegionKind::VectorFactors:
      case RegionKind::VectorRescore:
      case RegionKind::GraphNodeBlocks:
      case RegionKind::ChecksumTable:
      case RegionKind::DocumentVersions:
        continue;
      // Refused instead of skipped, so that the new file does not silently lose a region the
      // source had.
      case RegionKind::GraphColocatedCodes:
      case RegionKind::SignPlane:
      case RegionKind::PdxClusteredBlocks:
        return Err(input_error(
            SegmentError::geometry("graph rewrite cannot carry source region kind " + region_kind_name(entry.kind))));
      default:
        break;
    }
    if (region_kind_number(entry.kind) == 4096)
      return Err(input_error(
          SegmentError::geometry("graph rewrite cannot carry source region kind " + region_kind_name(entry.kind))));
    auto bytes = read_verified_region(source, entry.kind);
    if (!bytes.ok()) return Err(input_error(bytes.error()));
    copied.push_back(CopiedRegion{*bytes, entry.kind, entry.version});
  }

  // e. Write the new file with the graph.
  SegmentParts parts;
  parts.id = new_id;
  parts.columns = std::make_shared<const EncodedColumns>(std::move(columns).value());
  auto alive_set = std::make_shared<AliveSet>();
  alive_set->row_count = alive->row_count;
  alive_set->alive = std::move(alive->alive);
  parts.alive = alive_set;
  parts.factors = *factors;
  parts.codes = *codes;
  parts.rescore = *rescore;
  // Width and scheme are taken from the source because its codes and factors are passed on without
  // quantizing again.
  parts.dims = source.meta.dims;
  parts.scheme = scheme_number(source.meta.scheme);
  // Left empty when the segment is unversioned, which keeps having no versions distinct from
  // having version arrays of length zero.
  std::optional<SegmentTextParts::Versions> versions;
  if (versioned) versions = SegmentTextParts::Versions{doc_ids, revisions};
  auto written =
      write_segment_with_graph(fs, store_directory, parts, graph_region, versions, copied, file_sync, directory_sync);
  if (!written.ok()) return Err(input_error(written.error()));
  return std::move(written).value();
}

}  // namespace qe
