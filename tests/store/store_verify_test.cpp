/*
 * Runs verify_store over directories that were damaged in one known way and compares the findings
 * it reports. Most tests start from HealthyStore, which writes segments, manifest and log and
 * remembers the log offsets, then change a file on disk and verify again. A mapped segment is
 * released before its file is altered, and an edited manifest has to be written back before it
 * counts. Damage inside a store arrives as findings in a successful report, while a path that is
 * missing or is no directory makes the call itself fail.
 */
#include "store/store_verify.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "manifest/manifest_file.h"
#include "segment/rewriter_fixture.h"
#include "segment/region_seams.h"
#include "segment/sealed_segment_fixture.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "sys/bytes.h"
#include "wal/wal_image.h"
#include "wal/wal_payload.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

using rewriter_testing::RichSegment;
using testing::flip_file_byte;
using rewriter_testing::rich_schema;
using ScratchDir = rewriter_testing::StoreDir;
namespace stdfs = std::filesystem;

// A store built with the segment, manifest and log writers: two listed
// segments, a manifest that absorbed every log record, and a log of
// `records` delete records. log_ends[i] is the log's length after record i.
struct HealthyStore {
  ScratchDir dir;
  std::vector<SegmentMeta> segments;
  std::vector<uint64_t> log_ends;
  // Kept in memory so that a test can edit it and write it out again; an edit alone does not reach
  // the disk.
  Manifest manifest;

  // Without `absorbed` the manifest covers exactly the records written, which leaves nothing to
  // replay. A larger value, such as 10 for 2 records, makes the manifest claim more than the log
  // holds.
  explicit HealthyStore(uint64_t records = 3, std::optional<uint64_t> absorbed = std::nullopt) {
    for (uint8_t seed : {uint8_t{11}, uint8_t{12}}) {
      RichSegment layout(seed, QuantizationScheme::Bit4, 5, 8);
      auto segment = layout.write(dir.path());
      // The fatal assertions of gtest cannot be used in a constructor, hence EXPECT followed by a
      // test of the pointer before it is used.
      EXPECT_NE(segment, nullptr);
      if (segment) segments.push_back(segment->meta);
    }
    manifest.generation = 4;
    manifest.absorbed_seq = absorbed.value_or(records);
    manifest.segments = segments;
    manifest.schema = rich_schema();
    EXPECT_TRUE(write_manifest_file(os_file_system(), dir.path(), manifest, SyncMode::None, SyncMode::None).ok());
    write_log(records);
  }

  // The writer is local and gone when this returns, so tests can cut or flip the log without an
  // open writer on it.
  void write_log(uint64_t records) {
    auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
    auto writer = create_wal_writer(os_file_system(), dir.path(), wal(), SyncMode::None, accountant);
    ASSERT_TRUE(writer.ok()) << writer.error().message();
    for (uint64_t i = 0; i < records; ++i) {
      DocId id{};
      // The first id byte runs from 1, so the records delete different documents and none uses the
      // all-zero id.
      id[0] = static_cast<uint8_t>(i + 1);
      auto payload = encode_wal_delete_payload({id});
      ASSERT_TRUE(payload.ok());
      std::vector<WalPayloadRecord> batch{{2, std::move(payload).value()}};
      ASSERT_TRUE(append_wal_batch(*writer.value(), batch).ok());
      // Taken after each append, so log_ends[1] is both the end of the second record and the start
      // of the third one's frame.
      log_ends.push_back(stdfs::file_size(wal()));
    }
  }

  std::string path() const { return dir.path(); }
  std::string wal() const { return dir.path() + "/wal.qe"; }
  std::string file(const SegmentMeta& m) const { return dir.path() + "/" + format_segment_file_name(m.id); }

  // On an error the returned report is empty and looks healthy, but the failed expectation has
  // already marked the test as failed.
  VerifyReport verify() const {
    auto report = verify_store(os_file_system(), path());
    EXPECT_TRUE(report.ok()) << report.error().message();
    return report.ok() ? std::move(report).value() : VerifyReport{};
  }
};

// Truncates first, so a shorter image leaves no tail of the former file behind.
void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Prints one finding per line for assertion messages, with "-" where a finding has no position.
std::string describe(const std::vector<VerifyFinding>& findings) {
  std::string out;
  for (const VerifyFinding& f : findings)
    out += std::string(verify_finding_kind_name(f.kind)) + " " + f.file + " " +
           (f.position ? std::to_string(*f.position) : "-") + " " + f.message + "\n";
  return out;
}

TEST(StoreVerify, HealthyStoreHasNoFindings) {
  HealthyStore store;
  // The expected numbers come from the builder: generation 4, two segments and three delete
  // records.
  VerifyReport report = store.verify();
  EXPECT_TRUE(report.findings.empty()) << describe(report.findings);
  EXPECT_EQ(report.manifest_generation, 4u);
  EXPECT_EQ(report.segments_examined, 2u);
  EXPECT_EQ(report.wal_records_accepted, 3u);

  // An empty directory is healthy too, and nothing was scanned.
  ScratchDir empty;
  auto bare = verify_store(os_file_system(), empty.path());
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare.value().findings.empty());
  EXPECT_EQ(bare.value().manifest_generation, 0u);
  EXPECT_EQ(bare.value().wal_records_accepted, 0u);
}

TEST(StoreVerify, FlippedByteGivesExactlyThatRegionsFinding) {
  HealthyStore store;
  auto segment = RichSegment::open(store.path(), store.segments[1].id);
  ASSERT_NE(segment, nullptr);
  const RegionEntry* alive = find_region_entry(segment->header(), RegionKind::Alive);
  ASSERT_NE(alive, nullptr);
  // The offset and length are copied out here because `alive` points into the segment, which is
  // released before the file is changed.
  const uint64_t offset = alive->offset;
  const uint64_t middle = offset + alive->length / 2;
  segment.reset();
  flip_file_byte(store.file(store.segments[1]), middle, 0x5A);

  VerifyReport report = store.verify();
  ASSERT_EQ(report.findings.size(), 1u) << describe(report.findings);
  const VerifyFinding& f = report.findings[0];
  EXPECT_EQ(f.kind, VerifyFindingKind::RegionChecksum);
  EXPECT_EQ(f.file, format_segment_file_name(store.segments[1].id));
  // The position is the start of the region, not the byte that was flipped, which lies half the
  // region's length further on.
  EXPECT_EQ(f.position, offset);
  // The other segment and the rest of this one add no finding, although both segments count as
  // examined.
  EXPECT_TRUE(f.message.starts_with("Alive: ")) << f.message;
  EXPECT_EQ(report.segments_examined, 2u);
}

// Every directory entry is checked even after a failure: one finding per
// damaged region, in directory order, and nothing else for that segment.
TEST(StoreVerify, EveryDamagedRegionGetsItsOwnFinding) {
  HealthyStore store;
  auto segment = RichSegment::open(store.path(), store.segments[0].id);
  ASSERT_NE(segment, nullptr);
  std::vector<RegionEntry> damaged;
  // Walking the directory keeps the damaged entries in its order, which is what lets damaged[i] be
  // compared with findings[i] below.
  for (const RegionEntry& e : segment->regions()) {
    if (e.kind == RegionKind::Columns || e.kind == RegionKind::VectorRescore) damaged.push_back(e);
  }
  // Guards the premise of the test: the layout must contain both regions, or fewer findings would
  // be expected.
  ASSERT_EQ(damaged.size(), 2u);
  segment.reset();
  for (const RegionEntry& e : damaged) flip_file_byte(store.file(store.segments[0]), e.offset + e.length / 2, 0x5A);

  VerifyReport report = store.verify();
  ASSERT_EQ(report.findings.size(), 2u) << describe(report.findings);
  const std::string name = format_segment_file_name(store.segments[0].id);
  for (size_t i = 0; i < 2; ++i) {
    const VerifyFinding& f = report.findings[i];
    EXPECT_EQ(f.kind, VerifyFindingKind::RegionChecksum);
    EXPECT_EQ(f.file, name);
    EXPECT_EQ(f.position, damaged[i].offset);
    const std::string label = region_kind_name(damaged[i].kind);
    // The message names the region twice, by its label in front and by its number at the end of
    // the artifact name.
    EXPECT_TRUE(f.message.starts_with(label + ": artifact segment:" + store.segments[0].id.hex() + ":region-" +
                                      std::to_string(region_kind_number(damaged[i].kind))))
        << f.message;
  }
}

// Region bodies whose checksums hold but whose decoders refuse them: the
// body decoders run in a fixed order (stored text before stored metadata)
// and the first refusal is the segment's only finding.
TEST(StoreVerify, FirstBodyDecoderFailureIsTheContentFinding) {
  HealthyStore store;
  auto segment = RichSegment::open(store.path(), store.segments[1].id);
  ASSERT_NE(segment, nullptr);
  // Re-encode the image with the reserved words of both row regions set;
  // every checksum is computed afresh, so only the decoders can object.
  std::vector<Bytes> bodies;
  std::vector<CopiedRegion> copied;
  for (const RegionEntry& e : segment->regions()) {
    // The checksum table is not copied as a body. The new image still comes out at the old size,
    // as the size check below requires.
    if (e.kind == RegionKind::ChecksumTable) continue;
    const ByteView region = check_region_range(segment->bytes(), e).value();
    // The body is copied because the view points into the mapped segment, which must not be
    // changed.
    Bytes body(region.begin(), region.end());
    // Byte 4 is the lowest byte of the reserved word behind the row count. Setting it to 1 turns
    // rows and reserved from 5/0 into 5/1, the pair shown in the expected message.
    if (e.kind == RegionKind::StoredText || e.kind == RegionKind::StoredMetadata) body[4] = 1;
    bodies.push_back(std::move(body));
  }
  // The views are taken in a second pass, when `bodies` no longer grows. The index moves only for
  // regions that were kept, so each body stays paired with its directory entry.
  size_t i = 0;
  for (const RegionEntry& e : segment->regions()) {
    if (e.kind != RegionKind::ChecksumTable) copied.push_back({ByteView(bodies[i++]), e.kind, e.version});
  }
  const SegmentImageInfo info{segment->meta.id, segment->meta.row_count, segment->meta.dims,
                              scheme_number(segment->meta.scheme)};
  auto image = encode_segment_image(info, {}, copied);
  ASSERT_TRUE(image.ok()) << image.error().message();
  // An unchanged size shows that the new image differs in content and not in layout.
  ASSERT_EQ(image->size(), segment->bytes().size());
  // The views in `copied` refer to `bodies`, not to the mapping, and the image is already encoded,
  // so the segment can go before its file is overwritten.
  segment.reset();
  write_bytes(store.file(store.segments[1]), *image);

  VerifyReport report = store.verify();
  ASSERT_EQ(report.findings.size(), 1u) << describe(report.findings);
  EXPECT_EQ(report.findings[0].kind, VerifyFindingKind::SegmentContentInvalid);
  EXPECT_EQ(report.findings[0].file, format_segment_file_name(store.segments[1].id));
  EXPECT_FALSE(report.findings[0].position.has_value());
  // Stored metadata has the same bad reserved word, yet only the stored-text refusal appears,
  // since that decoder runs first.
  EXPECT_EQ(report.findings[0].message, "segment geometry is invalid: stored-text rows/reserved 5/1, expected 5/0");
}

// A log whose file header does not decode is unreadable at position 0, and
// neither coverage nor replay is judged.
TEST(StoreVerify, InvalidLogHeaderIsUnreadableAtZero) {
  HealthyStore store;
  flip_file_byte(store.wal(), 0, 0x20);
  VerifyReport report = store.verify();
  ASSERT_EQ(report.findings.size(), 1u) << describe(report.findings);
  EXPECT_EQ(report.findings[0].kind, VerifyFindingKind::WalUnreadable);
  EXPECT_EQ(report.findings[0].file, "wal.qe");
  EXPECT_EQ(report.findings[0].position, 0u);
  // The log held three records, but none is accepted once the header fails, and the manifest's
  // absorbed sequence of 3 adds no second finding.
  EXPECT_EQ(report.wal_records_accepted, 0u);
}

TEST(StoreVerify, WholeFileTrailerAndRegionRehash) {
  HealthyStore store;
  // A byte inside the header padding (between the directory and the first
  // region) is in no region: only the whole-file trailer notices it.
  auto segment = RichSegment::open(store.path(), store.segments[0].id);
  ASSERT_NE(segment, nullptr);
  const uint64_t padding = segment->header_length() + 1;
  // Starts at the largest value so that the minimum over the region offsets replaces it; the
  // assertion below then proves that the chosen byte lies before every region.
  uint64_t first_region = UINT64_MAX;
  for (const RegionEntry& e : segment->regions()) first_region = std::min(first_region, e.offset);
  ASSERT_LT(padding, first_region);
  // The same segment passes before the flip, so the later finding comes from the changed byte.
  EXPECT_TRUE(verify_segment_trailer_and_regions(*segment).ok());
  segment.reset();
  flip_file_byte(store.file(store.segments[0]), padding, 0x5A);

  VerifyReport report = store.verify();
  ASSERT_EQ(report.findings.size(), 1u) << describe(report.findings);
  EXPECT_EQ(report.findings[0].kind, VerifyFindingKind::SegmentUnreadable);
  const std::string id = store.segments[0].id.hex();
  EXPECT_TRUE(report.findings[0].message.starts_with("artifact segment: " + id + " failed ")) << report.findings[0].message;
  // The message also carries the expected checksum in hex, which is looked for by prefix because
  // its value depends on the image.
  EXPECT_NE(report.findings[0].message.find("expected 0x"), std::string::npos);
}

TEST(StoreVerify, MissingAndMismatchedSegments) {
  HealthyStore store;
  stdfs::remove(store.file(store.segments[0]));
  // The second entry claims another row count than its file.
  store.manifest.segments[1].row_count += 1;
  // The edited row count takes effect only through this write; until then the file on disk still
  // matches the segment.
  ASSERT_TRUE(write_manifest_file(os_file_system(), store.path(), store.manifest, SyncMode::None, SyncMode::None).ok());

  VerifyReport report = store.verify();
  // The findings follow the manifest's segment order: the removed file is entry 0 and the wrong
  // row count is entry 1.
  ASSERT_EQ(report.findings.size(), 2u) << describe(report.findings);
  EXPECT_EQ(report.findings[0].kind, VerifyFindingKind::SegmentMissing);
  EXPECT_EQ(report.findings[0].message,
            "the manifest references segment " + store.segments[0].id.hex() + " with 5 rows");
  EXPECT_EQ(report.findings[1].kind, VerifyFindingKind::SegmentMetadataMismatch);
  EXPECT_TRUE(report.findings[1].message.starts_with("manifest records SegmentMeta")) << report.findings[1].message;
  // A segment whose file is missing still counts as examined.
  EXPECT_EQ(report.segments_examined, 2u);
}

TEST(StoreVerify, TornLogGivesTruncatedAtTheFrame) {
  HealthyStore store;
  ASSERT_EQ(store.log_ends.size(), 3u);
  // Cutting three bytes from the end leaves the third frame incomplete, while the first two
  // records stay whole.
  stdfs::resize_file(store.wal(), store.log_ends[2] - 3);

  VerifyReport report = store.verify();
  // The manifest covers sequence 3 and only two records remain readable, yet the torn frame is the
  // single finding; no ManifestAheadOfWal is added.
  ASSERT_EQ(report.findings.size(), 1u) << describe(report.findings);
  const VerifyFinding& f = report.findings[0];
  EXPECT_EQ(f.kind, VerifyFindingKind::WalTruncated);
  EXPECT_EQ(f.file, "wal.qe");
  // The position is where the incomplete frame starts, which equals the end of the last accepted
  // record.
  EXPECT_EQ(f.position, store.log_ends[1]);
  EXPECT_TRUE(f.message.starts_with("Record { location: " + std::to_string(store.log_ends[1]))) << f.message;
  EXPECT_EQ(report.wal_records_accepted, 2u);
}

TEST(StoreVerify, AbsorbedSequenceAheadOfTheLog) {
  // Two records give the log a last sequence of 2, so a manifest that covers 10 is eight sequences
  // ahead.
  HealthyStore store(/*records=*/2, /*absorbed=*/10);
  VerifyReport report = store.verify();
  ASSERT_EQ(report.findings.size(), 1u) << describe(report.findings);
  EXPECT_EQ(report.findings[0].kind, VerifyFindingKind::ManifestAheadOfWal);
  EXPECT_EQ(report.findings[0].file, "manifest.qe");
  EXPECT_EQ(report.findings[0].message, "the manifest covers WAL sequences through 10, the WAL ends at 2");

  // Without any log the same manifest has lost its records.
  stdfs::remove(store.wal());
  // With the file gone there is no last sequence to compare, so the kind changes to WalMissing and
  // the message names only the manifest's side.
  report = store.verify();
  ASSERT_EQ(report.findings.size(), 1u) << describe(report.findings);
  EXPECT_EQ(report.findings[0].kind, VerifyFindingKind::WalMissing);
  EXPECT_EQ(report.findings[0].message, "the manifest covers WAL sequences through 10");
}

TEST(StoreVerify, LogCoverageAndReplay) {
  // A record after the absorbed sequence that no replay can apply.
  {
    // The manifest absorbs both records, so the one appended below has sequence 3 and is the only
    // one left for replay.
    HealthyStore store(/*records=*/2);
    auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
    // The writer is reopened from the scan of the existing log, so the new record continues that
    // file instead of starting another.
    auto loaded = read_and_scan_wal_file(os_file_system(), store.wal());
    ASSERT_TRUE(loaded.ok());
    auto writer = reopen_wal_writer(os_file_system(), store.wal(), wal_read_back_from(std::move(loaded).value()),
                                    SyncMode::None, 2, accountant);
    ASSERT_TRUE(writer.ok()) << writer.error().message();
    // The kind is that of a delete record but the three bytes are no delete payload. The frame
    // itself is well formed, so the record is accepted by the scan and fails only when it is
    // replayed.
    std::vector<WalPayloadRecord> batch{{2, Bytes{1, 2, 3}}};
    ASSERT_TRUE(append_wal_batch(*writer.value(), batch).ok());
    // Releases the writer before the directory is verified.
    writer.value().reset();

    VerifyReport report = store.verify();
    ASSERT_EQ(report.findings.size(), 1u) << describe(report.findings);
    EXPECT_EQ(report.findings[0].kind, VerifyFindingKind::WalReplayFailed);
    EXPECT_EQ(report.findings[0].file, "wal.qe");
    EXPECT_EQ(report.wal_records_accepted, 3u);
    // Kept because the two later reports must carry the same error text, once behind a prefix and
    // once alone.
    const std::string replay_error = report.findings[0].message;

    // Without the manifest, segment files beside the log make the failed
    // replay a consistency problem of the directory; without them it stays
    // a replay failure.
    stdfs::remove(store.path() + "/manifest.qe");
    report = store.verify();
    ASSERT_EQ(report.findings.size(), 1u) << describe(report.findings);
    EXPECT_EQ(report.findings[0].kind, VerifyFindingKind::StoreConsistency);
    EXPECT_EQ(report.findings[0].file, "manifest.qe");
    EXPECT_EQ(report.findings[0].message, "the WAL cannot be replayed without the manifest's schema: " + replay_error);
    // With the segment files gone as well, the directory holds only the log, so nothing points to
    // a lost manifest any more.
    for (const SegmentMeta& m : store.segments) stdfs::remove(store.file(m));
    report = store.verify();
    ASSERT_EQ(report.findings.size(), 1u) << describe(report.findings);
    EXPECT_EQ(report.findings[0].kind, VerifyFindingKind::WalReplayFailed);
    EXPECT_EQ(report.findings[0].message, replay_error);
  }
  // Without a manifest, a log that starts after sequence 1 lost its snapshot.
  {
    ScratchDir dir;
    auto payload = encode_wal_delete_payload({DocId{}});
    ASSERT_TRUE(payload.ok());
    // The image holds a single record numbered 5, so sequences 1 to 4 are absent from the start of
    // the log.
    auto image = encode_wal_file_image(5, {{2, payload.value()}});
    ASSERT_TRUE(image.ok());
    write_bytes(dir.path() + "/wal.qe", image.value());
    auto report = verify_store(os_file_system(), dir.path());
    ASSERT_TRUE(report.ok());
    ASSERT_EQ(report.value().findings.size(), 1u) << describe(report.value().findings);
    EXPECT_EQ(report.value().findings[0].kind, VerifyFindingKind::StoreConsistency);
    EXPECT_EQ(report.value().findings[0].message,
              "the WAL starts at sequence 5; earlier sequences were absorbed by a snapshot that is gone");
  }
}

TEST(StoreVerify, OrphanSegmentWithoutManifestOrLog) {
  HealthyStore store;
  stdfs::remove(store.path() + "/manifest.qe");
  stdfs::remove(store.wal());
  // A look-alike name alone would not count; the real segment files do.
  VerifyReport report = store.verify();
  // Two segment files are left behind, but they give one finding for the whole directory, filed
  // under the manifest's name.
  ASSERT_EQ(report.findings.size(), 1u) << describe(report.findings);
  EXPECT_EQ(report.findings[0].kind, VerifyFindingKind::StoreConsistency);
  EXPECT_EQ(report.findings[0].file, "manifest.qe");
  EXPECT_FALSE(report.findings[0].position.has_value());
  EXPECT_EQ(report.findings[0].message, "segment files exist but neither a manifest nor a WAL holds their rows");

  ScratchDir lookalike;
  // The name starts like a segment file's but does not have the full form, so it must not count as
  // orphaned data.
  write_bytes(lookalike.path() + "/segment-notes.txt", Bytes{1});
  auto clean = verify_store(os_file_system(), lookalike.path());
  ASSERT_TRUE(clean.ok());
  EXPECT_TRUE(clean.value().findings.empty()) << describe(clean.value().findings);
}

TEST(StoreVerify, DamagedManifestStillChecksLogAndIntent) {
  HealthyStore store;
  // Forty equal bytes do not decode as a manifest, so its segment list and generation are
  // unavailable and both stay 0 in the report.
  write_bytes(store.path() + "/manifest.qe", Bytes(40, 0x11));
  // One byte less is enough to leave the last frame incomplete.
  stdfs::resize_file(store.wal(), store.log_ends[2] - 1);
  VerifyReport report = store.verify();
  ASSERT_EQ(report.findings.size(), 2u) << describe(report.findings);
  // The manifest's finding comes before the log's, and the failed manifest does not stop the log
  // from being scanned.
  EXPECT_EQ(report.findings[0].kind, VerifyFindingKind::ManifestInvalid);
  EXPECT_EQ(report.findings[1].kind, VerifyFindingKind::WalTruncated);
  EXPECT_EQ(report.segments_examined, 0u);
  EXPECT_EQ(report.manifest_generation, 0u);
}

// A purge intent laid out by hand: the common frame of family 15, digest,
// count, reserved, the ids, the payload and file checksums.
Bytes purge_intent_image(uint64_t digest, uint32_t count, uint32_t reserved, uint32_t ids_written) {
  Bytes payload;
  append_u64(payload, digest);
  append_u32(payload, count);
  append_u32(payload, reserved);
  // `count` and `ids_written` are separate so that a case can declare more ids than it stores. The
  // id bytes run on from 0: the first id is 0 to 15 and the second is 16 to 31.
  for (uint32_t i = 0; i < ids_written; ++i)
    for (int b = 0; b < 16; ++b) payload.push_back(static_cast<uint8_t>(i * 16 + b));
  Bytes file;
  const char magic[] = "VEZOVEZI";
  // The array has a ninth byte, the terminating zero, so the copy stops after eight.
  file.insert(file.end(), magic, magic + 8);
  append_u16(file, 15);
  append_u16(file, 1);
  append_u32(file, 0);
  append_u64(file, 32);
  // The total is the 40 header bytes, the payload and two 8-byte checksums. With two ids the
  // payload is 16 + 32 = 48 bytes and the file is 104.
  append_u64(file, payload.size() + 56);
  append_u64(file, payload.size());
  file.insert(file.end(), payload.begin(), payload.end());
  append_u64(file, XXH3_64bits(payload.data(), payload.size()));
  // This hash covers all bytes before it, including the payload checksum, so it has to be computed
  // and appended last.
  append_u64(file, XXH3_64bits(file.data(), file.size()));
  return file;
}

TEST(StoreVerify, PurgeIntentChecks) {
  ScratchDir dir;
  const std::string intent = dir.path() + "/purge.qe";
  // In the count case three ids are declared and one is written: 16 fixed bytes plus 16 make 32,
  // where three ids need 16 + 48 = 64.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;  // empty: no finding
    // Set where only the start of the message is compared, because its remainder is not spelled
    // out in the table.
    bool prefix_only = false;
  } cases[] = {
      {"valid", purge_intent_image(0xABCD, 2, 0, 2), ""},
      {"reserved", purge_intent_image(1, 1, 7, 1), "purge intent decode failed: purge intent reserved field is non-zero"},
      {"count", purge_intent_image(1, 3, 0, 1), "purge intent decode failed: purge intent bytes 32, expected 64"},
      {"family", [] {
         Bytes b = purge_intent_image(1, 0, 0, 0);
         // Byte 8 is the low byte of the family, right behind the eight magic bytes. It is changed
         // after the checksums were computed, so the file checksum no longer matches the bytes
         // either.
         b[8] = 10;  // a manifest's family
         return b;
       }(), "purge intent: artifact " + intent + " failed ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, and the directory holds nothing else, so a finding can
    // only concern the intent.
    write_bytes(intent, c.bytes);
    auto report = verify_store(os_file_system(), dir.path());
    ASSERT_TRUE(report.ok());
    const std::vector<VerifyFinding>& findings = report.value().findings;
    if (c.message.empty()) {
      EXPECT_TRUE(findings.empty()) << describe(findings);
      continue;
    }
    ASSERT_EQ(findings.size(), 1u) << describe(findings);
    EXPECT_EQ(findings[0].kind, VerifyFindingKind::PurgeIntentInvalid);
    EXPECT_EQ(findings[0].file, "purge.qe");
    if (c.prefix_only)
      EXPECT_TRUE(findings[0].message.starts_with(c.message)) << findings[0].message;
    else
      EXPECT_EQ(findings[0].message, c.message);
  }

  // A directory of that name cannot be read: FileIo, not an invalid intent.
  stdfs::remove(intent);
  // The regular file had to be removed first, because a directory cannot be created over it.
  stdfs::create_directory(intent);
  auto report = verify_store(os_file_system(), dir.path());
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(report.value().findings.size(), 1u) << describe(report.value().findings);
  EXPECT_EQ(report.value().findings[0].kind, VerifyFindingKind::FileIo);
  EXPECT_EQ(report.value().findings[0].file, "purge.qe");
}

// qe_verify needs no open store: in a process that never opened one, the
// Postings regions of a healthy store still decode.
TEST(StoreVerify, PostingsDecodeWithoutAnyOpenStore) {
  ScratchDir dir;
  const std::string path = dir.path() + "/store";
  // The file system is returned by reference and not owned here, so the deleter does nothing.
  std::shared_ptr<StoreFileSystem> fs(&os_file_system(), [](StoreFileSystem*) {});
  {
    auto opened = open_store(path, OpenOptions{}, fs, create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<Store> store = std::move(opened).value();
    WriteRequest request;
    for (uint64_t i = 1; i <= 3; ++i) {
      WriteDocument d;
      d.record.id = doc_id_from_halves(0, i);
      d.record.revision = 1;
      d.record.vector = {1.0f, 0.5f, -0.25f, 0.125f};
      d.record.timestamp = static_cast<int64_t>(i);
      // The text gives the sealed segment something to index; without it the Postings region would
      // have no terms to decode.
      const std::string text = "quiet harbour number " + std::to_string(i);
      d.record.text = Bytes(text.begin(), text.end());
      request.documents.push_back(std::move(d));
    }
    ASSERT_TRUE(upsert_documents(*store, std::move(request)).ok());
    // Sealing moves the three rows from the active segment into a segment file, which is what
    // verification reads afterwards.
    ASSERT_TRUE(seal_active_segment(*store, nullptr, *fs).ok());
    ASSERT_TRUE(store->close_store().ok());
  }
  // As in a process where no store was opened: no lexical codec installed.
  const LexicalRegionParser installed = install_lexical_region_parser(nullptr);
  auto report = verify_store(os_file_system(), path);
  // Restored before the assertions, because a failed ASSERT returns at once and would leave later
  // tests in this process without a parser.
  install_lexical_region_parser(installed);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_TRUE(report.value().findings.empty()) << describe(report.value().findings);
  EXPECT_EQ(report.value().segments_examined, 1u);
}

TEST(StoreVerify, DirectoryLevelFailuresEndTheCall) {
  ScratchDir dir;
  auto missing = verify_store(os_file_system(), dir.path() + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), StorePathError::Kind::Missing);
  // The message carries the path as the caller gave it, so it can be compared in full.
  EXPECT_EQ(missing.error().message(), "store path " + dir.path() + "/nope does not exist");

  write_bytes(dir.path() + "/plain", Bytes{1, 2});
  auto file = verify_store(os_file_system(), dir.path() + "/plain");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind(), StorePathError::Kind::NotDirectory);
  EXPECT_EQ(file.error().message(), "store path " + dir.path() + "/plain is not a directory");
}

TEST(StoreVerify, RegionLabels) {
  EXPECT_EQ(verify_region_label(RegionKind::Alive), "Alive");
  EXPECT_EQ(verify_region_label(RegionKind::StoredText), "StoredText");
  EXPECT_EQ(verify_region_label(static_cast<RegionKind>(4096)), "VectorSpaceN");
  // Numbers without a name of their own fall back to "region" and the number, so an unknown
  // directory entry can still be reported.
  EXPECT_EQ(verify_region_label(static_cast<RegionKind>(15)), "region 15");
  EXPECT_EQ(verify_region_label(static_cast<RegionKind>(0)), "region 0");
}

}  // namespace
}  // namespace qe
