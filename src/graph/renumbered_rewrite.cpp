#include "graph/renumbered_rewrite.h"

#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <xxhash.h>

#include "graph/segment_graph_attach.h"
#include "segment/query_caches.h"
#include "segment/row_subset_rewriter.h"
#include "segment/segment_format.h"
#include "segment/segment_layout.h"
#include "segment/stored_text_region.h"
#include "sys/io_error.h"
#include "sys/store_error.h"
#include "sys/utf8_check.h"

namespace qe {

namespace {

RefinementError geometry(std::string text) { return RefinementError::geometry(std::move(text)); }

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

// The file image of the renumbered rows of `source` (without a graph) under `id`.
Result<Bytes, RefinementError> encode_renumbered_rows(const std::vector<uint32_t>& order, const SealedSegment& source,
                                                      const SegmentId& id, const LexicalRegionBuilder* lexical_builder) {
  for (const RegionEntry& entry : source.regions())
    if (!carried_kind(entry.kind))
      return Err(geometry("renumber cannot carry source region kind " + region_kind_name(entry.kind)));
  const uint32_t dims = source.meta.dims;
  const uint64_t n = order.size();
  const std::vector<uint64_t> kept(order.begin(), order.end());

  auto vectors = copy_vector_rows_for_rewrite(source, kept, dims);
  if (!vectors.ok()) return Err(RefinementError::store(vectors.error()));
  if (source.meta.scheme != QuantizationScheme::Bit4 || vectors->bit4_factors.size() != n)
    return Err(geometry("renumbering requires Bit4 factors"));
  auto rescore = copy_rescore_rows_for_rewrite(source, kept, dims);
  if (!rescore.ok()) return Err(RefinementError::store(rescore.error()));

  auto decoded = read_columns_region(source);
  if (!decoded.ok()) return Err(RefinementError::segment(decoded.error()));
  ColumnBuilders builders = new_column_builders(decoded->schema);
  auto copied = copy_column_rows_for_rewrite(builders, *decoded, kept);
  if (!copied.ok()) return Err(RefinementError::store(copied.error()));
  auto finished = finish_column_builders(std::move(builders));
  if (!finished.ok()) return Err(geometry(finished.error().message()));
  auto columns = std::make_shared<const EncodedColumns>(std::move(finished).value());

  // Every new row is alive unless its old row was not.
  auto source_alive = read_alive_region(source);
  if (!source_alive.ok()) return Err(RefinementError::segment(source_alive.error()));
  auto alive = std::make_shared<AliveSet>();
  alive->row_count = static_cast<uint32_t>(n);
  if (n > 0) alive->alive.addRange(0, n);
  for (uint64_t j = 0; j < n; ++j) {
    if (j > UINT32_MAX) return Err(geometry("new alive row exceeds u32"));
    if (!source_alive->alive.contains(order[j])) {
      if (!alive->alive.contains(static_cast<uint32_t>(j))) return Err(geometry("alive permutation failed"));
      alive->alive.remove(static_cast<uint32_t>(j));
    }
  }
  alive->alive.runOptimize();

  const bool has_versions = has_region(source, RegionKind::DocumentVersions);
  std::optional<CollectedDocumentVersions> versions;
  if (has_versions) {
    auto collected = collect_document_versions_for_rows(source, kept);
    if (!collected.ok()) return Err(RefinementError::store(collected.error()));
    versions = std::move(collected).value();
  }
  auto metadata = copy_metadata_rows_for_rewrite(source, kept);
  if (!metadata.ok()) return Err(RefinementError::store(metadata.error()));
  auto text = copy_text_rows_for_rewrite(source, kept);
  if (!text.ok()) return Err(RefinementError::store(text.error()));

  // Posting lists hold row numbers: rebuild them from the stored text.
  std::optional<Bytes> postings;
  if (has_region(source, RegionKind::Postings)) {
    if (!text->has_value()) return Err(geometry("renumber cannot rebuild postings without stored text"));
    if (lexical_builder == nullptr || !*lexical_builder)
      return Err(geometry("renumber cannot rebuild postings without a tokenizer"));
    const CopiedTextRows& rows = **text;
    std::vector<std::optional<std::string_view>> row_texts(n);
    uint64_t start = 0;
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t end = rows.end_offsets[j];
      if (end < start || end > rows.bytes.size())
        return Err(geometry("stored text row " + std::to_string(j) + " is unavailable"));
      if (rows.presence[j]) {
        const ByteView slice(rows.bytes.data() + start, static_cast<size_t>(end - start));
        if (!is_valid_utf8(slice))
          return Err(geometry("stored text row " + std::to_string(j) + " is unavailable"));
        row_texts[j] = std::string_view(reinterpret_cast<const char*>(slice.data()), slice.size());
      }
      start = end;
    }
    auto built = (*lexical_builder)(row_texts);
    if (!built.ok()) return Err(geometry(built.error()->message()));
    postings = std::move(built).value();
  }

  SegmentParts parts;
  parts.id = id;
  parts.columns = columns;
  parts.alive = alive;
  parts.factors = std::span<const Bit4FactorWords>(vectors->bit4_factors);
  parts.codes = ByteView(vectors->codes);
  parts.rescore = *rescore;
  parts.dims = dims;
  parts.scheme = scheme_number(source.meta.scheme);
  SegmentTextParts text_parts;
  if (versions) {
    text_parts.document_versions = SegmentTextParts::Versions{versions->doc_ids, versions->revisions};
    if (*metadata)
      text_parts.stored_metadata = SegmentTextParts::Metadata{(*metadata)->end_offsets, (*metadata)->bytes};
    if (*text)
      text_parts.stored_text = SegmentTextParts::Text{(*text)->presence, (*text)->end_offsets, (*text)->bytes};
    if (postings) text_parts.lexical_region = ByteView(*postings);
  } else if (metadata->has_value() || text->has_value() || postings) {
    return Err(geometry("row payloads require document identities"));
  }
  auto image = encode_segment_regions(parts, std::nullopt, text_parts, {});
  if (!image.ok()) return Err(RefinementError::segment(image.error()));
  return std::move(image).value();
}

// The segment an image in memory makes: a private anonymous mapping holding
// a copy of it, its header checked as a segment file's is when opened.
Result<std::shared_ptr<SealedSegment>, RefinementError> segment_of_image(ByteView image, const std::string& artifact,
                                                                         const SegmentId& id) {
  void* base = ::mmap(nullptr, image.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED)
    return Err(geometry("renumbered rows image of " + std::to_string(image.size()) + " bytes cannot be mapped"));
  std::memcpy(base, image.data(), image.size());
  SegmentMapping mapping(static_cast<const uint8_t*>(base), image.size(), OwnedFd());
  auto header = parse_segment_header(artifact, mapping.bytes(), mapping.bytes().size(), id);
  if (!header.ok()) return Err(RefinementError::segment(header.error()));
  SegmentMeta meta{};
  meta.id = header->id;
  meta.row_count = header->row_count;
  meta.scheme = header->scheme;
  meta.dims = header->dims;
  meta.file_size = image.size();
  return std::make_shared<SealedSegment>(std::move(meta), std::move(header).value(), std::move(mapping));
}

}  // namespace

SegmentId renumber_intermediate_segment_id(const SegmentId& final_id) {
  constexpr uint64_t kSeed = 0x00194D3900000001ull;
  const uint64_t high = XXH3_64bits_withSeed(final_id.bytes.data(), final_id.bytes.size(), kSeed);
  const uint64_t low = XXH3_64bits_withSeed(final_id.bytes.data(), final_id.bytes.size(), ~kSeed);
  SegmentId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return id;
}

Result<SegmentMeta, RefinementError> rewrite_segment_in_renumbered_order(
    ByteView region, const std::vector<uint32_t>* order, StoreFileSystem& fs, std::string_view directory,
    SyncMode file_sync, SyncMode directory_sync, const SealedSegment& source, const SegmentId& final_id,
    const LexicalRegionBuilder* lexical_builder) {
  if (order == nullptr) {
    auto attached =
        rewrite_segment_with_graph_region(region, fs, directory, source, final_id, file_sync, directory_sync);
    if (!attached.ok()) return Err(RefinementError::graph(attached.error()));
    return std::move(attached).value();
  }
  // The renumbered rows are laid out in memory as the segment they would
  // make under the intermediate id, and the graph is attached to that image:
  // the file is written once, under the final id.
  const SegmentId intermediate_id = renumber_intermediate_segment_id(final_id);
  std::shared_ptr<SealedSegment> intermediate;
  {
    QE_TRY(Bytes image, encode_renumbered_rows(*order, source, intermediate_id, lexical_builder));
    std::string path(directory);
    if (!path.empty() && path.back() != '/') path += '/';
    path += format_segment_file_name(intermediate_id);
    QE_TRY(intermediate, segment_of_image(image, path, intermediate_id));
  }
  auto attached =
      rewrite_segment_with_graph_region(region, fs, directory, *intermediate, final_id, file_sync, directory_sync);
  if (!attached.ok()) return Err(RefinementError::graph(attached.error()));
  return std::move(attached).value();
}

}  // namespace qe
