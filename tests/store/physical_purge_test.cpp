// The physical purge on real stores: what it leaves in the files, the log it
// writes, its resumption at open after a failure at each step, and the log
// coverage rule.
#include "store/physical_purge.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "segment/query_caches.h"
#include "store/active_segment_append.h"
#include "store/deletes.h"
#include "store/purge_intent.h"
#include "store/purge_wal_rewrite.h"
#include "support/forwarding_file_system.h"
#include "tier/merge_sealed.h"
#include "tier/tier_test_support.h"
#include "wal/wal_read.h"
#include "wal/wal_recovery.h"

namespace qe {
namespace {

using tier_testing::make_doc;
namespace stdfs = std::filesystem;

// Small numbers stand for ids in these tests; the number becomes the second half and the first
// half is zero.
DocId id_of(uint64_t n) { return doc_id_from_halves(0, n); }

// Fails the (skip + 1)-th rename onto, or removal of, a path ending in
// `suffix`; every other call goes through.
class PathFaultFileSystem final : public ForwardingFileSystem {
 public:
  enum class Op { Rename, Remove };
  // The skip count is the number of matching calls let through after arming, so 0 fails the first
  // match and 1 fails the second.
  PathFaultFileSystem(Op op, std::string suffix, int skip) : op_(op), suffix_(std::move(suffix)), skip_(skip) {}

  Result<void, IoError> rename(std::string_view from, std::string_view to) override {
    // Matches the target, so a file written under a temporary name is recognised by the name it is
    // about to take. The error returns before the real rename, which leaves both paths as they
    // were.
    if (op_ == Op::Rename && hit(to)) return Err(IoError::from_errno(EIO));
    return in.rename(from, to);
  }
  Result<void, IoError> remove_file(std::string_view path) override {
    // The file stays on disk, as it would after a removal that really failed.
    if (op_ == Op::Remove && hit(path)) return Err(IoError::from_errno(EIO));
    return in.remove_file(path);
  }
  // Armed only once the store under test is built.
  void arm() { armed_ = true; }
  // Lets a test prove that its failure came from the planned step and not from something earlier.
  bool fired() const { return fired_; }

 private:
  // Decides whether this call fails. Calls made before arming neither fail nor use up the skip
  // count. With skip 1, the first match lowers it to 0 and passes, and the second sets fired_ and
  // fails; from then on everything passes, so there is a single fault per object.
  bool hit(std::string_view path) {
    if (!armed_ || fired_ || !path.ends_with(suffix_)) return false;
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    fired_ = true;
    return true;
  }
  Op op_;
  std::string suffix_;
  int skip_;
  bool armed_ = false;
  bool fired_ = false;
};

// Adds to the store fixture an open store and short helpers that take document numbers, plus two
// views of a document: whether a row exists at all, and whether it is live.
class PhysicalPurgeTest : public tier_testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = open();
    ASSERT_NE(store_, nullptr);
  }
  // An ordinary delete, not a purge: the row may stay stored, which is why live() and
  // stored_anywhere() can disagree about the number afterwards.
  void remove(uint64_t n) {
    const std::vector<DocId> ids{id_of(n)};
    auto deleted = delete_documents(*store_, ids, {});
    ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  }
  // Runs both halves of a purge: admission under the locks, then the wait that carries it through.
  // A refused admission returns its error and the second half is not started.
  Result<PurgeOutcome, PurgeError> purge(std::vector<uint64_t> numbers) {
    std::vector<DocId> ids;
    for (uint64_t n : numbers) ids.push_back(id_of(n));
    auto admitted = admit_purge_under_locks(*store_, ids, UINT64_MAX, *store_->file_system);
    if (!admitted.ok()) return Err(std::move(admitted).error());
    return await_physical_purge(*store_, admitted.value());
  }
  // Some row of the store carries the id (alive, dead or deleted).
  bool stored_anywhere(uint64_t n) {
    auto slot = store_->active_slot();
    if (find_active_row(*slot.value().segment, id_of(n))) return true;
    for (auto& segment : segments()) {
      // This lookup also returns rows that are no longer live, unlike the one in live(), so a
      // leftover dead row still counts as stored.
      auto rows = lookup_rows_by_document_ids(*segment, id_of(n));
      EXPECT_TRUE(rows.ok());
      if (!rows.value().empty()) return true;
    }
    return false;
  }
  // The active segment is asked first and its answer is final: if it holds a row for the id, a
  // deleted one gives false without a look at the sealed segments. Those are searched only when
  // the active segment has no row.
  bool live(uint64_t n) {
    auto slot = store_->active_slot();
    if (auto row = find_active_row(*slot.value().segment, id_of(n)))
      return !is_active_row_deleted(*slot.value().segment, *row);
    for (auto& segment : segments()) {
      auto rows = find_live_rows_by_document_ids(*segment, id_of(n));
      EXPECT_TRUE(rows.ok());
      if (!rows.value().empty()) return true;
    }
    return false;
  }
  // Reads the log file from disk through the operating system's file system, so the result shows
  // what is in the file and not what the open store holds in memory.
  LoadedWal log() {
    auto loaded = read_and_scan_wal_file(os_file_system(), path_ + "/wal.qe");
    EXPECT_TRUE(loaded.ok());
    return std::move(loaded).value();
  }
  // The tests read it as the last durable sequence number: records appended next start one above
  // it.
  uint64_t durable() const { return store_->wal_writer->durable_mirror.load(); }
};

// With nothing sealed, the purge has no segment file to rewrite and works through the log alone.
// Document 3 is deleted but not purged, so its row and its delete both have to survive the new
// log.
TEST_F(PhysicalPurgeTest, AnActiveOnlyPurgeRelogsTheRowsAndRaisesTheGenerationByOne) {
  write({make_doc(1, vector_of(1), 1, "one"), make_doc(2, vector_of(2), 2, "two"),
         make_doc(3, vector_of(3), 3, "three")});
  remove(3);
  const uint64_t generation = store_->active_slot().value().generation;
  // Both values are taken after the writes and the delete, so the expectations below measure the
  // purge alone.
  const uint64_t before = durable();

  auto outcome = purge({2});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_TRUE(outcome.value().purged);
  EXPECT_EQ(outcome.value().rewritten_segments, 0u);
  EXPECT_EQ(outcome.value().generation, generation + 1);
  EXPECT_FALSE(exists("purge.qe"));

  // Rows 1 and 3 (deleted), one record each, then the delete of 3.
  const LoadedWal wal = log();
  // Exactly three records means the earlier ones are gone from the file. The new ones do not
  // restart the numbering: they take before + 1 to before + 3.
  ASSERT_EQ(wal.records.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(wal.records[i].sequence, before + 1 + i);
  EXPECT_EQ(wal.records[0].kind, kWalKindDocument);
  EXPECT_EQ(wal.records[1].kind, kWalKindDocument);
  EXPECT_EQ(wal.records[2].kind, kWalKindDelete);
  auto mutations = collect_wal_mutations_after(wal.records, 0, {});
  ASSERT_TRUE(mutations.ok());
  EXPECT_EQ(std::get<WalUpsert>(mutations.value()[0].mutation).document.id, id_of(1));
  // The delete has to follow the row it applies to; replayed without it, document 3 would come
  // back live.
  EXPECT_EQ(std::get<WalDelete>(mutations.value()[2].mutation).ids, std::vector<DocId>{id_of(3)});

  // Reopening rebuilds the rows from the rewritten log, so the checks below test the file and not
  // the memory of the purging store.
  reopen();
  ASSERT_NE(store_, nullptr);
  EXPECT_TRUE(live(1));
  EXPECT_FALSE(stored_anywhere(2));
  EXPECT_FALSE(live(3));
  write({make_doc(4, vector_of(4), 4)});  // the reopened log takes writes
}

// Ids 1 to 4 and 10 to 11 are sealed and 20 is active. Purging 2, 3 and 20 touches the first
// segment and the active rows but no row of the second segment, which must keep its file.
TEST_F(PhysicalPurgeTest, SealedSegmentsLoseTheirPurgedRowsUnderNewFiles) {
  seal_documents(1, 4);
  seal_documents(10, 2);
  write({make_doc(20, vector_of(20), 20)});
  // Both names are read before the purge, because afterwards the manifest names the replacement
  // file for the first segment.
  const std::string old_file = format_segment_file_name(manifest().segments[0].id);
  const std::string untouched = format_segment_file_name(manifest().segments[1].id);

  auto outcome = purge({2, 3, 20});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  // One and not two: id 20 lives in the active segment, which is not counted here.
  EXPECT_EQ(outcome.value().rewritten_segments, 1u);
  EXPECT_FALSE(exists(old_file));
  EXPECT_TRUE(exists(untouched));
  // Four rows less ids 2 and 3. The rewritten segment keeps its place at index 0.
  EXPECT_EQ(manifest().segments[0].row_count, 2u);
  EXPECT_EQ(manifest().generation, outcome.value().generation);

  reopen();
  ASSERT_NE(store_, nullptr);
  for (uint64_t n : {1, 4, 10, 11}) EXPECT_TRUE(live(n)) << n;
  for (uint64_t n : {2, 3, 20}) EXPECT_FALSE(stored_anywhere(n)) << n;
}

// Each case fails one step of the purge; the next writable open finishes it.
TEST_F(PhysicalPurgeTest, AFailureAtAnyStepIsFinishedByTheNextOpen) {
  // The nth field is passed on as the skip count, so it is zero-based.
  struct Case {
    const char* step;
    PathFaultFileSystem::Op op;
    const char* suffix;
    int nth;
  };
  // The cases follow the order of the steps. The manifest is renamed into place twice during a
  // purge, so the same suffix appears with 0 for the segment commit and with 1 for the commit
  // after the log rewrite.
  const std::vector<Case> cases = {
      {"segment rewrite", PathFaultFileSystem::Op::Rename, ".qseg", 0},
      {"segment commit", PathFaultFileSystem::Op::Rename, "/manifest.qe", 0},
      {"old segment removal", PathFaultFileSystem::Op::Remove, ".qseg", 0},
      {"log rewrite", PathFaultFileSystem::Op::Rename, "/wal.qe", 0},
      {"manifest after the log", PathFaultFileSystem::Op::Rename, "/manifest.qe", 1},
      {"intent removal", PathFaultFileSystem::Op::Remove, "/purge.qe", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // The store is released before its directory is deleted, and each case then starts from an
    // empty one, so a failed case leaves nothing for the next.
    store_.reset();
    stdfs::remove_all(path_);
    auto faulty = std::make_shared<PathFaultFileSystem>(c.op, c.suffix, c.nth);
    store_ = open(faulty);
    ASSERT_NE(store_, nullptr);
    // The purged ids are 2, which is sealed, and 6, which is active, so both the segment steps and
    // the log step have work to do. Document 7 is deleted but not purged and must not come back to
    // life.
    seal_documents(1, 4);
    write({make_doc(5, vector_of(5), 5), make_doc(6, vector_of(6), 6), make_doc(7, vector_of(7), 7)});
    remove(7);
    // Sealing also puts a segment file and a manifest in place; armed any earlier, the fault could
    // hit the setup instead of the purge.
    faulty->arm();
    auto failed = purge({2, 6});
    EXPECT_FALSE(failed.ok());
    // Guards against a case that passes for the wrong reason, such as a purge that failed before
    // it reached the named step.
    EXPECT_TRUE(faulty->fired());
    (void)store_->close_store();
    store_.reset();

    // The failing file system is not passed this time, so nothing stands in the way of the
    // recovery.
    store_ = open();
    ASSERT_NE(store_, nullptr);
    EXPECT_FALSE(exists("purge.qe"));
    for (uint64_t n : {1, 3, 4, 5}) EXPECT_TRUE(live(n)) << n;
    EXPECT_FALSE(live(7));
    for (uint64_t n : {2, 6}) EXPECT_FALSE(stored_anywhere(n)) << n;
    // stored_anywhere() looks at rows, so the log is decoded separately to show that no record
    // still carries the content of a purged document.
    for (const RetainedWalRecord& record : log().records) {
      auto frame = decode_retained_wal_record(record);
      ASSERT_TRUE(frame.ok());
      auto mutation = decode_wal_mutation_payload(record.kind, frame.value().payload);
      ASSERT_TRUE(mutation.ok());
      if (auto* upsert = std::get_if<WalUpsert>(&mutation.value())) {
        EXPECT_NE(upsert->document.id, id_of(2));
        EXPECT_NE(upsert->document.id, id_of(6));
      }
    }
  }
}

// Logs that are ordinary but name ids the kept rows do not hold: the purge
// covers them, finishes, and the store opens again.
TEST_F(PhysicalPurgeTest, OrdinaryDeletesOfIdsTheKeptRowsLackDoNotStopThePurge) {
  // The build step leaves the store in the state under test; live_after lists the ids that must
  // still be live once document 2 is purged and the store reopened.
  struct Case {
    const char* name;
    std::function<void()> build;
    std::vector<uint64_t> live_after;
  };
  // The build lambdas return void because the ASSERT macros used in them expand to a plain return.
  // Such a return leaves the lambda, not the test.
  const std::vector<Case> cases = {
      {"delete of an id stored nowhere",
       [this] {
         write({make_doc(1, vector_of(1), 1), make_doc(2, vector_of(2), 2)});
         // Nothing holds 99, so no kept row can account for this delete.
         remove(99);
       },
       {1}},
      {"delete then re-upsert in the active segment",
       [this] {
         write({make_doc(1, vector_of(1), 1), make_doc(2, vector_of(2), 2)});
         remove(1);
         // The log now has a write, a delete and a second write for id 1; the last one wins, so
         // the id must be live after the purge.
         write({make_doc(1, vector_of(1), 1, std::nullopt, 2)});
       },
       {1}},
      {"dead sealed row merged away",
       [this] {
         seal_documents(1, 2);
         seal_documents(3, 1);
         write({make_doc(4, vector_of(4), 4)});
         remove(1);  // its sealed row dies; the delete stays in the log
         // The merge joins the two sealed segments into one and leaves out the dead row of id 1.
         // The delete in the log then names an id that neither the segment nor the active rows
         // hold, which the two assertions below confirm.
         auto merged = merge_sealed_segments(*store_, create_cancel_state());
         ASSERT_TRUE(merged.ok()) << merged.error().message();
         ASSERT_EQ(manifest().segments.size(), 1u);
         ASSERT_FALSE(stored_anywhere(1));
       },
       {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    stdfs::remove_all(path_);
    store_ = open();
    ASSERT_NE(store_, nullptr);
    c.build();
    auto outcome = purge({2});
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_FALSE(exists("purge.qe"));
    reopen();
    ASSERT_NE(store_, nullptr);
    for (uint64_t n : c.live_after) EXPECT_TRUE(live(n)) << n;
    EXPECT_FALSE(stored_anywhere(2));
  }
}

// Calls the coverage check directly with hand-made mutations, none of which were applied to the
// store. The result is the sequence number of a mutation that dropping the log would lose, or
// nullopt when all are covered.
TEST_F(PhysicalPurgeTest, ADeleteWhoseSealedEffectIsUnpublishedOrAnAttributeUpdateIsNotCovered) {
  seal_documents(1, 2);
  auto snapshot = store_->published_snapshot().value();
  auto active = new_empty_active_segment();
  // Document 1 is still live in the published snapshot, so the sealed data does not show this
  // delete and sequence 7 is reported.
  const std::vector<SequencedWalMutation> live_delete = {{7, kWalKindDelete, WalDelete{{id_of(1)}}}};
  auto dropped = find_dropped_wal_mutation(live_delete, {}, *active, *snapshot);
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped.value(), std::optional<uint64_t>(7));
  const std::vector<DocId> purged{id_of(1)};
  // The same delete is covered once its id is on the purge list, as the row it refers to is going
  // away anyway.
  EXPECT_EQ(find_dropped_wal_mutation(live_delete, purged, *active, *snapshot).value(), std::nullopt);
  const std::vector<SequencedWalMutation> update = {{8, kWalKindAttributeUpdate, WalAttributeUpdate{id_of(2), 1, 1, {}}}};
  EXPECT_EQ(find_dropped_wal_mutation(update, {}, *active, *snapshot).value(), std::optional<uint64_t>(8));
  // Document 3 is in neither the empty active segment nor the snapshot, so the log record is its
  // sole copy here.
  const std::vector<SequencedWalMutation> newer = {{9, kWalKindDocument, WalUpsert{make_doc(3, vector_of(3), 3).record}}};
  EXPECT_EQ(find_dropped_wal_mutation(newer, {}, *active, *snapshot).value(), std::optional<uint64_t>(9));
}

// The test admits the purge but never awaits it, then reopens. One id is sealed and one is active,
// so the open has to finish both the segment part and the log part.
TEST_F(PhysicalPurgeTest, AWritableOpenFinishesAPendingPurge) {
  seal_documents(1, 3);
  write({make_doc(5, vector_of(5), 5)});
  const std::vector<DocId> ids{id_of(2), id_of(5)};
  ASSERT_TRUE(admit_purge_under_locks(*store_, ids, UINT64_MAX, *store_->file_system).ok());
  reopen();
  ASSERT_NE(store_, nullptr);
  EXPECT_FALSE(exists("purge.qe"));
  EXPECT_FALSE(stored_anywhere(2));
  EXPECT_FALSE(stored_anywhere(5));
  EXPECT_TRUE(live(1));
  EXPECT_TRUE(live(3));
}

}  // namespace
}  // namespace qe
