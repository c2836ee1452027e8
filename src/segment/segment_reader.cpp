/*
 * Maps sealed segment files read-only and hands out typed views of their regions.
 * open_segment_file maps the file, parses its header and builds a SealedSegment that owns the
 * mapping; the views point into that mapping and must not outlive it. There are two ways to a
 * vector region: the plain functions hash the whole region on each call, while the _for_query ones
 * go through verify_region_once_for_query and then recheck just range and shape. Each view
 * compares its region's header with the segment's metadata before bytes are reinterpreted.
 * Manifest checking reads the header through the file system, without a mapping.
 */
#include "segment/segment_reader.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "segment/checksum_table.h"
#include "segment/query_checksums.h"
#include "sys/checksum.h"
#include "sys/utf8_check.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Moves the error into shared ownership under its base class, the form handed to SegmentError::io.
std::shared_ptr<const Error> share(IoError e) { return std::make_shared<IoError>(std::move(e)); }

// The path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(std::string_view path) {
  ByteView bytes(reinterpret_cast<const uint8_t*>(path.data()), path.size());
  // Valid paths, the common case, are returned unchanged without the byte-by-byte walk.
  if (is_valid_utf8(bytes)) return std::string(path);
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    const size_t width = [&]() -> size_t {
      const uint8_t b = static_cast<uint8_t>(path[i]);
      // The lead byte gives the sequence length: 0xE2 means 3. Bytes 0x80 to 0xC1 cannot start a
      // valid sequence and give 0.
      const size_t w = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
      // A sequence cut off by the end of the path counts as invalid, which also keeps the subspan
      // below in range.
      if (w == 0 || i + w > path.size()) return 0;
      return is_valid_utf8(bytes.subspan(i, w)) ? w : 0;
    }();
    if (width == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not the presumed sequence, so valid text right after a bad byte survives.
      // A path ending in the cut-off pair E2 82 gets two replacement characters, one per byte.
      ++i;
    } else {
      out.append(path.substr(i, width));
      i += width;
    }
  }
  return out;
}

std::string scheme_text(QuantizationScheme s) {
  switch (s) {
    case QuantizationScheme::F32: return "F32";
    case QuantizationScheme::F16: return "F16";
    case QuantizationScheme::Int8: return "Int8";
    case QuantizationScheme::Bit4: return "Bit4";
  }
  // Reached when the stored value matches no enumerator; its number is printed instead.
  return num(scheme_number(s));
}

std::string time_bounds_text(const TimeBounds& t) {
  switch (t.kind) {
    case TimeBounds::Kind::Unstamped: return "Unstamped";
    case TimeBounds::Kind::Empty: return "Empty";
    case TimeBounds::Kind::Bounded:
      return "Bounded { min_ts: " + std::to_string(t.min_ts) + ", max_ts: " + std::to_string(t.max_ts) + " }";
  }
  return "Unstamped";
}

// The header checks common to the build and query forms of a vector region.
Result<VectorRegionRead, SegmentError> check_vector_region(const SealedSegment& segment, RegionKind kind,
                                                           ByteView region) {
  // The header parse and the subspan at the end both need these 32 bytes.
  if (region.size() < kVectorRegionHeaderLen) {
    return Err(SegmentError::geometry(region_kind_name(kind) + " is shorter than vector header"));
  }
  QE_TRY(VectorRegionHeader h, parse_vector_region_header(region));
  const uint16_t s = scheme_number(segment.meta.scheme);
  // The rescore region carries a scheme of its own, which may differ from the segment's;
  // view_f32_rescore checks it separately. Dimensions and rows must agree for every kind.
  const bool scheme_differs = kind != RegionKind::VectorRescore && h.scheme != s;
  if (h.dims != segment.meta.dims || h.rows != segment.meta.row_count || scheme_differs) {
    return Err(SegmentError::geometry(region_kind_name(kind) + " header scheme/dims/rows " + num(h.scheme) + "/" +
                                      num(h.dims) + "/" + num(h.rows) + ", segment " + num(s) + "/" +
                                      num(segment.meta.dims) + "/" + num(segment.meta.row_count)));
  }
  // The body begins 32 bytes into the region. As regions start on 16 KiB boundaries, this offset
  // keeps the body aligned for 4-byte elements.
  return VectorRegionRead{h, region.subspan(kVectorRegionHeaderLen)};
}

// Checks codes in three steps: the segment must use the requested scheme, the region must declare
// the expected bytes per row, and the body must be exactly that stride times the row count, with
// no slack at the end.
Result<ByteView, SegmentError> check_code_shape(const SealedSegment& segment, const VectorRegionRead& read,
                                                uint16_t scheme, const char* name, uint64_t stride) {
  const uint16_t s = scheme_number(segment.meta.scheme);
  if (s != scheme) return Err(SegmentError::geometry(std::string(name) + " codes requested for scheme " + num(s)));
  // Both callers derive stride from the 32-bit dims, so the product fits in 64 bits. For 1000 rows
  // of 768 dimensions, Bit4 expects 384 * 1000 = 384000 bytes and Int8 expects 768000.
  const uint64_t expected = stride * segment.meta.row_count;
  if (read.header.code_row_stride != stride || read.body.size() != expected) {
    return Err(SegmentError::geometry(std::string(name) + " code stride/length " + num(read.header.code_row_stride) +
                                      "/" + num(read.body.size()) + ", expected " + num(stride) + "/" +
                                      num(expected)));
  }
  return read.body;
}

// The span has one Words per row, so the caller must pair Words with a stride equal to its size.
// Otherwise the length check would accept a body that the span does not match.
template <class Words>
Result<std::span<const Words>, SegmentError> check_factor_shape(const SealedSegment& segment,
                                                                const VectorRegionRead& read, uint16_t scheme,
                                                                const char* name, uint16_t stride) {
  const uint16_t s = scheme_number(segment.meta.scheme);
  const std::string label = std::string(name) + " factors";
  if (s != scheme) return Err(SegmentError::geometry(label + " requested for scheme " + num(s)));
  if (read.header.factor_stride != stride) {
    return Err(SegmentError::geometry(std::string(name) + " factor stride " + num(read.header.factor_stride) +
                                      ", expected " + num(stride)));
  }
  // Widened first, because a u16 times a u32 would otherwise be computed in 32 bits and could
  // wrap.
  const uint64_t expected = uint64_t{stride} * segment.meta.row_count;
  if (read.body.size() != expected) {
    return Err(SegmentError::geometry(label + " bytes " + num(read.body.size()) + ", expected " + num(expected)));
  }
  // The bytes are about to be viewed as Words in place, without copying, so the address itself has
  // to be suitable.
  if (reinterpret_cast<uintptr_t>(read.body.data()) % 4 != 0) {
    return Err(SegmentError::geometry(label + " address is not 4-byte aligned"));
  }
  return std::span<const Words>(reinterpret_cast<const Words*>(read.body.data()),
                                static_cast<size_t>(segment.meta.row_count));
}

}  // namespace

// The source is left with a null base, which stops its destructor from unmapping memory that now
// belongs to the new object.
SegmentMapping::SegmentMapping(SegmentMapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), length_(std::exchange(other.length_, 0)), fd_(std::move(other.fd_)) {}

SegmentMapping& SegmentMapping::operator=(SegmentMapping&& other) noexcept {
  // Without this test a self-move would unmap the memory and then keep nothing. Otherwise the old
  // mapping is released before the new one is taken over.
  if (this != &other) {
    reset();
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

SegmentMapping::~SegmentMapping() { reset(); }

// Clearing base_ after the unmap makes a second call skip munmap, so the destructor can follow an
// explicit reset. Views taken from the mapping dangle from this point on.
void SegmentMapping::reset() {
  if (base_ != nullptr) ::munmap(const_cast<uint8_t*>(base_), static_cast<size_t>(length_));
  base_ = nullptr;
  length_ = 0;
  fd_.reset();
}

SealedSegment::SealedSegment(SegmentMeta meta_in, SegmentHeader header, SegmentMapping mapping)
    : meta(std::move(meta_in)), header_(std::move(header)), mapping_(std::move(mapping)) {
  // Reads header_ and not the parameter, which has already been moved from. A segment without a
  // rescore region leaves the chunk words unassigned.
  if (const RegionEntry* rescore = find_region_entry(header_, RegionKind::VectorRescore)) {
    const uint64_t chunks = checksum_chunk_count(rescore->length);
    // One bit per checksum chunk, rounded up to 64-bit words, all starting at zero: 130 chunks
    // need (130 + 63) / 64 = 3 words.
    rescore_verified_chunks.assign(static_cast<size_t>((chunks + 63) / 64), 0);
  }
}

// Takes ownership of the descriptor. On success it moves into the mapping; each failure path
// releases it before returning.
Result<SegmentMapping, SegmentError> map_segment_file(OwnedFd file, std::string_view path) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    // errno is captured before the descriptor is released, because closing it may overwrite errno.
    IoError error = IoError::from_errno(errno);
    file.reset();
    return Err(SegmentError::io(std::string(path), share(std::move(error))));
  }
  // mmap refuses a length of zero, so an empty file is caught here and reported as a format
  // problem instead of a system error.
  if (st.st_size == 0) {
    file.reset();
    return Err(SegmentError::format(FormatError(path_text(path), FormatCheck::Length, "empty segment file")));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  void* base = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (base == MAP_FAILED) {
    IoError error = IoError::from_errno(errno);
    file.reset();
    return Err(SegmentError::io(std::string(path), share(std::move(error))));
  }
  // SegmentMapping uses a null base to mean that nothing is mapped, so a mapping at address zero
  // could not be told apart from an empty one.
  if (base == nullptr) {
    file.reset();
    return Err(SegmentError::geometry("mmap returned a null non-failure pointer"));
  }
  return SegmentMapping(static_cast<const uint8_t*>(base), size, std::move(file));
}

// Checks the header and directory only. Region contents are hashed later by the functions that
// read them, so opening does not have to go through the whole file.
Result<std::shared_ptr<SealedSegment>, SegmentError> open_segment_file(StoreFileSystem& fs, std::string_view path,
                                                                      const SegmentId& expected_id) {
  auto opened = fs.open_read(path);
  if (!opened.ok()) return Err(SegmentError::io(std::string(path), share(std::move(opened).error())));
  QE_TRY(SegmentMapping mapping, map_segment_file(std::move(opened).value(), path));
  // Format errors carry this readable text, while I/O errors keep the path bytes as they were
  // given.
  const std::string artifact = path_text(path);
  // On failure the mapping goes out of scope: unmapped and closed.
  QE_TRY(SegmentHeader header,
         parse_segment_header(artifact, mapping.bytes(), mapping.bytes().size(), expected_id));
  // Filled from the header alone. The header holds neither an epoch nor timestamps, so epoch_id
  // stays empty and the range is set to unstamped.
  SegmentMeta meta;
  meta.id = header.id;
  meta.row_count = header.row_count;
  meta.scheme = header.scheme;
  meta.dims = header.dims;
  // The mapped size, which parsing has already matched against the length the header declares.
  meta.file_size = mapping.bytes().size();
  meta.clustering_key_range = TimeBounds::unstamped();
  // Moving the mapping transfers ownership without changing the mapped address. meta.id and the
  // other fields were copied out of header beforehand, so moving it here loses nothing.
  return std::make_shared<SealedSegment>(std::move(meta), std::move(header), std::move(mapping));
}

Result<ByteView, SegmentError> read_verified_region(const SealedSegment& segment, RegionKind kind) {
  return read_verified_region(segment.image(), kind);
}

// Does the same hashing as read_verified_region but returns no view and words its errors
// differently: a missing region is a geometry error, and the artifact names the region by number,
// as in "region-3".
Result<void, SegmentError> verify_region_checksum(const SealedSegment& segment, RegionKind kind) {
  const RegionEntry* entry = find_region_entry(segment.header(), kind);
  if (entry == nullptr) {
    return Err(SegmentError::geometry("segment is missing region kind " + num(region_kind_number(kind))));
  }
  QE_TRY(ByteView region, check_region_range(segment.bytes(), *entry));
  const uint64_t computed = xxh3_64(region);
  if (computed != entry->checksum) {
    return Err(SegmentError::format(FormatError(
        "segment:" + segment.meta.id.hex() + ":region-" + num(region_kind_number(kind)), FormatCheck::BlockChecksum,
        "expected " + format_checksum(entry->checksum) + ", computed " + format_checksum(computed),
        ChecksumMismatch{entry->checksum, computed})));
  }
  return Ok{};
}

Result<DecodedAlive, SegmentError> read_alive_region(const SealedSegment& segment) {
  QE_TRY(ByteView region, read_verified_region(segment, RegionKind::Alive));
  QE_TRY(DecodedAlive alive, decode_alive_region(region));
  // The region states its own row count, which the checksum cannot relate to the header, so the
  // two are compared here.
  if (alive.row_count != segment.meta.row_count) {
    return Err(SegmentError::geometry("alive rows " + num(alive.row_count) + ", header rows " +
                                      num(segment.meta.row_count)));
  }
  return alive;
}

Result<std::optional<ParsedLexicalRegion>, SegmentError> read_postings_region(const SealedSegment& segment) {
  // A segment may have no postings. That is a success with an empty optional, distinct from a
  // region that is present but fails its checks.
  if (find_region_entry(segment.header(), RegionKind::Postings) == nullptr) {
    return std::optional<ParsedLexicalRegion>();
  }
  QE_TRY(ByteView region, read_verified_region(segment, RegionKind::Postings));
  auto parsed = parse_installed_lexical_region(region);
  if (!parsed.ok()) return Err(SegmentError::postings(std::move(parsed).error()));
  // Compared after parsing, as the count comes out of the parsed region.
  if (parsed->row_count != segment.meta.row_count) {
    return Err(SegmentError::geometry("postings rows " + num(parsed->row_count) + ", header rows " +
                                      num(segment.meta.row_count)));
  }
  return std::optional<ParsedLexicalRegion>(std::move(parsed).value());
}

// Unlike postings, a missing graph region is an error here, raised by read_verified_region. The
// hash is checked before the structure is validated, so damaged bytes show up as a checksum
// mismatch and not as a malformed graph.
Result<CheckedGraphRegion, SegmentError> read_graph_region(const SealedSegment& segment) {
  QE_TRY(ByteView region, read_verified_region(segment, RegionKind::GraphNodeBlocks));
  auto graph = validate_graph_node_region(region);
  if (!graph.ok()) return Err(SegmentError::graph(std::move(graph).error()));
  if (graph->dims != segment.meta.dims) {
    return Err(SegmentError::geometry("graph dimensions " + num(graph->dims) + ", segment dimensions " +
                                      num(segment.meta.dims)));
  }
  if (graph->node_count != segment.meta.row_count) {
    return Err(SegmentError::geometry("graph nodes " + num(graph->node_count) + ", segment rows " +
                                      num(segment.meta.row_count)));
  }
  return std::move(graph).value();
}

Result<std::optional<ByteView>, SegmentError> read_document_versions_region(const SealedSegment& segment) {
  const SegmentImage image = segment.image();
  // Taken by reference so that the verdict is stored in the segment itself and outlasts this call.
  auto& cell = const_cast<SealedSegment&>(segment).document_versions_verdict;
  return read_document_versions_region(image, [&](const RegionEntry& entry) -> DocumentVersionsVerdict {
    // A verdict kept by an earlier call is returned as it is. Otherwise the region is checked now
    // and the result offered to the cell, so later reads of the same segment skip the work.
    if (const DocumentVersionsVerdict* kept = cell.get()) return *kept;
    return *cell.offer(check_document_versions_region(image, entry));
  });
}

Result<VectorRegionRead, SegmentError> read_vector_region_header(const SealedSegment& segment, RegionKind kind) {
  QE_TRY(ByteView region, read_verified_region(segment, kind));
  return check_vector_region(segment, kind, region);
}

// Does not hash anything; the query views in this file call verify_region_once_for_query first,
// and a new caller must do the same.
Result<VectorRegionRead, SegmentError> read_vector_region_header_for_query(const SealedSegment& segment,
                                                                           RegionKind kind) {
  const RegionEntry* entry = find_region_entry(segment.header(), kind);
  if (entry == nullptr) return Err(SegmentError::missing_region(kind));
  // The range test is written out here instead of calling check_region_range, so these reads add
  // nothing to the thread's region read counter.
  uint64_t end = 0;
  if (__builtin_add_overflow(entry->offset, entry->length, &end)) {
    return Err(SegmentError::geometry("region end overflow"));
  }
  if (end > segment.bytes().size()) {
    return Err(SegmentError::geometry("region " + num(region_kind_number(kind)) + " range " + num(entry->offset) +
                                      ".." + num(end) + " exceeds file " + num(segment.bytes().size())));
  }
  ByteView region = segment.bytes().subspan(static_cast<size_t>(entry->offset), static_cast<size_t>(entry->length));
  return check_vector_region(segment, kind, region);
}

Result<std::span<const float>, SegmentError> check_view_byte_layout(const uint8_t* address, uint64_t byte_length,
                                                                   uint64_t count, std::string_view label) {
  uint64_t expected = 0;
  // A wrapped product could equal a small byte_length and produce a span far longer than the
  // memory behind it. For 768000 floats the expected length is 3072000 bytes.
  if (__builtin_mul_overflow(count, uint64_t{4}, &expected)) {
    return Err(SegmentError::geometry(std::string(label) + " byte length overflow"));
  }
  if (byte_length != expected) {
    return Err(SegmentError::geometry(std::string(label) + " bytes " + num(byte_length) + ", expected " +
                                      num(expected)));
  }
  if (reinterpret_cast<uintptr_t>(address) % 4 != 0) {
    return Err(SegmentError::geometry(std::string(label) + " address is not 4-byte aligned"));
  }
  return std::span<const float>(reinterpret_cast<const float*>(address), static_cast<size_t>(count));
}

Result<ByteView, SegmentError> view_bit4_codes(const SealedSegment& segment) {
  QE_TRY(VectorRegionRead read, read_vector_region_header(segment, RegionKind::VectorCodes));
  // Two 4-bit codes share a byte and an odd dimension takes a whole one: 768 dimensions need 384
  // bytes, 769 need 385. Widening first keeps dims + 1 from wrapping at the largest u32.
  return check_code_shape(segment, read, 4, "Bit4", (uint64_t{segment.meta.dims} + 1) / 2);
}

Result<ByteView, SegmentError> view_int8_codes(const SealedSegment& segment) {
  QE_TRY(VectorRegionRead read, read_vector_region_header(segment, RegionKind::VectorCodes));
  // Int8 stores one byte per dimension, so the stride is dims itself.
  return check_code_shape(segment, read, 2, "Int8", segment.meta.dims);
}

Result<ByteView, SegmentError> view_bit4_codes_for_query(SealedSegment& segment) {
  // Verification has to come first, because the header read that follows trusts the region's
  // bytes. The flag lives in the segment, which is why this function takes it non-const.
  QE_TRY_VOID(verify_region_once_for_query(segment, RegionKind::VectorCodes, segment.vector_codes_verified));
  QE_TRY(VectorRegionRead read, read_vector_region_header_for_query(segment, RegionKind::VectorCodes));
  return check_code_shape(segment, read, 4, "Bit4", (uint64_t{segment.meta.dims} + 1) / 2);
}

Result<ByteView, SegmentError> view_int8_codes_for_query(SealedSegment& segment) {
  // Uses the same flag as the Bit4 view, since both read the one VectorCodes region.
  QE_TRY_VOID(verify_region_once_for_query(segment, RegionKind::VectorCodes, segment.vector_codes_verified));
  QE_TRY(VectorRegionRead read, read_vector_region_header_for_query(segment, RegionKind::VectorCodes));
  return check_code_shape(segment, read, 2, "Int8", segment.meta.dims);
}

// Works on a region the caller has already read, so whether its bytes were hashed depends on which
// header function produced read.
Result<std::span<const float>, SegmentError> view_f32_codes(const SealedSegment& segment,
                                                           const VectorRegionRead& read) {
  const uint16_t s = scheme_number(segment.meta.scheme);
  if (s != 0) return Err(SegmentError::geometry("F32 codes requested for scheme " + num(s)));
  uint64_t values = 0;
  uint64_t length = 0;
  // Rows times dims fits in 64 bits, but the further factor of 4 may not, so the products are
  // checked step by step.
  if (__builtin_mul_overflow(uint64_t{segment.meta.row_count}, uint64_t{segment.meta.dims}, &values) ||
      __builtin_mul_overflow(values, uint64_t{4}, &length)) {
    return Err(SegmentError::geometry("F32 code byte length overflow"));
  }
  const uint64_t stride = uint64_t{segment.meta.dims} * 4;
  // Stride and total are both compared: a region with the right total but another row width would
  // otherwise be split at the wrong places.
  if (read.header.code_row_stride != stride || read.body.size() != length) {
    return Err(SegmentError::geometry("F32 code stride/length " + num(read.header.code_row_stride) + "/" +
                                      num(read.body.size()) + ", expected " + num(stride) + "/" + num(length)));
  }
  return check_view_byte_layout(read.body.data(), read.body.size(), values, "F32 codes");
}

// read must come from the VectorFactors region. The shape check sees the header's factor stride
// and the body length, not the kind of region they came from.
Result<std::span<const Bit4FactorWords>, SegmentError> view_bit4_factors(const SealedSegment& segment,
                                                                        const VectorRegionRead& read) {
  return check_factor_shape<Bit4FactorWords>(segment, read, 4, "Bit4", kBit4FactorStride);
}

Result<std::span<const Int8FactorWords>, SegmentError> view_int8_factors(const SealedSegment& segment,
                                                                        const VectorRegionRead& read) {
  return check_factor_shape<Int8FactorWords>(segment, read, 2, "Int8", kInt8FactorStride);
}

Result<std::span<const Bit4FactorWords>, SegmentError> view_bit4_factors_for_query(SealedSegment& segment) {
  // Factors have a flag of their own, as they are a separate region with a separate checksum.
  QE_TRY_VOID(verify_region_once_for_query(segment, RegionKind::VectorFactors, segment.vector_factors_verified));
  QE_TRY(VectorRegionRead read, read_vector_region_header_for_query(segment, RegionKind::VectorFactors));
  return view_bit4_factors(segment, read);
}

Result<std::span<const float>, SegmentError> view_f32_rescore(const SealedSegment& segment) {
  QE_TRY(VectorRegionRead read, read_vector_region_header(segment, RegionKind::VectorRescore));
  // check_vector_region lets the rescore scheme differ from the segment's, so this is where it is
  // pinned to F32, whose number is 0.
  if (read.header.scheme != 0) {
    return Err(SegmentError::geometry("v1 rescore scheme must be F32/0, got " + num(read.header.scheme)));
  }
  // The product of two 32-bit values fits in 64 bits; the multiplication by 4 is checked inside
  // check_view_byte_layout.
  return check_view_byte_layout(read.body.data(), read.body.size(),
                                uint64_t{segment.meta.dims} * segment.meta.row_count, "f32 rescore");
}

// Builds one line of text for the mismatch error below. An epoch of 7 prints as Some(7), a missing
// one as None.
std::string format_segment_meta_debug(const SegmentMeta& m) {
  return "SegmentMeta { id: " + m.id.hex() + ", row_count: " + num(m.row_count) + ", scheme: " +
         scheme_text(m.scheme) + ", dims: " + num(m.dims) + ", file_size: " + num(m.file_size) + ", epoch_id: " +
         (m.epoch_id ? "Some(" + num(*m.epoch_id) + ")" : std::string("None")) +
         ", clustering_key_range: " + time_bounds_text(m.clustering_key_range) + " }";
}

// Confirms that a file matches its manifest record by reading the header alone, in two steps: the
// fixed 32-byte part, which tells H, and then the remainder. Region bytes are not read.
Result<uint64_t, SegmentError> read_segment_header_for_manifest(StoreFileSystem& fs, std::string_view path,
                                                                const SegmentMeta& m) {
  auto length = fs.file_len(path);
  if (!length.ok()) return Err(SegmentError::io(std::string(path), share(std::move(length).error())));
  const uint64_t file_length = *length;
  auto first = fs.read_range(path, 0, kCommonFileHeaderLen);
  if (!first.ok()) return Err(SegmentError::io(std::string(path), share(std::move(first).error())));
  const std::string artifact = path_text(path);
  Bytes bytes = std::move(first).value();
  auto common = parse_common_file_header(artifact, kFamilySegmentFile, bytes);
  if (!common.ok()) return Err(SegmentError::format(std::move(common).error()));
  const uint64_t h = common->header_length;
  // Must run before the second read, so that a damaged length cannot request more than 1 MiB or go
  // past the trailer.
  QE_TRY_VOID(check_segment_header_bounds(artifact, h, file_length));
  if (h > kCommonFileHeaderLen) {
    auto rest = fs.read_range(path, kCommonFileHeaderLen, h - kCommonFileHeaderLen);
    if (!rest.ok()) return Err(SegmentError::io(std::string(path), share(std::move(rest).error())));
    // If fewer bytes than requested came back, the buffer is shorter than H and
    // parse_segment_header reports it.
    append_bytes(bytes, *rest);
  }
  // Passing the manifest's id means a file that belongs to another segment fails here as the wrong
  // object, before the other fields are compared.
  QE_TRY(SegmentHeader header, parse_segment_header(artifact, bytes, file_length, m.id));
  SegmentMeta found;
  found.id = header.id;
  found.row_count = header.row_count;
  found.scheme = header.scheme;
  found.dims = header.dims;
  found.file_size = header.file_length;
  // Compares just the fields the header stores. epoch_id and clustering_key_range exist in the
  // manifest alone, so a difference there is not a mismatch, although both appear in the error
  // text.
  const bool same = found.id == m.id && found.row_count == m.row_count && found.scheme == m.scheme &&
                    found.dims == m.dims && found.file_size == m.file_size;
  if (!same) {
    return Err(SegmentError::geometry("manifest metadata " + format_segment_meta_debug(m) + ", header metadata " +
                                      format_segment_meta_debug(found)));
  }
  return h;
}

// Installs into the same per-thread slot as install_thread_region_read_counter, so the two replace
// each other's counter.
std::atomic<uint64_t>* install_thread_segment_reader_hook(std::atomic<uint64_t>* counter) {
  return install_thread_region_read_counter(counter);
}

}  // namespace qe
