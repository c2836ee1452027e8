#include "store_error_status.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "manifest/manifest_error.h"
#include "segment/file_frame.h"
#include "segment/schema.h"
#include "segment/segment_error.h"
#include "sys/io_error.h"

namespace qe {
namespace {

using V = StoreError::Variant;

FormatError version_failure(uint16_t found) {
  return FormatError("segment header", FormatCheck::Version, "version outside the window", {},
                     VersionRange{found, 1, 2});
}

TEST(StoreErrorStatus, FormatVersionFoundAnywhereInTheChain) {
  const SegmentError too_new = SegmentError::format(version_failure(3));
  const FfiError a = map_store_error_to_status(StoreError::segment(too_new));
  EXPECT_EQ(a.status(), QE_ERR_FORMAT_TOO_NEW);
  EXPECT_EQ(a.text(), too_new.message());  // the message is the outer error's own

  EXPECT_EQ(map_store_error_to_status(StoreError::segment(SegmentError::format(version_failure(0)))).status(),
            QE_ERR_FORMAT_VERSION);

  // Two levels down: manifest -> segment -> format.
  const auto nested = StoreError::manifest(ManifestError::segment(SegmentError::format(version_failure(9))));
  EXPECT_EQ(map_store_error_to_status(nested).status(), QE_ERR_FORMAT_TOO_NEW);

  // A registry refusal wrapped in an I/O error of a store path.
  auto registry = std::make_shared<FormatRegistryError>(FormatRegistryError::unsupported_version(11, 0, 1, 1));
  const auto io = StoreError::io("/s/wal.qe", IoError::wrapping(IoErrorKind::InvalidData, registry));
  EXPECT_EQ(map_store_error_to_status(io).status(), QE_ERR_FORMAT_VERSION);

  // Without a version failure the variant's row decides.
  EXPECT_EQ(map_store_error_to_status(StoreError::manifest(ManifestError::decode("bad entry"))).status(),
            QE_ERR_CORRUPT);
  const FormatError checksum("manifest", FormatCheck::FileChecksum, "mismatch");
  EXPECT_EQ(map_store_error_to_status(StoreError::segment(SegmentError::format(checksum))).status(),
            QE_ERR_CORRUPT);
  EXPECT_EQ(find_format_version_status(StoreError::closed()), std::nullopt);
}

TEST(StoreErrorStatus, LockBusyConversion) {
  const StoreError held = StoreError::lock("/s/writer.lock", IoError::from_lock_errno(EAGAIN));
  EXPECT_TRUE(held.as<StoreError::Lock>()->would_block);
  const FfiError plain = map_store_error_to_status(held);
  const FfiError busy = map_store_error_to_status_with_lock_busy(held);
  EXPECT_EQ(plain.status(), QE_ERR_IO);
  EXPECT_EQ(busy.status(), QE_ERR_STORE_BUSY);
  EXPECT_EQ(plain.text(), busy.text());
  EXPECT_EQ(plain.text().rfind("store lock /s/writer.lock: ", 0), 0u);
  ASSERT_NE(held.cause(), nullptr);

  const StoreError other = StoreError::lock("/s/writer.lock", IoError::from_errno(EIO));
  EXPECT_EQ(map_store_error_to_status_with_lock_busy(other).status(), QE_ERR_IO);
}

TEST(StoreErrorStatus, UnitVariantsStatusAndKind) {
  struct Row {
    V variant;
    uint32_t status;
    StoreErrorKind kind;
    const char* message;
  };
  const Row rows[] = {
      {V::Durability, 11, StoreErrorKind::Unsupported, "attached durability mode is not yet supported"},
      {V::EpochUndeclared, 24, StoreErrorKind::EpochUndeclared, "store epoch is persisted but the caller declared none"},
      {V::EpochUnstamped, 25, StoreErrorKind::EpochUnstamped,
       "store manifest predates epoch identity and cannot adopt a declaration"},
      {V::ActiveRowOverflow, 22, StoreErrorKind::Internal, "active segment row or byte geometry overflow"},
      {V::EmptyActiveSegment, 16, StoreErrorKind::EmptyBatch, "active segment is empty"},
      {V::SealCancelled, 12, StoreErrorKind::Cancelled, "seal was cancelled before commit"},
      {V::ReadOnly, 21, StoreErrorKind::ReadOnly, "store handle is read-only"},
      {V::SealedTombstoneRecoveryRequired, 21, StoreErrorKind::ReadOnly,
       "store requires writable sealed-tombstone recovery before reads are safe"},
      {V::ForeignPreparedSegment, 22, StoreErrorKind::Internal, "prepared segment belongs to another store"},
      {V::GenerationOverflow, 22, StoreErrorKind::Internal, "store snapshot generation overflow"},
      {V::PartitionBytesOverflow, 22, StoreErrorKind::Internal, "partition reclaimed-byte count overflow"},
      {V::Closing, 4, StoreErrorKind::Closing, "store is closing"},
      {V::Closed, 3, StoreErrorKind::Closed, "store is closed"},
      {V::ReadCancelled, 12, StoreErrorKind::Cancelled, "store close cancelled the admitted read"},
      {V::BackgroundHandshake, 22, StoreErrorKind::Internal, "store lifecycle thread startup handshake failed"},
      {V::BackgroundThreadPanicked, 6, StoreErrorKind::Panic, "store lifecycle thread panicked"},
      {V::QueryPoolHandshake, 22, StoreErrorKind::Internal, "store query worker startup handshake failed"},
      {V::QueryPoolThreadPanicked, 6, StoreErrorKind::Panic, "store query worker panicked"},
      {V::SnapshotPurgePending, 11, StoreErrorKind::Unsupported,
       "a physical purge is pending; await it before taking a snapshot"},
      {V::SnapshotViewsOpen, 8, StoreErrorKind::StoreBusy, "close open snapshots before physical removal"},
      {V::ConcurrentStoreChange, 7, StoreErrorKind::StoreBusy,
       "store  kept changing while it was opened for reading; open it again"},
  };
  for (const Row& r : rows) {
    const StoreError e = StoreError::unit(r.variant);
    const FfiError f = map_store_error_to_status(e);
    EXPECT_EQ(f.status(), r.status) << store_error_variant_name(r.variant);
    EXPECT_EQ(f.text(), r.message);
    EXPECT_EQ(classify_store_error(e), r.kind);
  }
  // The durability error is its own cause, with the same text.
  ASSERT_NE(StoreError::durability().cause(), nullptr);
  EXPECT_EQ(StoreError::closed().cause(), nullptr);

  // The fixed kind-to-status table of the lexical engine.
  EXPECT_EQ(store_error_kind_status(StoreErrorKind::Io), 9u);
  EXPECT_EQ(store_error_kind_status(StoreErrorKind::OutOfMemory), 14u);
  EXPECT_EQ(store_error_kind_status(StoreErrorKind::Synchronization), 20u);
  EXPECT_STREQ(store_error_kind_name(StoreErrorKind::DimensionMismatch), "DimensionMismatch");
}

TEST(StoreErrorStatus, SegmentAndManifestFailuresFromTheSystemAreIoNotCorruption) {
  auto segment_io = [](int errnum) {
    return SegmentError::io("/s/.segment-x.qseg.tmp", std::make_shared<IoError>(IoError::from_errno(errnum)));
  };
  for (const int errnum : {ENOSPC, EMFILE, EIO, EDQUOT}) {
    for (const StoreError& e : {StoreError::segment(segment_io(errnum)),
                                StoreError::manifest(ManifestError::io("/s/.manifest.qe.tmp",
                                                                       IoError::from_errno(errnum))),
                                StoreError::manifest(ManifestError::segment(segment_io(errnum)))}) {
      EXPECT_EQ(map_store_error_to_status(e).status(), QE_ERR_IO) << e.message();
      EXPECT_EQ(classify_store_error(e), StoreErrorKind::Io);
      EXPECT_NE(e.message().find(IoError::from_errno(errnum).message()), std::string::npos);
    }
  }
  // A missing file or bytes that do not decode are damage.
  for (const StoreError& e :
       {StoreError::segment(segment_io(ENOENT)),
        StoreError::manifest(ManifestError::io("/s/manifest.qe", IoError::from_errno(ENOENT))),
        StoreError::segment(SegmentError::io("/s/x", std::make_shared<IoError>(IoError::with_text(
                                                          IoErrorKind::InvalidData, "bad bytes")))),
        StoreError::segment(SegmentError::geometry("short region")),
        StoreError::manifest(ManifestError::decode("x"))}) {
    EXPECT_EQ(map_store_error_to_status(e).status(), QE_ERR_CORRUPT) << e.message();
    EXPECT_EQ(classify_store_error(e), StoreErrorKind::Corrupt);
  }
}

TEST(StoreErrorStatus, MessagesWithFields) {
  EXPECT_EQ(StoreError::cascade_cycle({"a", "b", "a"}).message(), "cascade cycle: a -> b -> a");
  EXPECT_EQ(map_store_error_to_status(StoreError::cascade_cycle({"x"})).status(), QE_ERR_CASCADE_CYCLE);
  const unsigned __int128 id = (static_cast<unsigned __int128>(1) << 64) + 5;
  EXPECT_EQ(StoreError::duplicate_live_document(id).message(),
            "document 18446744073709551621 has multiple live rows");
  EXPECT_EQ(StoreError::wal_revision_order(7, 3, 10, 9).message(),
            "WAL sequence 7 document 3 revision 9 does not follow 10");
  EXPECT_EQ(StoreError::dimension_mismatch(128, 64).message(), "active vector dimension 64 does not match 128");
  SegmentId seg;
  seg.bytes[0] = 0xab;
  seg.bytes[15] = 0x01;
  EXPECT_EQ(StoreError::graph_unavailable(seg).message(),
            "sealed segment ab000000000000000000000000000001 has no graph region");
  EXPECT_EQ(StoreError::snapshot_target("/t", StoreError::SnapshotTargetReason::NotEmpty).message(),
            "snapshot target /t is not empty");
  EXPECT_EQ(StoreError::scan_stale(3, 4).message(), "scan cursor generation 3 differs from current generation 4");
  EXPECT_EQ(StoreError::group_limit_exceeded(65536).message(),
            "grouped count found more than 65536 distinct values; raise the group limit");
  EXPECT_EQ(StoreError::io("/s/x", IoError::from_errno(ENOENT)).message(),
            "store I/O /s/x: " + IoError::from_errno(ENOENT).message());
}

TEST(StoreErrorStatus, SchemaMismatchForms) {
  auto schema_of = [](std::vector<ColumnDefinition> cols) {
    auto s = validate_column_definitions(std::move(cols));
    EXPECT_TRUE(s.ok());
    return s.value();
  };
  const Schema persisted = schema_of({{"a", 1, ColumnType::U64, true}});
  const Schema adds = schema_of({{"a", 1, ColumnType::U64, true}, {"b", 2, ColumnType::Bool, true}});
  const Schema removes = schema_of({});

  const StoreError added = StoreError::schema_mismatch(adds, persisted);
  EXPECT_EQ(added.message(), "declared store schema adds attributes that a read-only open cannot persist: 'b' (id 2)");
  EXPECT_EQ(map_store_error_to_status(added).status(), QE_ERR_SCHEMA_MISMATCH);
  EXPECT_EQ(StoreError::schema_mismatch(removes, persisted)
                .message()
                .rfind("declared store schema does not match the persisted schema: ", 0),
            0u);
  EXPECT_EQ(StoreError::schema_mismatch(persisted, persisted).message(),
            "declared store schema ['ts' (id 0, I64, not nullable), 'a' (id 1, U64, nullable)] does not match "
            "persisted schema ['ts' (id 0, I64, not nullable), 'a' (id 1, U64, nullable)]");
}

}  // namespace
}  // namespace qe
