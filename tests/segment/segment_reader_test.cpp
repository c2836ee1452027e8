/*
 * Writes small segments into scratch directories, opens them again and checks what the reader
 * accepts, refuses and reports. Damage is done to the file on disk, by cutting its tail or
 * flipping a byte, so the errors come from the real open and read paths. Opening is expected to
 * catch a wrong length, while a damaged region body is found later, when that region is read or
 * verified. Error texts and artifact names are compared literally, so rewording a message in the
 * library breaks these tests.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>

#include "sealed_segment_fixture.h"
#include "segment/query_caches.h"
#include "segment/segment_reader.h"

namespace qe {
namespace {

using testing::F32SegmentSource;
using testing::flip_file_byte;
using testing::ScratchDir;

// Iterating the directory itself holds one descriptor, which is counted too. That is harmless
// because results are compared with each other: the extra one is in both counts.
size_t open_descriptor_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A failed write is recorded but does not stop the caller, which then gets a path that may not
// exist. The path is built from the source id, the same id the tests pass to open_segment_file.
std::string write_source(const ScratchDir& dir, const F32SegmentSource& source) {
  auto meta = write_segment_file(os_file_system(), dir.path(), source.parts(), source.versions(), SyncMode::None,
                                 SyncMode::None);
  EXPECT_TRUE(meta.ok()) << meta.error().message();
  return dir.file(format_segment_file_name(source.id));
}

TEST(SegmentReader, EmptyAndTruncatedFilesFailAndCloseTheirDescriptor) {
  ScratchDir dir;
  const std::string empty = dir.file("empty.qseg");
  std::ofstream(empty).close();
  const size_t before = open_descriptor_count();
  auto opened = open_segment_file(os_file_system(), empty, testing::test_segment_id(0));
  ASSERT_FALSE(opened.ok());
  ASSERT_TRUE(opened.error().format_error() != nullptr);
  EXPECT_EQ(opened.error().format_error()->check, FormatCheck::Length);
  EXPECT_EQ(opened.error().format_error()->detail, "empty segment file");
  // An equal count shows that the failed open gave back any descriptor it took, even though the
  // error result is still alive here.
  EXPECT_EQ(open_descriptor_count(), before);

  const F32SegmentSource source(7, 6, 2);
  const std::string path = write_source(dir, source);
  const uint64_t size = std::filesystem::file_size(path);
  // The first region starts at 16 KiB, so cutting 100 bytes off the end leaves the header whole.
  // The length it declares can then be set against the shorter real one.
  std::filesystem::resize_file(path, size - 100);
  auto truncated = open_segment_file(os_file_system(), path, source.id);
  ASSERT_FALSE(truncated.ok());
  EXPECT_NE(truncated.error().message().find("declared " + std::to_string(size) + ", actual " +
                                             std::to_string(size - 100)),
            std::string::npos)
      << truncated.error().message();
  EXPECT_EQ(open_descriptor_count(), before);

  auto missing = open_segment_file(os_file_system(), dir.file("missing.qseg"), source.id);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is<SegmentError::Io>());
}

TEST(SegmentReader, VerifiedReadCatchesAFlippedRegionByte) {
  ScratchDir dir;
  const F32SegmentSource source(8, 6, 2);
  const std::string path = write_source(dir, source);
  {
    auto segment = open_segment_file(os_file_system(), path, source.id).value();
    ASSERT_TRUE(read_columns_region(*segment).ok());
    const RegionEntry* columns = find_region_entry(segment->header(), RegionKind::Columns);
    // The offset comes from the header entry, so the damaged byte is the region's fourth and the
    // header stays intact. This is why the second open below still succeeds.
    flip_file_byte(path, columns->offset + 3, 0x40);
  }
  auto segment = open_segment_file(os_file_system(), path, source.id);
  ASSERT_TRUE(segment.ok()) << "opening checks the header only";
  auto read = read_verified_region(**segment, RegionKind::Columns);
  ASSERT_FALSE(read.ok());
  const FormatError& format = *read.error().format_error();
  EXPECT_EQ(format.check, FormatCheck::BlockChecksum);
  EXPECT_EQ(format.artifact, "segment:" + source.id.hex() + ":Columns");
  EXPECT_TRUE(std::holds_alternative<ChecksumMismatch>(format.values));
  auto verified = verify_region_checksum(**segment, RegionKind::Columns);
  ASSERT_FALSE(verified.ok());
  // The two checks name the same region differently: read_verified_region uses the kind's name,
  // verify_region_checksum its number, 1 for Columns.
  EXPECT_EQ(verified.error().format_error()->artifact, "segment:" + source.id.hex() + ":region-1");
  EXPECT_FALSE(read_columns_region(**segment).ok());
  EXPECT_TRUE(read_verified_region(**segment, RegionKind::Alive).ok());
  EXPECT_EQ(read_verified_region(**segment, RegionKind::Postings).error().message(),
            "segment is missing region Postings");
  // An absent postings region is a normal result here, success with no value, whereas
  // read_verified_region above reports it as an error.
  EXPECT_FALSE(read_postings_region(**segment).value().has_value());
}

TEST(SegmentReader, RescoreBitSetIsSizedFromTheRegion) {
  ScratchDir dir;
  // 32 + 4 * 1 * rows bytes of rescore: 16,384 rows give 65,568 bytes, 2 chunks.
  const F32SegmentSource source(9, 16384, 1);
  auto segment = open_segment_file(os_file_system(), write_source(dir, source), source.id).value();
  // Both chunks share one element of the bit set, so its size counts words, not chunks.
  EXPECT_EQ(segment->rescore_verified_chunks.size(), 1u);
  EXPECT_EQ(find_region_entry(segment->header(), RegionKind::VectorRescore)->length, 65568u);
}

TEST(SegmentReader, TypedViewsCheckSchemeAndLayout) {
  ScratchDir dir;
  const F32SegmentSource source(10, 3, 4);
  auto segment = open_segment_file(os_file_system(), write_source(dir, source), source.id).value();
  EXPECT_EQ(view_int8_codes(*segment).error().message(),
            "segment geometry is invalid: Int8 codes requested for scheme 0");
  EXPECT_EQ(view_bit4_codes_for_query(*segment).error().message(),
            "segment geometry is invalid: Bit4 codes requested for scheme 0");
  const float values[3] = {1, 2, 3};
  // Three floats need 3 * 4 = 12 bytes, so 8 is refused.
  EXPECT_EQ(check_view_byte_layout(reinterpret_cast<const uint8_t*>(values), 8, 3, "probe").error().message(),
            "segment geometry is invalid: probe bytes 8, expected 12");
  // Two values do take 8 bytes, so the size is right and the address moved by one byte is what
  // fails.
  EXPECT_EQ(check_view_byte_layout(reinterpret_cast<const uint8_t*>(values) + 1, 8, 2, "probe").error().message(),
            "segment geometry is invalid: probe address is not 4-byte aligned");
  auto query = read_vector_region_header_for_query(*segment, RegionKind::VectorRescore);
  ASSERT_TRUE(query.ok());
  EXPECT_EQ(query->header.rows, 3u);
}

}  // namespace
}  // namespace qe
