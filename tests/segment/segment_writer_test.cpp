/*
 * Seals small fixture segments and checks the image bytes, the files on disk and the error texts.
 * Images built in memory are compared with one laid out by separate test code, or read at fixed
 * header offsets. Files are written into scratch directories, some through wrappers that record
 * syncs and renames, shorten reads or make a chosen call fail, and are then reopened with the
 * reader. The last test rebuilds postings from a written segment into a new file, with its own
 * lexical parser installed for as long as the test runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "../support/recording_file_system.h"
#include "sealed_segment_fixture.h"
#include "segment/alive_region.h"
#include "segment/columns_region.h"
#include "segment/document_versions_region.h"
#include "segment/query_caches.h"
#include "segment/segment_writer.h"
#include "segment/region_seams.h"
#include "segment_test_image.h"

namespace qe {
namespace {

using testing::F32SegmentSource;
using testing::ScratchDir;

// Passes every call to the operating system, except that every read sees
// the file one byte shorter than it is.
class ShortReadFileSystem final : public StoreFileSystem {
 public:
  Result<bool, IoError> ensure_directory(std::string_view p, bool c) override { return os().ensure_directory(p, c); }
  Result<void, IoError> create_directory(std::string_view p) override { return os().create_directory(p); }
  Result<void, IoError> remove_directory(std::string_view p) override { return os().remove_directory(p); }
  // The length has to shrink together with the reads below, so that all three calls describe the
  // same shorter file. A length of 0 stays 0, since subtracting would wrap to a huge number.
  Result<uint64_t, IoError> file_len(std::string_view p) override {
    auto length = os().file_len(p);
    if (length.ok() && *length > 0) return *length - 1;
    return length;
  }
  Result<OwnedFd, IoError> open_read(std::string_view p) override { return os().open_read(p); }
  Result<Bytes, IoError> read_file(std::string_view p) override {
    auto bytes = os().read_file(p);
    if (bytes.ok() && !bytes->empty()) bytes->pop_back();
    return bytes;
  }
  // Clips the range to the shortened length. For a real file of 10 bytes the length seen is 9, so
  // reading 100 bytes at offset 4 asks for 5, and reading at offset 9 asks for 0.
  Result<Bytes, IoError> read_range(std::string_view p, uint64_t o, uint64_t n) override {
    auto length = file_len(p);
    if (!length.ok()) return Err(length.error());
    return os().read_range(p, o, std::min(n, *length > o ? *length - o : 0));
  }
  Result<void, IoError> write_file(std::string_view p, ByteView b) override { return os().write_file(p, b); }
  Result<void, IoError> truncate_file(std::string_view p, uint64_t n) override { return os().truncate_file(p, n); }
  Result<void, IoError> create_new_file(std::string_view p, ByteView b) override { return os().create_new_file(p, b); }
  Result<std::unique_ptr<AppendFile>, IoError> open_append(std::string_view p) override { return os().open_append(p); }
  Result<void, IoError> rename(std::string_view a, std::string_view b) override { return os().rename(a, b); }
  Result<void, IoError> sync_file(std::string_view p, bool f) override { return os().sync_file(p, f); }
  Result<void, IoError> sync_directory(std::string_view p, bool f) override { return os().sync_directory(p, f); }
  Result<std::vector<std::string>, IoError> list_directory(std::string_view p) override { return os().list_directory(p); }
  Result<void, IoError> walk_directory(std::string_view p, const DirectoryVisitor& v) override {
    return os().walk_directory(p, v);
  }
  Result<void, IoError> remove_file(std::string_view p) override { return os().remove_file(p); }

 private:
  static StoreFileSystem& os() { return os_file_system(); }
};

// Copies the bytes, so the expected regions own their bodies independently of the encoder's
// output.
testing::Buf as_buf(ByteView v) { return testing::Buf(v.begin(), v.end()); }

TEST(SegmentWriter, MinimalSealHasTheGoldenLayoutAndReadsBack) {
  const F32SegmentSource source(1, 5, 3);
  const SegmentParts parts = source.parts();
  // The empty text parts and the empty last argument, which takes copied regions, leave the
  // columns, alive and vector regions plus the checksum table.
  auto image = encode_segment_regions(parts, std::nullopt, SegmentTextParts{}, {});
  ASSERT_TRUE(image.ok()) << image.error().message();

  // The same file laid out from the tables: the six regions in seal order,
  // each at the next 16 KiB boundary after a 264-byte header.
  const Bytes columns = encode_columns_region(*source.columns).value();
  // Encoded from the same codes and rescore vectors that the parts carry. Region bodies therefore
  // come from the library's encoders, and the comparison below tests how they are placed, listed
  // and hashed.
  const EncodedVectorRegions vectors =
      encode_vector_regions(5, 3, 0, F32NoFactors{}, parts.codes, parts.rescore).value();
  uint8_t id[16];
  std::memcpy(id, source.id.bytes.data(), 16);
  // Factors (4) come before codes (3): the order follows the seal, not the kind numbers. Five
  // regions are listed here and lay_out_image adds the checksum table as the sixth, hence the
  // header of 72 + 32 * 6 = 264 bytes.
  const testing::Buf expected = testing::lay_out_image(
      id, 5, 0, 3,
      {{1, 1, as_buf(columns)},
       {2, 1, as_buf(encode_alive_region(5, source.alive->alive))},
       {4, 1, as_buf(vectors.factors)},
       {3, 1, as_buf(vectors.codes)},
       {5, 1, as_buf(vectors.rescore)}});
  // Compares whole images, so padding, entry fields, both checksums and the trailer must agree as
  // well as the region bodies.
  EXPECT_EQ(*image, expected);
  EXPECT_EQ(load_u16(image->data() + 52), 6);    // K
  EXPECT_EQ(load_u64(image->data() + 16), 264u);  // H
  // Region entries start at byte 64 and hold the region's offset 8 bytes in. The first region
  // lands on 16,384, the first 16 KiB boundary after 264.
  EXPECT_EQ(load_u64(image->data() + 64 + 8), 16384u);

  ScratchDir dir;
  RecordingFileSystem fs;
  auto meta = write_segment_file(fs, dir.path(), parts, SegmentTextParts{}, SyncMode::None, SyncMode::None);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_EQ(meta->file_size, image->size());
  // With both modes None the writer must not sync at all, neither the file nor the directory.
  EXPECT_TRUE(fs.syncs().empty());
  const std::string path = dir.file(format_segment_file_name(source.id));
  auto segment = open_segment_file(fs, path, source.id);
  ASSERT_TRUE(segment.ok()) << segment.error().message();
  // What the writer returned must equal what opening derives from the file, since the manifest
  // check below relies on the same metadata.
  EXPECT_EQ((*segment)->meta, *meta);
  auto read_columns = read_columns_region(**segment);
  ASSERT_TRUE(read_columns.ok()) << read_columns.error().message();
  EXPECT_EQ(*read_columns, *source.columns);
  auto alive = read_alive_region(**segment);
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(alive->alive, source.alive->alive);
  auto codes = read_vector_region_header(**segment, RegionKind::VectorCodes);
  ASSERT_TRUE(codes.ok());
  auto f32 = view_f32_codes(**segment, *codes);
  ASSERT_TRUE(f32.ok()) << f32.error().message();
  // The form of std::equal with four iterators also compares lengths, so a view that is too short
  // or too long fails instead of matching on a prefix.
  EXPECT_TRUE(std::equal(f32->begin(), f32->end(), source.vectors.begin(), source.vectors.end()));
  auto rescore = view_f32_rescore(**segment);
  ASSERT_TRUE(rescore.ok());
  EXPECT_TRUE(std::equal(rescore->begin(), rescore->end(), source.vectors.begin(), source.vectors.end()));
  // On agreement the call returns the header length; the altered copy below, one byte off in file
  // size, must be refused with the metadata quoted in the message.
  EXPECT_EQ(read_segment_header_for_manifest(fs, path, *meta).value(), 264u);
  SegmentMeta other = *meta;
  other.file_size += 1;
  auto mismatch = read_segment_header_for_manifest(fs, path, other);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().message().find("manifest metadata SegmentMeta { id: "), std::string::npos);
}

TEST(SegmentWriter, TextPartsFollowTheVectorRegions) {
  const F32SegmentSource source(2, 4, 2);
  SegmentTextParts text = source.versions();
  // Each entry is where that row's bytes end, and a row starts where the one before it ended. The
  // rows are "a", empty, "bc" and empty.
  const std::vector<uint64_t> meta_ends = {1, 1, 3, 3};
  const Bytes meta_bytes = {'a', 'b', 'c'};
  text.stored_metadata = SegmentTextParts::Metadata{meta_ends, meta_bytes};
  auto image = encode_segment_regions(source.parts(), std::nullopt, text, {});
  ASSERT_TRUE(image.ok()) << image.error().message();
  std::vector<uint16_t> kinds;
  // Reads the region count at byte 52, then the kind in the first two bytes of each 32-byte entry.
  for (uint16_t i = 0; i < load_u16(image->data() + 52); ++i) kinds.push_back(load_u16(image->data() + 64 + 32 * i));
  // Kind 12 holds the document versions and 13 the stored metadata. Both follow the vector
  // regions, and the checksum table, 11, stays last.
  EXPECT_EQ(kinds, (std::vector<uint16_t>{1, 2, 4, 3, 5, 12, 13, 11}));
}

TEST(SegmentWriter, RefusesMismatchedPartsBeforeWriting) {
  F32SegmentSource source(3, 11, 2);
  auto alive = std::make_shared<AliveSet>();
  // The columns have 11 rows, so an alive set of 10 would leave one row without a state. The
  // encoder compares the two counts and returns no image.
  alive->row_count = 10;
  SegmentParts parts = source.parts();
  parts.alive = alive;
  auto refused = encode_segment_regions(parts, std::nullopt, {}, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "segment geometry is invalid: alive rows 10, column rows 11");

  const Bytes columns = encode_columns_region(*source.columns).value();
  // The bytes are a valid columns region. The refusal comes from the kind alone, because the
  // encoder already writes Columns from the parts and one kind cannot come from both sources.
  const CopiedRegion copy{columns, RegionKind::Columns, 1};
  auto conflict = encode_segment_regions(source.parts(), std::nullopt, {}, {&copy, 1});
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().message(),
            "segment geometry is invalid: copied region kind 1 conflicts with the rewritten segment");
}

TEST(SegmentWriter, ShortReadBackFailsWithFileLengthAndLeavesNoFinalFile) {
  const F32SegmentSource source(4, 3, 2);
  ScratchDir dir;
  ShortReadFileSystem short_fs;
  // The recorder sits on top of the shortening layer, so it logs the writer's calls while the
  // writer sees the shorter file.
  RecordingFileSystem fs(short_fs);
  auto written = write_segment_file(fs, dir.path(), source.parts(), {}, SyncMode::Full, SyncMode::Full);
  ASSERT_FALSE(written.ok());
  ASSERT_TRUE(written.error().format_error() != nullptr);
  // The writer checks the length of the temporary file after writing it, and the shortened length
  // no longer matches what was written.
  EXPECT_EQ(written.error().format_error()->check, FormatCheck::FileLength);
  EXPECT_NE(written.error().message().find("temporary segment write retained "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file(format_segment_file_name(source.id))));
  // The temporary file stays behind, as the message says, while nothing appears under the final
  // name that a reader would open.
  EXPECT_TRUE(std::filesystem::exists(dir.file(segment_temporary_file_name(source.id))));
  // Both modes ask for full syncs, yet none was made: the length check comes before the sync and
  // the rename, so a file that fails it is never published.
  EXPECT_TRUE(fs.syncs().empty());
  EXPECT_TRUE(fs.renames().empty());
}

TEST(SegmentWriter, SyncsTheTemporaryFileThenTheDirectoryAsTheModesAsk) {
  const F32SegmentSource source(5, 3, 2);
  ScratchDir dir;
  RecordingFileSystem fs;
  const std::string tmp = dir.file(segment_temporary_file_name(source.id));
  const std::string final_path = dir.file(format_segment_file_name(source.id));
  ASSERT_TRUE(write_segment_file(fs, dir.path(), source.parts(), {}, SyncMode::Full, SyncMode::Full).ok());
  // The data is synced under its temporary name first, and the directory entry second. Syncs and
  // renames are recorded in separate lists, so each order is checked within its own list.
  EXPECT_EQ(fs.syncs(), (std::vector<SyncCall>{{SyncKind::Full, tmp}, {SyncKind::Directory, dir.path()}}));
  EXPECT_EQ(fs.renames(), (std::vector<std::pair<std::string, std::string>>{{tmp, final_path}}));
  fs.clear();
  // This writes the same segment again over the finished file, which must succeed. The records
  // were cleared first, so the list shows this write alone, and directory mode None adds no second
  // entry.
  ASSERT_TRUE(write_segment_file(fs, dir.path(), source.parts(), {}, SyncMode::Barrier, SyncMode::None).ok());
  EXPECT_EQ(fs.syncs(), (std::vector<SyncCall>{{SyncKind::Barrier, tmp}}));
  fs.clear();
  // Applies to the next rename call. The temporary file is written as usual and the failure comes
  // at the last step.
  fs.fail_next(FsOp::Rename);
  auto failed = write_segment_file(fs, dir.path(), source.parts(), {}, SyncMode::None, SyncMode::None);
  ASSERT_FALSE(failed.ok());
  ASSERT_TRUE(failed.error().is<SegmentError::Io>());
  // The I/O error names the rename's destination, not the temporary file it was moving.
  EXPECT_EQ(failed.error().as<SegmentError::Io>()->path, final_path);
}

TEST(SegmentWriter, ReindexRebuildsPostingsFromStoredTextAndCopiesTheRest) {
  const F32SegmentSource source(6, 3, 2);
  SegmentTextParts text = source.versions();
  // Row 0 is bytes 0 to 5, "hello"; row 1 is marked absent and its end repeats 5; row 2 is bytes 5
  // to 8, "you".
  const std::vector<uint8_t> presence = {1, 0, 1};
  const std::vector<uint64_t> ends = {5, 5, 8};
  const Bytes bytes = {'h', 'e', 'l', 'l', 'o', 'y', 'o', 'u'};
  text.stored_text = SegmentTextParts::Text{presence, ends, bytes};
  ScratchDir dir;
  ASSERT_TRUE(write_segment_file(os_file_system(), dir.path(), source.parts(), text, SyncMode::None, SyncMode::None).ok());
  auto segment =
      open_segment_file(os_file_system(), dir.file(format_segment_file_name(source.id)), source.id).value();
  // Changed in memory after opening, not in the file, so finding 77 in the rebuilt metadata shows
  // that it was taken from the segment object passed in.
  segment->meta.epoch_id = 77;

  // A stand-in lexical codec: the region is checked through the installed
  // parser before it is written; here "LEX" and a byte of row count.
  struct StandInParser {
    static Result<ParsedLexicalRegion, std::shared_ptr<const Error>> parse(ByteView region) {
      ParsedLexicalRegion parsed;
      // The fourth byte is read only when the region has exactly four bytes; any other size counts
      // as 0 rows.
      parsed.row_count = region.size() == 4 ? region[3] : 0;
      return parsed;
    }
    StandInParser() : previous(install_lexical_region_parser(&parse)) {}
    ~StandInParser() { install_lexical_region_parser(previous); }
    LexicalRegionParser previous;
  } parser;
  std::vector<std::optional<std::string>> seen;
  const Bytes lexical = {'L', 'E', 'X', 3};
  auto builder = [&](std::span<const std::optional<std::string_view>> rows) -> Result<Bytes, std::shared_ptr<const Error>> {
    // Copies each text, because the rows are views handed over for the call while seen is
    // inspected after the rebuild. A row without text stays nullopt, apart from an empty string.
    for (const auto& r : rows) seen.push_back(r ? std::optional<std::string>(std::string(*r)) : std::nullopt);
    // Writes the number of rows it was given, which the installed parser reads back as the
    // region's row count: 3 here and 2 for the segment without text.
    return Bytes{'L', 'E', 'X', static_cast<uint8_t>(rows.size())};
  };
  const SegmentId new_id = testing::test_segment_id(60);
  auto meta = rebuild_segment_postings_from_stored_text(os_file_system(), dir.path(), *segment, new_id, builder,
                                                        SyncMode::None, SyncMode::None);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  // Each row is offered once, in row order, including the one without text, so positions in the
  // list are row numbers.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"hello", std::nullopt, "you"}));
  EXPECT_EQ(meta->epoch_id, std::optional<uint64_t>(77));
  auto rebuilt = open_segment_file(os_file_system(), dir.file(format_segment_file_name(new_id)), new_id).value();
  std::vector<uint16_t> kinds;
  for (const RegionEntry& e : rebuilt->regions()) kinds.push_back(region_kind_number(e.kind));
  // A rebuild writes the kinds in ascending order, unlike a seal, which puts 4 before 3. The new
  // postings are kind 6, versions and stored text are 12 and 14, and the checksum table is again
  // last.
  EXPECT_EQ(kinds, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 12, 14, 11}));
  const Bytes postings(read_verified_region(*rebuilt, RegionKind::Postings).value().begin(),
                       read_verified_region(*rebuilt, RegionKind::Postings).value().end());
  EXPECT_EQ(postings, lexical);
  EXPECT_EQ(read_columns_region(*rebuilt).value(), *source.columns);

  // Without stored text or postings every row is offered without text.
  const F32SegmentSource bare(61, 2, 2);
  ASSERT_TRUE(write_segment_without_text_parts(os_file_system(), dir.path(), bare.parts(), SyncMode::None,
                                               SyncMode::None)
                  .ok());
  auto plain = open_segment_file(os_file_system(), dir.file(format_segment_file_name(bare.id)), bare.id).value();
  // The builder appends to seen, so the texts of the first rebuild have to go before the second
  // one.
  seen.clear();
  ASSERT_TRUE(rebuild_segment_postings_from_stored_text(os_file_system(), dir.path(), *plain,
                                                        testing::test_segment_id(90), builder, SyncMode::None,
                                                        SyncMode::None)
                  .ok());
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace qe
