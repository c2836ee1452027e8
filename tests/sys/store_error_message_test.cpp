// Every StoreError variant's message and cause, one row per variant in
// declaration order, so a change to the type cannot move a byte of the texts
// the C boundary prints.
#include "sys/store_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qe {
namespace {

using V = StoreError::Variant;

// One row of the table: an error built through its factory, and what its accessors must return.
// The expected values are written out by hand instead of being derived from the error, so a
// changed template shows up as a mismatch.
struct MessageCase {
  StoreError error;
  // Stated separately from the error so that a factory which sets the wrong variant is caught.
  V variant;
  std::string message;
  // A null pointer and an empty string differ here: null demands that the error has no cause at
  // all.
  const char* cause;  // the cause's message, or null for none
};

// Builds the rows in the order of the enum, because the test below compares each row's index with
// its variant's value. A new variant needs its row at the matching position, not at the end of the
// list.
std::vector<MessageCase> message_cases() {
  // Makes a fresh error on each call, so every row that wraps a cause has its own. The short text
  // makes it easy to see whether a template adds a prefix or passes the cause through.
  const auto src = [] { return make_text_error("inner"); };
  SegmentId seg;
  // Sets the first and last byte and leaves the others zero. The expected 0f...a0 shows that bytes
  // print in storage order as two lowercase hex digits each: 0x0f must keep its leading zero and
  // 0xa0 its trailing one.
  seg.bytes[0] = 0x0f;
  seg.bytes[15] = 0xa0;
  // Variants without data go through unit(); the others have a factory that takes their values.
  // Wrapping variants come in two styles: kernel, manifest, segment and some of the wal ones show
  // the cause's text alone, while io, lock and tokenizer put their own words before it. Argument
  // order is not always print order: dimension_mismatch(128, 64) prints 64 first, and
  // wal_revision_order(7, 3, 10, 9) prints revision 9 before 10. Durability and statistics report
  // a cause although no error object is passed in, and EpochMismatch renders as an empty string.
  return {
      {StoreError::cascade_cycle({"a", "b", "a"}), V::CascadeCycle, "cascade cycle: a -> b -> a", nullptr},
      {StoreError::io("/s/x", src()), V::Io, "store I/O /s/x: inner", "inner"},
      {StoreError::not_directory("/s"), V::NotDirectory, "store path is not a directory: /s", nullptr},
      {StoreError::store_busy("/s"), V::StoreBusy, "store already has a writer: /s", nullptr},
      {StoreError::lock("/s/LOCK", src(), true), V::Lock, "store lock /s/LOCK: inner", "inner"},
      {StoreError::durability(), V::Durability, "attached durability mode is not yet supported",
       "attached durability mode is not yet supported"},
      {StoreError::kernel(src()), V::Kernel, "inner", "inner"},
      {StoreError::manifest(src()), V::Manifest, "inner", "inner"},
      {StoreError::tokenizer(src()), V::Tokenizer, "store tokenizer: inner", "inner"},
      {StoreError::unit(V::EpochMismatch), V::EpochMismatch, "", nullptr},
      {StoreError::unit(V::EpochUndeclared), V::EpochUndeclared,
       "store epoch is persisted but the caller declared none", nullptr},
      {StoreError::unit(V::EpochUnstamped), V::EpochUnstamped,
       "store manifest predates epoch identity and cannot adopt a declaration", nullptr},
      {StoreError::schema_mismatch("schemas differ"), V::SchemaMismatch, "schemas differ", nullptr},
      {StoreError::scan_stale(3, 4), V::ScanStale, "scan cursor generation 3 differs from current generation 4",
       nullptr},
      {StoreError::invalid_scan("bad cursor"), V::InvalidScan, "invalid document scan: bad cursor", nullptr},
      {StoreError::group_limit_exceeded(7), V::GroupLimitExceeded,
       "grouped count found more than 7 distinct values; raise the group limit", nullptr},
      {StoreError::segment(src()), V::Segment, "inner", "inner"},
      {StoreError::duplicate_live_document(12), V::DuplicateLiveDocument, "document 12 has multiple live rows",
       nullptr},
      {StoreError::graph_unavailable(seg), V::GraphUnavailable,
       "sealed segment 0f0000000000000000000000000000a0 has no graph region", nullptr},
      {StoreError::wal(src()), V::Wal, "inner", "inner"},
      {StoreError::wal_recovery(src()), V::WalRecovery, "inner", "inner"},
      {StoreError::wal_record(5, src()), V::WalRecord, "WAL sequence 5 retained record: inner", "inner"},
      {StoreError::wal_mutation(5, 2, src()), V::WalMutation, "WAL sequence 5 operation 2 payload: inner",
       "inner"},
      {StoreError::wal_revision_order(7, 3, 10, 9), V::WalRevisionOrder,
       "WAL sequence 7 document 3 revision 9 does not follow 10", nullptr},
      {StoreError::unsupported_wal_mutation(5, 9), V::UnsupportedWalMutation,
       "WAL sequence 5 operation 9 has no active-segment recovery path", nullptr},
      {StoreError::wal_vector(5, src()), V::WalVector, "WAL sequence 5 vector: inner", "inner"},
      {StoreError::wal_write(src()), V::WalWrite, "inner", "inner"},
      {StoreError::wal_retire(src()), V::WalRetire, "inner", "inner"},
      {StoreError::statistics("wal", "counted wrong"), V::Statistics, "store statistics wal: counted wrong",
       "counted wrong"},
      {StoreError::budget_exceeded("graph", 10, 8), V::BudgetExceeded,
       "store graph allocation needs 10 bytes, budget is 8 bytes", nullptr},
      {StoreError::allocation_failed("graph", 10), V::AllocationFailed, "store graph allocator rejected 10 bytes",
       nullptr},
      {StoreError::dimension_mismatch(128, 64), V::DimensionMismatch, "active vector dimension 64 does not match 128",
       nullptr},
      {StoreError::active_row_overflow(), V::ActiveRowOverflow, "active segment row or byte geometry overflow",
       nullptr},
      {StoreError::unit(V::EmptyActiveSegment), V::EmptyActiveSegment, "active segment is empty", nullptr},
      {StoreError::unit(V::SealCancelled), V::SealCancelled, "seal was cancelled before commit", nullptr},
      {StoreError::unit(V::ReadOnly), V::ReadOnly, "store handle is read-only", nullptr},
      {StoreError::unit(V::SealedTombstoneRecoveryRequired), V::SealedTombstoneRecoveryRequired,
       "store requires writable sealed-tombstone recovery before reads are safe", nullptr},
      {StoreError::unit(V::ForeignPreparedSegment), V::ForeignPreparedSegment,
       "prepared segment belongs to another store", nullptr},
      {StoreError::unit(V::GenerationOverflow), V::GenerationOverflow, "store snapshot generation overflow",
       nullptr},
      {StoreError::concurrent_active_mutation(4, 6), V::ConcurrentActiveMutation,
       "active generation changed from 4 to 6 while preparing a commit", nullptr},
      {StoreError::unit(V::PartitionBytesOverflow), V::PartitionBytesOverflow,
       "partition reclaimed-byte count overflow", nullptr},
      {StoreError::purge_recovery("torn intent"), V::PurgeRecovery, "physical purge recovery failed: torn intent",
       nullptr},
      {StoreError::closing(), V::Closing, "store is closing", nullptr},
      {StoreError::closed(), V::Closed, "store is closed", nullptr},
      {StoreError::unit(V::ReadCancelled), V::ReadCancelled, "store close cancelled the admitted read", nullptr},
      {StoreError::background_start(src()), V::BackgroundStart, "store lifecycle thread could not start: inner",
       "inner"},
      {StoreError::unit(V::BackgroundHandshake), V::BackgroundHandshake,
       "store lifecycle thread startup handshake failed", nullptr},
      {StoreError::unit(V::BackgroundThreadPanicked), V::BackgroundThreadPanicked, "store lifecycle thread panicked",
       nullptr},
      {StoreError::query_pool_start(src()), V::QueryPoolStart, "store query worker could not start: inner",
       "inner"},
      {StoreError::unit(V::QueryPoolHandshake), V::QueryPoolHandshake, "store query worker startup handshake failed",
       nullptr},
      {StoreError::unit(V::QueryPoolThreadPanicked), V::QueryPoolThreadPanicked, "store query worker panicked",
       nullptr},
      {StoreError::query_pool_capacity("full"), V::QueryPoolCapacity, "store query worker capacity failed: full",
       nullptr},
      {StoreError::synchronization("writer lock"), V::Synchronization,
       "store lifecycle synchronization poisoned: writer lock", nullptr},
      {StoreError::native_graph_directory("/g"), V::NativeGraphDirectory,
       "native graph directory cannot be opened as a legacy store: /g", nullptr},
      {StoreError::snapshot_target("/t", StoreError::SnapshotTargetReason::InsideStore), V::SnapshotTarget,
       "snapshot target /t is inside the store", nullptr},
      {StoreError::snapshot_pin("torn"), V::SnapshotPin, "snapshot pin is inconsistent: torn", nullptr},
      {StoreError::unit(V::SnapshotPurgePending), V::SnapshotPurgePending,
       "a physical purge is pending; await it before taking a snapshot", nullptr},
      {StoreError::unit(V::SnapshotViewsOpen), V::SnapshotViewsOpen, "close open snapshots before physical removal",
       nullptr},
      {StoreError::concurrent_store_change("/s"), V::ConcurrentStoreChange,
       "store /s kept changing while it was opened for reading; open it again", nullptr},
  };
}

// Walks the table once and checks variant, message and cause of each row. Mismatches in the
// variant or the texts don't stop the loop, so one run can report several changed templates.
TEST(StoreErrorMessage, EveryVariantRendersItsTemplate) {
  const std::vector<MessageCase> cases = message_cases();
  // Equal length together with the index check in the loop means that each variant has exactly one
  // row. The assertion is fatal because with a missing or extra row the later positions would
  // shift and fail as well.
  ASSERT_EQ(cases.size(), static_cast<size_t>(StoreError::kVariantCount));
  for (size_t i = 0; i < cases.size(); ++i) {
    const MessageCase& c = cases[i];
    // Adds the variant's name to failures inside this iteration; without it, a mismatch would not
    // say which row it came from, since the assertions share the same source lines. The trace ends
    // with the iteration.
    SCOPED_TRACE(store_error_variant_name(c.variant));
    EXPECT_EQ(static_cast<size_t>(c.variant), i);  // the table follows declaration order
    // Compares the error with the row's label, while the check before it compares the label with
    // the position. Both are needed to tie the factory to the enum value.
    EXPECT_EQ(c.error.variant(), c.variant);
    EXPECT_EQ(c.error.message(), c.message);
    // The pointer is borrowed from the error in the table, which outlives its use here.
    const Error* cause = c.error.cause();
    if (c.cause == nullptr) {
      EXPECT_EQ(cause, nullptr);
    } else {
      // Fatal, unlike the checks around it, because the next line dereferences the pointer. If it
      // fails, the remaining rows are not checked.
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(cause->message(), c.cause);
    }
  }
}

// The table above has one row per variant and so covers a single reason, InsideStore. The other
// reasons share the variant SnapshotTarget and differ only in the end of the message, so they are
// checked here.
TEST(StoreErrorMessage, SnapshotTargetReasons) {
  using R = StoreError::SnapshotTargetReason;
  // The last entry casts 9, which is none of the reasons named here, to the enum. Such a value
  // must still give a readable message, "is invalid", instead of an empty or broken one.
  const std::pair<R, const char*> reasons[] = {
      {R::NoFinalName, "snapshot target /t has no final name"},
      {R::ParentMissing, "snapshot target /t parent directory does not exist"},
      {R::InsideStore, "snapshot target /t is inside the store"},
      {R::NotADirectory, "snapshot target /t exists and is not a directory"},
      {R::NotEmpty, "snapshot target /t is not empty"},
      {static_cast<R>(9), "snapshot target /t is invalid"},
  };
  // The path stays the same for all entries, so a difference between the messages can come from
  // the reason alone.
  for (const auto& [reason, text] : reasons) EXPECT_EQ(StoreError::snapshot_target("/t", reason).message(), text);
}

}  // namespace
}  // namespace qe
