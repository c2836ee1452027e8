// Writes sealed segment files: validates a segment's row-indexed parts,
// encodes its regions in a fixed order and stores the file under its final
// name through a temporary file that is read back and compared a chunk at a
// time, synced, renamed into place, and whose directory is synced (each sync
// as its SyncMode allows). A file with a graph is written from its parts'
// own buffers in pieces rather than as one image in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <roaring/roaring.hh>

#include "segment/segment_meta.h"
#include "segment/column_codecs.h"
#include "segment/doc_id.h"
#include "segment/file_system.h"
#include "segment/segment_error.h"
#include "segment/segment_format.h"
#include "sys/segment_id.h"
#include "segment/segment_reader.h"
#include "segment/vector_region.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

// The rows of a segment that are alive.
struct AliveSet {
  uint32_t row_count = 0;
  ::Roaring alive;
};

// The required parts of a segment about to be written. The spans borrow the
// caller's buffers for the length of the call.
struct SegmentParts {
  SegmentId id;
  std::shared_ptr<const EncodedColumns> columns;  // their row count is the segment's
  std::shared_ptr<const AliveSet> alive;
  VectorFactorRows factors;
  ByteView codes;                  // all rows end to end
  std::span<const float> rescore;  // rows x dims
  uint32_t dims = 0;
  uint16_t scheme = 0;
};

// The optional row-indexed parts; each may be absent.
struct SegmentTextParts {
  struct Versions {
    std::span<const DocId> doc_ids;
    std::span<const uint64_t> revisions;
  };
  struct Metadata {
    std::span<const uint64_t> end_offsets;
    ByteView bytes;
  };
  struct Text {
    std::span<const uint8_t> presence;  // one byte per row, 0 or 1
    std::span<const uint64_t> end_offsets;
    ByteView bytes;
  };
  std::optional<Versions> document_versions;
  std::optional<Metadata> stored_metadata;
  std::optional<Text> stored_text;
  std::optional<ByteView> lexical_region;  // an already encoded Postings region
};

// A freshly encoded region; its directory version is the family's current one.
struct EncodedRegion {
  Bytes bytes;
  uint16_t family = 0;
  RegionKind kind{};
};

// A region taken byte for byte from an existing segment file.
struct CopiedRegion {
  ByteView bytes;
  RegionKind kind{};
  uint16_t version = 0;
};

// The image's identity fields, as the header carries them.
struct SegmentImageInfo {
  SegmentId id;
  uint32_t row_count = 0;
  uint32_t dims = 0;
  uint16_t scheme = 0;
};

[[nodiscard]] Result<Bytes, SegmentError> encode_segment_regions(const SegmentParts& parts,
                                                                 std::optional<ByteView> graph_region,
                                                                 const SegmentTextParts& text,
                                                                 std::span<const CopiedRegion> copied);

// Header, the regions in list order (encoded, then copied) on 16 KiB
// boundaries, the ChecksumTable over them, then the whole-file trailer.
[[nodiscard]] Result<Bytes, SegmentError> encode_segment_image(const SegmentImageInfo& info,
                                                               std::span<const EncodedRegion> encoded,
                                                               std::span<const CopiedRegion> copied);

// ".{file name}.tmp": the name an image is written under before the rename.
[[nodiscard]] std::string segment_temporary_file_name(const SegmentId& id);

[[nodiscard]] Result<SegmentMeta, SegmentError> write_segment_image(StoreFileSystem& fs, std::string_view directory,
                                                                    const SegmentImageInfo& info, SyncMode file_sync,
                                                                    SyncMode directory_sync, ByteView image);

[[nodiscard]] Result<SegmentMeta, SegmentError> write_segment_file(StoreFileSystem& fs, std::string_view directory,
                                                                   const SegmentParts& parts,
                                                                   const SegmentTextParts& text, SyncMode file_sync,
                                                                   SyncMode directory_sync);

[[nodiscard]] Result<SegmentMeta, SegmentError> write_segment_without_text_parts(StoreFileSystem& fs,
                                                                                 std::string_view directory,
                                                                                 const SegmentParts& parts,
                                                                                 SyncMode file_sync,
                                                                                 SyncMode directory_sync);

[[nodiscard]] Result<SegmentMeta, SegmentError> write_segment_with_graph(
    StoreFileSystem& fs, std::string_view directory, const SegmentParts& parts, ByteView graph_region,
    std::optional<SegmentTextParts::Versions> document_versions, std::span<const CopiedRegion> copied,
    SyncMode file_sync, SyncMode directory_sync);

// Builds an encoded lexical (Postings) region from each row's stored text
// (none for a row without text), tokenized by the caller's tokenizer. The
// lexical component supplies it; its error prints as the failure's text.
using LexicalRegionBuilder =
    std::function<Result<Bytes, std::shared_ptr<const Error>>(std::span<const std::optional<std::string_view>> rows)>;

// Re-indexes a segment's text: rebuilds its Postings region from its stored
// text and writes the segment anew under `new_id`, every other region copied
// byte for byte (verified first) and all of them in ascending kind order.
[[nodiscard]] Result<SegmentMeta, SegmentError> rebuild_segment_postings_from_stored_text(
    StoreFileSystem& fs, std::string_view directory, const SealedSegment& segment, const SegmentId& new_id,
    const LexicalRegionBuilder& build_lexical_region, SyncMode file_sync, SyncMode directory_sync);

[[nodiscard]] SegmentError build_segment_io_error(std::string_view path, const IoError& error);

}  // namespace qe
