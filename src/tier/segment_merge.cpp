/*
 * Merges the alive rows of several sealed segments into one new segment file. All inputs are
 * checked first, then their rows are gathered input by input into one set of parallel arrays, and
 * the file is written only after the last check, so a refused merge writes nothing. Postings are
 * not copied but rebuilt from the gathered text with the given tokenizer. Row order is the shared
 * contract: codes, factors, rescore values, columns, identities, metadata and text must be
 * appended for the same rows in the same order.
 */
#include "tier/segment_merge.h"

#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fts/lexical_region_support.h"
#include "segment/query_caches.h"
#include "segment/row_subset_rewriter.h"
#include "segment/segment_layout.h"
#include "segment/segment_writer.h"
#include "sys/checksum.h"
#include "sys/utf8_check.h"
#include "tier/tier_ids.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

// Kinds 8 to 10 and everything above 14 are refused, and so is 0. A new region kind therefore
// blocks merging until it is added here and the merge learns to carry or rebuild it.
bool region_kind_mergeable(uint16_t kind) { return (kind >= 1 && kind <= 7) || (kind >= 11 && kind <= 14); }

bool has_region(const SealedSegment& segment, RegionKind kind) {
  return find_region_entry(segment.header(), kind) != nullptr;
}

// Hashes the id's whole byte content, for the duplicate check in step 7.
struct DocIdHash {
  size_t operator()(const DocId& id) const { return static_cast<size_t>(xxh3_64(id.data(), id.size())); }
};

// Everything gathered for the output, in merged row order.
struct MergedRows {
  Bytes codes;
  std::vector<Bit4FactorWords> factors;
  std::vector<float> rescore;
  std::vector<DocId> doc_ids;
  std::vector<uint64_t> revisions;
  std::vector<uint64_t> metadata_ends;
  Bytes metadata_bytes;
  // Nonzero when the row has a text. Lengths alone cannot tell an absent text from a present but
  // empty one, as both span zero bytes.
  std::vector<uint8_t> text_presence;
  std::vector<uint64_t> text_ends;
  Bytes text_bytes;
};

}  // namespace

bool postings_lack_their_stored_text(const SealedSegment& segment) {
  if (!has_region(segment, RegionKind::Postings) || has_region(segment, RegionKind::StoredText)) return false;
  // A Postings region without a term (what re-indexing a segment without
  // text writes) holds nothing that stored text would have to rebuild. A
  // region that does not parse counts as holding terms.
  auto postings = read_postings_region(segment);
  // Only a region that was read, is present and counts zero terms clears the segment; a read error
  // yields true, which makes the merge refuse the input.
  return !(postings.ok() && postings.value().has_value() && postings.value()->term_count == 0);
}

// The numbered steps also fix which error wins when several apply: an unsupported region kind is
// reported before a dimension mismatch, and a duplicate document before a scheme other than Bit4.
Result<SegmentMergeOutcome, ConsolidationError> merge_segments_for_consolidation(
    StoreFileSystem& fs, std::string_view store_path, const Tokenizer& tokenizer, SyncMode file_sync,
    SyncMode directory_sync, std::span<const std::shared_ptr<SealedSegment>> inputs, const SegmentId& output_id) {
  using CE = ConsolidationError;
  // 1. At least two inputs.
  if (inputs.size() < 2)
    return Err(CE::geometry("consolidation requires at least two inputs, got " + std::to_string(inputs.size())));

  // 2. Order and region kinds, input by input.
  for (size_t i = 0; i < inputs.size(); ++i) {
    const SealedSegment& input = *inputs[i];
    // The strict comparison also rejects the same segment given twice, whose rows would otherwise
    // be gathered twice.
    if (i > 0 && !segment_id_less(inputs[i - 1]->meta.id, input.meta.id))
      return Err(CE::geometry("consolidation inputs are not strictly ascending by segment id"));
    for (const RegionEntry& entry : input.regions()) {
      const uint16_t kind = region_kind_number(entry.kind);
      if (!region_kind_mergeable(kind))
        return Err(CE::geometry("consolidation cannot carry source region kind " + std::to_string(kind)));
    }
    if (postings_lack_their_stored_text(input))
      return Err(CE::lexical_rebuild("segment " + input.meta.id.hex() +
                                     " carries postings without the stored text needed to rebuild them"));
  }

  // 3, 4. Dimensions and document identities agree.
  const uint32_t dims = inputs[0]->meta.dims;
  for (const auto& input : inputs)
    if (input->meta.dims != dims) return Err(CE::geometry("consolidation inputs disagree on vector dimensions"));
  // The first input sets the expectation: either all inputs carry document versions or none does,
  // since a merged file cannot hold identities for just some of its rows.
  const bool with_identities = has_region(*inputs[0], RegionKind::DocumentVersions);
  for (const auto& input : inputs)
    if (has_region(*input, RegionKind::DocumentVersions) != with_identities)
      return Err(CE::geometry("consolidation inputs disagree on region kind 12 presence"));

  // 5. Each input's alive rows, ascending.
  std::vector<std::vector<uint64_t>> alive_rows(inputs.size());
  // Kept in 64 bits so that the sum over the inputs can be compared with the 32-bit row limit
  // below.
  uint64_t total = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto alive = read_alive_region(*inputs[i]);
    if (!alive.ok()) return Err(CE::segment(std::make_shared<const SegmentError>(alive.error())));
    alive_rows[i].reserve(alive->alive.cardinality());
    for (uint32_t row : alive->alive) alive_rows[i].push_back(row);
    total += alive_rows[i].size();
  }
  // With no alive row the default outcome, merged = false, is returned at once; schemas and
  // quantization schemes are not compared in that case.
  if (total == 0) return SegmentMergeOutcome{};
  if (total > std::numeric_limits<uint32_t>::max())
    return Err(CE::geometry("merged rows exceed the u32 row space"));

  // 6. Gather rows input by input.
  bool any_metadata = false, any_text = false, any_postings = false;
  // These flags cover inputs without alive rows too, so a metadata region can appear in the output
  // with nothing but empty entries.
  for (const auto& input : inputs) {
    any_metadata = any_metadata || has_region(*input, RegionKind::StoredMetadata);
    any_text = any_text || has_region(*input, RegionKind::StoredText);
    any_postings = any_postings || has_region(*input, RegionKind::Postings);
  }
  // Read ahead of the loop because the builders need the schema before the first row; the loop
  // reuses this result for input 0 instead of reading the region again.
  auto first_columns = read_columns_region(*inputs[0]);
  if (!first_columns.ok()) return Err(CE::segment(std::make_shared<const SegmentError>(first_columns.error())));
  const Schema merge_schema = first_columns->schema;
  ColumnBuilders builders = new_column_builders(merge_schema);
  MergedRows merged;
  // Remembers the first input whose scheme is not Bit4, for the message in step 9.
  std::optional<std::pair<SegmentId, uint16_t>> non_bit4;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const SealedSegment& input = *inputs[i];
    const std::span<const uint64_t> rows(alive_rows[i]);
    // 6.1 The schema.
    auto columns = i == 0 ? Result<EncodedColumns, SegmentError>(*first_columns) : read_columns_region(input);
    if (!columns.ok()) return Err(CE::segment(std::make_shared<const SegmentError>(columns.error())));
    if (!(columns->schema == merge_schema))
      return Err(CE::geometry("segment " + input.meta.id.hex() + " schema differs from the merge schema"));
    // Refused once everything is gathered, also when no row of it is alive.
    const bool bit4 = input.meta.scheme == QuantizationScheme::Bit4;
    if (!bit4 && !non_bit4) non_bit4.emplace(input.meta.id, scheme_number(input.meta.scheme));
    // Placed after the schema and scheme checks, so an input whose rows are all dead can still
    // make the merge fail on either.
    if (rows.empty()) continue;
    // 6.2 Codes and factors.
    auto vectors = copy_vector_rows_for_rewrite(input, rows, dims);
    if (!vectors.ok()) return Err(CE::segment_from_store(vectors.error()));
    // One factor entry per row keeps the factors aligned with the codes; a shortfall would shift
    // the factors of every later row.
    if (bit4 && vectors->bit4_factors.size() != rows.size()) {
      return Err(CE::geometry("consolidation gathered non-Bit4 factors"));
    }
    merged.codes.insert(merged.codes.end(), vectors->codes.begin(), vectors->codes.end());
    merged.factors.insert(merged.factors.end(), vectors->bit4_factors.begin(), vectors->bit4_factors.end());
    // 6.3 Rescore rows and column values.
    auto rescore = copy_rescore_rows_for_rewrite(input, rows, dims);
    if (!rescore.ok()) return Err(CE::segment_from_store(rescore.error()));
    merged.rescore.insert(merged.rescore.end(), rescore->begin(), rescore->end());
    auto copied = copy_column_rows_for_rewrite(builders, *columns, rows);
    if (!copied.ok()) return Err(CE::segment_from_store(copied.error()));
    // 6.4 Document identities.
    if (with_identities) {
      auto versions = collect_document_versions_for_rows(input, rows);
      if (!versions.ok()) return Err(CE::segment_from_store(versions.error()));
      merged.doc_ids.insert(merged.doc_ids.end(), versions->doc_ids.begin(), versions->doc_ids.end());
      merged.revisions.insert(merged.revisions.end(), versions->revisions.begin(), versions->revisions.end());
    }
    // 6.5 Metadata: an input without the region gives its rows empty metadata.
    if (any_metadata) {
      auto metadata = copy_metadata_rows_for_rewrite(input, rows);
      if (!metadata.ok()) return Err(CE::segment_from_store(metadata.error()));
      // Offsets from the copy are relative to this input's own bytes and are shifted by what is
      // already merged. With 100 bytes gathered, ends of 10, 10 and 25 become 110, 110 and 125,
      // the middle row being empty.
      const uint64_t base = merged.metadata_bytes.size();
      if (*metadata) {
        merged.metadata_bytes.insert(merged.metadata_bytes.end(), (*metadata)->bytes.begin(),
                                     (*metadata)->bytes.end());
        for (uint64_t end : (*metadata)->end_offsets) merged.metadata_ends.push_back(base + end);
      } else {
        // Repeating the current end gives each of these rows a zero-length entry and keeps one
        // offset per merged row.
        merged.metadata_ends.insert(merged.metadata_ends.end(), rows.size(), base);
      }
    }
    // 6.6 Text: absent texts stay absent, present ones must be UTF-8.
    if (any_text) {
      auto text = copy_text_rows_for_rewrite(input, rows);
      if (!text.ok()) return Err(CE::segment_from_store(text.error()));
      const uint64_t base = merged.text_bytes.size();
      if (*text) {
        uint64_t start = 0;
        for (size_t k = 0; k < rows.size(); ++k) {
          // k counts the copied rows, while rows[k] is the row number in the source segment, which
          // is what the messages name.
          const uint64_t end = (*text)->end_offsets[k];
          // An absent text must span no bytes, otherwise bytes that belong to no text would enter
          // the merged buffer.
          if ((*text)->presence[k] == 0 && end != start)
            return Err(CE::geometry("stored text row " + std::to_string(rows[k]) + " is missing"));
          // Each row is checked by itself, because joined bytes can be valid UTF-8 even where a
          // row boundary cuts a character in two.
          if (!is_valid_utf8(ByteView((*text)->bytes.data() + start, end - start)))
            return Err(CE::geometry("stored text row " + std::to_string(rows[k]) + " is missing"));
          start = end;
        }
        merged.text_bytes.insert(merged.text_bytes.end(), (*text)->bytes.begin(), (*text)->bytes.end());
        merged.text_presence.insert(merged.text_presence.end(), (*text)->presence.begin(), (*text)->presence.end());
        for (uint64_t end : (*text)->end_offsets) merged.text_ends.push_back(base + end);
      } else {
        merged.text_presence.insert(merged.text_presence.end(), rows.size(), 0);
        merged.text_ends.insert(merged.text_ends.end(), rows.size(), base);
      }
    }
  }

  // 7. A document may be live in one input only.
  if (with_identities) {
    // Rows of all inputs share this set, so an id that occurs twice within one input is caught as
    // well. The error carries the first id found repeated.
    std::unordered_set<DocId, DocIdHash> seen;
    seen.reserve(merged.doc_ids.size());
    for (const DocId& id : merged.doc_ids)
      if (!seen.insert(id).second) return Err(CE::DuplicateLiveDocument{id});
  }

  // 8. The columns.
  auto finished = finish_column_builders(std::move(builders));
  if (!finished.ok()) return Err(CE::segment(make_text_error(finished.error().message())));
  auto columns = std::make_shared<const EncodedColumns>(std::move(finished).value());

  // 9. Bit4 only.
  if (non_bit4)
    return Err(CE::geometry("consolidation requires Bit4 scheme 4, segment " + non_bit4->first.hex() + " has " +
                            std::to_string(non_bit4->second)));

  // 10. The output file.
  const uint32_t row_count = static_cast<uint32_t>(total);
  // A present but empty text counts here. If every surviving row lacks a text, neither stored text
  // nor postings are written, even when the inputs had those regions.
  const bool any_row_text =
      any_text && std::any_of(merged.text_presence.begin(), merged.text_presence.end(), [](uint8_t p) { return p; });
  auto alive = std::make_shared<AliveSet>();
  alive->row_count = row_count;
  // The range is half-open: for 5 rows it sets 0 to 4. Dead rows were left behind while gathering,
  // so the new file starts with all rows alive.
  alive->alive.addRange(0, row_count);
  SegmentParts parts;
  parts.id = output_id;
  parts.columns = columns;
  parts.alive = alive;
  // The factors and codes are views into the merged arrays, which must stay unchanged until the
  // file is written.
  parts.factors = std::span<const Bit4FactorWords>(merged.factors);
  parts.codes = ByteView(merged.codes);
  parts.rescore = merged.rescore;
  parts.dims = dims;
  parts.scheme = scheme_number(QuantizationScheme::Bit4);

  const bool write_metadata = any_metadata;
  const bool write_text = any_row_text;
  const bool rebuild_postings = any_postings && any_row_text;
  // A starting value only; both branches below either replace it or return.
  Result<SegmentMeta, SegmentError> written = Err(SegmentError::geometry("merge output was not written"));
  if (with_identities) {
    SegmentTextParts text;
    text.document_versions = SegmentTextParts::Versions{merged.doc_ids, merged.revisions};
    if (write_metadata)
      text.stored_metadata = SegmentTextParts::Metadata{merged.metadata_ends, ByteView(merged.metadata_bytes)};
    if (write_text)
      text.stored_text =
          SegmentTextParts::Text{merged.text_presence, merged.text_ends, ByteView(merged.text_bytes)};
    // Declared outside the rebuild block because lexical_region is a view of these bytes and is
    // still needed by the write call.
    Bytes postings;
    if (rebuild_postings) {
      // Rows without a text keep an empty optional, so the encoder still receives one entry per
      // row and its row numbers match the file's.
      std::vector<std::optional<std::string_view>> texts(row_count);
      uint64_t start = 0;
      for (uint32_t row = 0; row < row_count; ++row) {
        const uint64_t end = merged.text_ends[row];
        if (merged.text_presence[row] != 0)
          texts[row] = std::string_view(reinterpret_cast<const char*>(merged.text_bytes.data()) + start, end - start);
        // Advances for absent rows too; their end equals their start, so nothing is skipped.
        start = end;
      }
      auto encoded = encode_lexical_region_of_texts(tokenizer, texts);
      if (!encoded.ok()) return Err(CE::lexical_rebuild(encoded.error()->message()));
      postings = std::move(encoded).value();
      text.lexical_region = ByteView(postings);
    }
    written = write_segment_file(fs, store_path, parts, text, file_sync, directory_sync);
  } else {
    // This writer takes no text parts, so going on would silently drop payload. Text regions whose
    // alive rows are all absent do not count, as they leave nothing to write.
    if (write_metadata || write_text || rebuild_postings)
      return Err(CE::geometry("merged payload regions require document identities"));
    written = write_segment_without_text_parts(fs, store_path, parts, file_sync, directory_sync);
  }
  if (!written.ok()) return Err(CE::segment(std::make_shared<const SegmentError>(written.error())));

  // 11. The digest of the file as it is on disk.
  const std::string path = join_store_path(store_path, format_segment_file_name(output_id));
  // Reading the file back makes the digest cover the complete file, including whatever the writer
  // added around the parts.
  auto bytes = fs.read_file(path);
  if (!bytes.ok()) return Err(CE::segment(std::make_shared<const SegmentError>(build_segment_io_error(path, bytes.error()))));
  SegmentMergeOutcome outcome;
  outcome.merged = true;
  outcome.row_count = row_count;
  outcome.digest = xxh3_64(*bytes);
  outcome.meta = std::move(written).value();
  return outcome;
}

}  // namespace qe
