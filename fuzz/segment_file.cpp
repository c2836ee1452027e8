// Fuzzes whole segment files through the reader: the open (mapping, header
// and directory checks), the verified and query-time region reads, the typed
// views, the Columns decoder and the query caches. Inputs are either taken as
// a file as they are, or split into region bodies that are laid out by the
// writer's image encoder (so the checksums hold and the bodies are reached).
// The Columns decoder is also driven directly: a body that decodes must
// re-encode to a body that decodes to the same columns.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "segment/columns_region.h"
#include "segment/query_caches.h"
#include "segment/query_checksums.h"
#include "segment/segment_reader.h"
#include "segment/segment_writer.h"
#include "segment/stored_metadata_region.h"
#include "segment/stored_text_region.h"

namespace {

using namespace qe;

void require(bool condition) {
  if (!condition) std::abort();
}

// The file each input is written to, one per process, removed when the
// process ends (a crash leaves it beside the crashing input).
struct ScratchFile {
  std::string path = "/tmp/qe-fuzz-segment-file-" + std::to_string(::getpid()) + ".qseg";
  ~ScratchFile() { ::unlink(path.c_str()); }
};

const std::string& scratch_path() {
  static const ScratchFile file;
  return file.path;
}

SegmentId fixed_id() {
  SegmentId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(i * 17);
  return id;
}

template <class R>
void consume(const R& result) {
  if (!result.ok()) (void)result.error().message();
}

void exercise_columns(const EncodedColumns& columns) {
  const uint32_t rows = std::min<uint32_t>(columns.row_count, 64);
  for (const EncodedColumn& column : columns.columns) {
    for (uint32_t r = 0; r < rows + 1; ++r) {
      (void)read_raw_string_value(column, r);
      (void)read_dictionary_string_value(column, r);
    }
  }
}

void exercise_segment(SealedSegment& segment) {
  const uint32_t rows = segment.meta.row_count;
  for (uint16_t k = 0; k <= 15; ++k) consume(verify_region_checksum(segment, static_cast<RegionKind>(k)));
  auto columns = load_columns_query_cache(segment);
  if (columns.ok()) {
    require((*columns)->row_count == rows);
    exercise_columns(**columns);
  } else {
    (void)columns.error().message();
  }
  consume(load_alive_query_cache(segment));
  DocId probe{};
  consume(find_live_rows_by_document_ids(segment, probe));
  consume(load_postings_query_cache(segment));
  for (RegionKind k : {RegionKind::VectorCodes, RegionKind::VectorFactors, RegionKind::VectorRescore}) {
    auto read = read_vector_region_header(segment, k);
    if (read.ok()) {
      consume(view_f32_codes(segment, *read));
      consume(view_bit4_factors(segment, *read));
      consume(view_int8_factors(segment, *read));
    }
    consume(read_vector_region_header_for_query(segment, k));
  }
  consume(view_bit4_codes(segment));
  consume(view_int8_codes(segment));
  consume(view_f32_rescore(segment));
  consume(view_bit4_codes_for_query(segment));
  consume(view_int8_codes_for_query(segment));
  consume(view_bit4_factors_for_query(segment));
  consume(view_f32_rescore_for_query(segment));
  const uint32_t some_rows[] = {0, 1, rows / 2, rows > 0 ? rows - 1 : 0, rows};
  consume(gather_rescore_rows(segment, some_rows));
  auto text = open_stored_text_for_query(segment);
  if (text.ok() && *text) {
    for (uint64_t r = 0; r < std::min<uint64_t>(rows, 64) + 1; ++r) (void)read_stored_text_row(**text, r);
  }
  auto metadata = open_stored_metadata_for_query(segment);
  if (metadata.ok() && *metadata) {
    for (uint64_t r = 0; r < std::min<uint64_t>(rows, 64) + 1; ++r) (void)read_stored_metadata_row(**metadata, r);
  }
}

void open_and_exercise(ByteView file, bool with_accountant) {
  if (!os_file_system().write_file(scratch_path(), file).ok()) std::abort();
  auto segment = open_segment_file(os_file_system(), scratch_path(), fixed_id());
  if (!segment.ok()) {
    (void)segment.error().message();
    return;
  }
  if (with_accountant) (*segment)->accountant = MemoryAccountant::create(uint64_t{1} << 26, kUnlimitedBudget);
  exercise_segment(**segment);
}

// u32 rows, u32 dims, u16 scheme, then regions: u8 kind, u16 length, bytes.
void fuzz_laid_out(ByteView in, bool with_accountant) {
  if (in.size() < 10) return;
  SegmentImageInfo info{fixed_id(), load_u32(in.data()), load_u32(in.data() + 4) % 4097, load_u16(in.data() + 8)};
  std::vector<CopiedRegion> regions;
  size_t at = 10;
  while (at + 3 <= in.size() && regions.size() < 12) {
    const auto kind = static_cast<RegionKind>(in[at] % 16);
    const size_t length = std::min<size_t>(load_u16(in.data() + at + 1), in.size() - at - 3);
    regions.push_back({in.subspan(at + 3, length), kind, 1});
    at += 3 + length;
  }
  auto image = encode_segment_image(info, {}, regions);
  if (!image.ok()) {
    (void)image.error().message();
    return;
  }
  open_and_exercise(*image, with_accountant);
}

void fuzz_columns(ByteView in) {
  auto decoded = decode_columns_region(in, nullptr);
  if (!decoded.ok()) {
    (void)decoded.error().message();
    return;
  }
  exercise_columns(*decoded);
  auto encoded = encode_columns_region(*decoded);
  require(encoded.ok());
  auto again = decode_columns_region(*encoded, nullptr);
  require(again.ok());
  require(encode_columns_region(*again).value() == *encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView in(data + 1, size - 1);
  override_query_checksum_mode_for_tests((data[0] & 0x10) != 0);
  switch (data[0] % 3) {
    case 0: open_and_exercise(in, (data[0] & 0x20) != 0); break;
    case 1: fuzz_laid_out(in, (data[0] & 0x20) != 0); break;
    case 2: fuzz_columns(in); break;
  }
  return 0;
}
