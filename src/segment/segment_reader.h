// An open sealed segment: the file mapped read-only as a whole, its header
// and directory checked, and every region read as a view into the mapping.
//
// Two families of readers: verified readers hash the whole region on every
// call (builds, rewrites, verification, cache builds); query readers only
// check that the region lies inside the file and leave checksums to the
// query-time verification switch (query_checksums.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "segment/segment_meta.h"
#include "segment/alive_region.h"
#include "segment/column_codecs.h"
#include "segment/document_versions_region.h"
#include "segment/file_system.h"
#include "segment/once_cell.h"
#include "segment/region_seams.h"
#include "segment/segment_error.h"
#include "segment/segment_layout.h"
#include "segment/vector_region.h"
#include "sys/memory.h"
#include "sys/owned_fd.h"
#include "sys/poisonable_mutex.h"

namespace qe {

// The read-only mapping of a whole file and its descriptor; unmapped and
// closed when it goes.
class SegmentMapping {
 public:
  SegmentMapping() = default;
  SegmentMapping(const uint8_t* base, uint64_t length, OwnedFd fd) : base_(base), length_(length), fd_(std::move(fd)) {}
  SegmentMapping(SegmentMapping&& other) noexcept;
  SegmentMapping& operator=(SegmentMapping&& other) noexcept;
  SegmentMapping(const SegmentMapping&) = delete;
  SegmentMapping& operator=(const SegmentMapping&) = delete;
  ~SegmentMapping();

  ByteView bytes() const { return {base_, static_cast<size_t>(length_)}; }
  int fd() const { return fd_.get(); }

 private:
  void reset();
  const uint8_t* base_ = nullptr;
  uint64_t length_ = 0;
  OwnedFd fd_;
};

// A shared record in a query cache with the reservation that pays for it.
template <class T>
struct CachedRecord {
  std::shared_ptr<const T> record;
  std::optional<MemoryReservation> reservation;
};

class GraphSearchCache;        // graph/graph_search_cache.h
struct AliveQueryCache;        // query_caches.h
struct DocumentVersionIndex;   // query_caches.h
struct Int8FactorsQueryCache;  // query_caches.h
using ColumnsQueryCache = EncodedColumns;

// Certified bounds {lower, upper} on the Euclidean norm of every row.
struct SegmentNormBounds {
  double lower = 0.0;
  double upper = 0.0;
};

// The trailer fields of a graph region that was validated whole: its block
// geometry and refinement-pass bits.
struct ValidatedGraphTrailer {
  uint32_t logical_dims = 0;
  uint32_t padded_dims = 0;
  uint32_t stride = 0;
  uint8_t max_degree = 0;
  uint16_t refinement_bits = 0;
};

class SealedSegment {
 public:
  SealedSegment(SegmentMeta meta, SegmentHeader header, SegmentMapping mapping);
  SealedSegment(const SealedSegment&) = delete;
  SealedSegment& operator=(const SealedSegment&) = delete;

  ByteView bytes() const { return mapping_.bytes(); }
  SegmentImage image() const { return {mapping_.bytes(), &header_}; }
  const SegmentHeader& header() const { return header_; }
  const std::vector<RegionEntry>& regions() const { return header_.directory; }
  uint64_t header_length() const { return header_.header_length; }
  int fd() const { return mapping_.fd(); }

  SegmentMeta meta;
  // Pays for the query caches; absent after open_segment_file. Set before
  // the segment is shared.
  std::shared_ptr<MemoryAccountant> accountant;
  // The collection's schema the columns are read against; absent after
  // open_segment_file. Set before the segment is shared.
  std::shared_ptr<const Schema> schema;

  // The outcome of the first hash of the DocumentVersions region.
  OnceCell<DocumentVersionsVerdict> document_versions_verdict;
  // Query-time verification: set once the region was hashed and found intact.
  OnceFlag stored_text_verified;
  OnceFlag stored_metadata_verified;
  OnceFlag vector_codes_verified;
  OnceFlag vector_factors_verified;
  // "rescore validation state": one bit per 64 KiB chunk of VectorRescore.
  PoisonableMutex rescore_validation_mutex;
  std::vector<uint64_t> rescore_verified_chunks;

  OnceCell<CachedRecord<AliveQueryCache>> alive_cache;
  OnceCell<CachedRecord<ParsedLexicalRegion>> postings_cache;
  OnceCell<CachedRecord<DocumentVersionIndex>> document_version_index_cache;
  OnceCell<CachedRecord<ColumnsQueryCache>> columns_cache;
  OnceCell<CachedRecord<Int8FactorsQueryCache>> int8_factors_cache;
  // The state graph searches of this segment share, made by the first one.
  OnceCell<std::shared_ptr<GraphSearchCache>> graph_search_cache;
  // Row-norm bounds of the rescore or factor rows, kept by the first query
  // that computes them.
  OnceCell<SegmentNormBounds> row_norm_bounds;
  // The graph region's trailer, kept by the first maintenance cycle that
  // validated the region, so that later cycles choosing the next refinement
  // pass do not check every node block again (the file never changes).
  OnceCell<ValidatedGraphTrailer> graph_trailer;

 private:
  SegmentHeader header_;
  SegmentMapping mapping_;
};

// Opens, maps and checks the header of a segment file (not its regions).
[[nodiscard]] Result<std::shared_ptr<SealedSegment>, SegmentError> open_segment_file(StoreFileSystem& fs,
                                                                                    std::string_view path,
                                                                                    const SegmentId& expected_id);

// Maps an open file whole; any failure closes the descriptor.
[[nodiscard]] Result<SegmentMapping, SegmentError> map_segment_file(OwnedFd file, std::string_view path);

[[nodiscard]] Result<ByteView, SegmentError> read_verified_region(const SealedSegment& segment, RegionKind kind);
[[nodiscard]] Result<void, SegmentError> verify_region_checksum(const SealedSegment& segment, RegionKind kind);

[[nodiscard]] Result<DecodedAlive, SegmentError> read_alive_region(const SealedSegment& segment);
// None when the segment has no Postings region.
[[nodiscard]] Result<std::optional<ParsedLexicalRegion>, SegmentError> read_postings_region(
    const SealedSegment& segment);
[[nodiscard]] Result<CheckedGraphRegion, SegmentError> read_graph_region(const SealedSegment& segment);

// The DocumentVersions region through the segment's once-kept verdict.
[[nodiscard]] Result<std::optional<ByteView>, SegmentError> read_document_versions_region(
    const SealedSegment& segment);

struct VectorRegionRead {
  VectorRegionHeader header;
  ByteView body;  // the region past its 32-byte header
};

[[nodiscard]] Result<VectorRegionRead, SegmentError> read_vector_region_header(const SealedSegment& segment,
                                                                               RegionKind kind);
[[nodiscard]] Result<VectorRegionRead, SegmentError> read_vector_region_header_for_query(
    const SealedSegment& segment, RegionKind kind);

[[nodiscard]] Result<std::span<const float>, SegmentError> check_view_byte_layout(const uint8_t* address,
                                                                                 uint64_t byte_length,
                                                                                 uint64_t count,
                                                                                 std::string_view label);

[[nodiscard]] Result<ByteView, SegmentError> view_bit4_codes(const SealedSegment& segment);
[[nodiscard]] Result<ByteView, SegmentError> view_int8_codes(const SealedSegment& segment);
[[nodiscard]] Result<std::span<const float>, SegmentError> view_f32_rescore(const SealedSegment& segment);
[[nodiscard]] Result<std::span<const float>, SegmentError> view_f32_codes(const SealedSegment& segment,
                                                                         const VectorRegionRead& read);
[[nodiscard]] Result<std::span<const Bit4FactorWords>, SegmentError> view_bit4_factors(
    const SealedSegment& segment, const VectorRegionRead& read);
[[nodiscard]] Result<std::span<const Int8FactorWords>, SegmentError> view_int8_factors(
    const SealedSegment& segment, const VectorRegionRead& read);
[[nodiscard]] Result<ByteView, SegmentError> view_bit4_codes_for_query(SealedSegment& segment);
[[nodiscard]] Result<ByteView, SegmentError> view_int8_codes_for_query(SealedSegment& segment);
[[nodiscard]] Result<std::span<const Bit4FactorWords>, SegmentError> view_bit4_factors_for_query(
    SealedSegment& segment);

// Reads only the header of the file at `path` and checks it against the
// manifest's entry; returns the header length.
[[nodiscard]] Result<uint64_t, SegmentError> read_segment_header_for_manifest(StoreFileSystem& fs,
                                                                            std::string_view path,
                                                                            const SegmentMeta& manifest_entry);

// "SegmentMeta { id: .., row_count: .., ... }": how metadata mismatches print.
[[nodiscard]] std::string format_segment_meta_debug(const SegmentMeta& meta);

// Installs the calling thread's region read counter (nullptr for none) and
// returns the previous one; ScopedSegmentReaderHook restores it.
std::atomic<uint64_t>* install_thread_segment_reader_hook(std::atomic<uint64_t>* counter);

class ScopedSegmentReaderHook {
 public:
  explicit ScopedSegmentReaderHook(std::atomic<uint64_t>* counter)
      : previous_(install_thread_segment_reader_hook(counter)) {}
  ~ScopedSegmentReaderHook() { install_thread_segment_reader_hook(previous_); }
  ScopedSegmentReaderHook(const ScopedSegmentReaderHook&) = delete;
  ScopedSegmentReaderHook& operator=(const ScopedSegmentReaderHook&) = delete;

 private:
  std::atomic<uint64_t>* previous_;
};

}  // namespace qe
