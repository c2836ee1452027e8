// The live namespace batch over open stores: a committed batch end to end
// (files and documents, before and after reopening), the empty batch that
// writes nothing, the refusals before anything is staged, a staging failure
// in the second participant, and the rollback of a failed prepare.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "batch_fixture.h"
#include "manifest/manifest_codec.h"
#include "namespace/batch_purge.h"
#include "namespace/namespace_open_support.h"
#include "namespace/namespace_record.h"
#include "namespace/participant_acceptance.h"
#include "namespace/prepared_rollback.h"
#include "namespace/root_cleanup.h"
#include "namespace/route_table.h"
#include "namespace/staged_decision.h"
#include "namespace/transaction_identity.h"
#include "store/seal.h"
#include "store/store_locks.h"
#include "support/forwarding_file_system.h"
#include "support/recording_file_system.h"
#include "wal/wal_writer.h"

namespace qe::namespace_test {
namespace {

namespace fs = std::filesystem;

class NamespaceBatchTest : public BatchFixture {};

// Returns the first name, in sorted order, that starts with the staged manifest prefix, or an
// empty string when the directory has none. What follows the prefix is the transaction's id.
std::string staged_manifest_in(const std::string& directory) {
  for (const std::string& name : listing(directory))
    if (name.rfind(".qe-manifest-", 0) == 0) return name;
  return "";
}

TEST_F(NamespaceBatchTest, CommitsEveryParticipantAndSettlesTheRoot) {
  open_all();
  std::vector<BatchParticipant> batch;
  // The participants are passed as b, a, c, out of name order, so the check of the returned
  // generations can tell request order from sorted order. c brings no documents and is there to
  // show what a bare participant receives.
  batch.push_back(participant("b", stores_["b"], {batch_doc(2, 1)}));
  batch.push_back(participant("a", stores_["a"], {batch_doc(1, 1), batch_doc(3, 1)}));
  batch.push_back(participant("c", stores_["c"]));
  auto ran = run_namespace_batch(root_, std::move(batch));
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  // Request order; the stores' new generations.
  EXPECT_EQ(ran.value(), (std::vector<uint64_t>{store("b").active_generation, store("a").active_generation,
                                                store("c").active_generation}));
  EXPECT_EQ(revision_of(store("a"), 1), 1u);
  EXPECT_EQ(revision_of(store("a"), 3), 1u);
  EXPECT_EQ(revision_of(store("b"), 2), 1u);

  // The root holds a route table again; a and b accepted, c only got its root marker.
  auto root_file = read_root_namespace_file(os_file_system(), root_);
  ASSERT_TRUE(root_file.ok());
  EXPECT_TRUE(std::holds_alternative<RouteTable>(root_file.value()));
  for (const char* name : {"a", "b"}) {
    // The id is cut out of the staged file's name and must also end the name of the acceptance
    // marker. Equal bytes in manifest.qe and the staged file show that the staged manifest is the
    // one now in force.
    const std::string staged = staged_manifest_in(path(name));
    ASSERT_FALSE(staged.empty()) << name;
    const std::string id = staged.substr(std::string(".qe-manifest-").size());
    EXPECT_TRUE(fs::exists(path(name) + "/.qe-accepted-" + id)) << name;
    EXPECT_EQ(read_bytes(path(name) + "/manifest.qe"), read_bytes(path(name) + "/" + staged)) << name;
  }
  EXPECT_EQ(staged_manifest_in(path("c")), "");
  // The marker is a framed record whose content is the canonical path of the root, so links in the
  // scratch path must be resolved before comparing.
  auto marker = decode_namespace_record("m", read_bytes(path("c") + "/.qe-namespace-root"));
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ(marker.value(), text_bytes(fs::canonical(root_).string()));

  // The writers go on after the batch, and a reopen replays the batch.
  WriteRequest more;
  // Goes through the normal write path, which shows that the batch left the log writer of a
  // usable.
  more.documents.push_back(batch_doc(4, 1));
  ASSERT_TRUE(upsert_documents(store("a"), std::move(more)).ok());
  close_all();
  // What a writable open through the C interface runs first: with no store
  // open, the staged manifests of the settled batch are leftovers.
  auto cleaned = run_namespace_root_cleanup(root_);
  ASSERT_TRUE(cleaned.ok()) << cleaned.error().message();
  open_all();
  EXPECT_EQ(revision_of(store("a"), 1), 1u);
  EXPECT_EQ(revision_of(store("a"), 4), 1u);
  EXPECT_EQ(revision_of(store("b"), 2), 1u);
  EXPECT_FALSE(revision_of(store("c"), 2).has_value());
  // The cleanup has removed the staged manifest, while the documents above survived without it.
  EXPECT_EQ(staged_manifest_in(path("a")), "");
}

// Uses two recorders because the batch writes store files through each store's own file system and
// root files through the one passed in. Watching a single one would miss half of the possible
// writes.
TEST_F(NamespaceBatchTest, EmptyBatchWritesNothing) {
  auto recorder = std::make_shared<RecordingFileSystem>();
  open_all(recorder);
  const auto before = listing(root_);
  const uint64_t generation = store("a").active_generation;
  // Opening the stores has already been recorded; those events must go, or the loop below would
  // report them.
  recorder->clear();
  RecordingFileSystem root_recorder;
  auto ran = run_namespace_batch(root_recorder, root_, {participant("a", stores_["a"]), participant("b", stores_["b"])},
                                 {});
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(ran.value(), (std::vector<uint64_t>{generation, store("b").active_generation}));
  for (const FsEvent& event : recorder->events()) ADD_FAILURE() << "store file touched: " << event.path;
  for (const FsEvent& event : root_recorder.events()) ADD_FAILURE() << "root file touched: " << event.path;
  auto after = listing(root_);
  // The two lock files may appear when the root is locked, so they do not count as written by the
  // batch.
  after.erase("writer.lock");
  after.erase(".qe-readers.lock");
  EXPECT_EQ(after, before);
}

// Runs through the refusals for the list as a whole, for single names and for handles that do not
// belong to their name, and checks at the end that none of them left a trace.
TEST_F(NamespaceBatchTest, RefusesBadParticipantsBeforeStaging) {
  open_all();
  fs::create_directory_symlink(path("a"), path("l"));
  ASSERT_TRUE(fs::exists(path("l")));
  // A plain directory without a store. Paired with a's handle it gives a valid name whose handle
  // belongs to another directory.
  fs::create_directories(path("x"));
  // A purge.qe in the directory marks a purge that is still owed, which makes the participant busy
  // rather than invalid.
  write_bytes(path("c") + "/purge.qe", text_bytes("pending"));
  BatchParticipant read_only = participant("b", stores_["b"]);
  read_only.options.access_mode = AccessMode::ReadOnly;
  // The duplicate case repeats a name with two different handles, and the aliased case repeats a
  // handle under two names, so each check is met without the other. In the foreign case the names
  // and handles are both distinct, but b is paired with the store of c.
  const struct Case {
    const char* label;
    std::vector<BatchParticipant> participants;
    StoreError::Variant variant;
    std::string text;  // the invalid-data text of an Io error
  } cases[] = {
      {"one participant", {participant("a", stores_["a"], {batch_doc(1, 1)})}, StoreError::Variant::Io,
       "namespace batch requires 2..128 participants"},
      {"duplicate", {participant("a", stores_["a"]), participant("a", stores_["b"])}, StoreError::Variant::Io,
       "duplicate participant"},
      {"bad name", {participant("a", stores_["a"]), participant("_b", stores_["b"])}, StoreError::Variant::Io,
       "invalid or read-only participant"},
      {"read-only", {participant("a", stores_["a"]), read_only}, StoreError::Variant::Io,
       "invalid or read-only participant"},
      {"link", {participant("a", stores_["a"]), participant("l", stores_["b"])}, StoreError::Variant::Io,
       "namespace links are not transaction participants"},
      {"aliased", {participant("a", stores_["a"]), participant("x", stores_["a"])}, StoreError::Variant::Io,
       "foreign or aliased namespace handle"},
      {"foreign", {participant("a", stores_["a"]), participant("b", stores_["c"])}, StoreError::Variant::Io,
       "foreign or aliased namespace handle"},
      {"pending purge", {participant("a", stores_["a"], {batch_doc(1, 1)}), participant("c", stores_["c"])},
       StoreError::Variant::StoreBusy, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The batch takes its participants by move and the table is const, so each case runs on a
    // copy.
    std::vector<BatchParticipant> participants = c.participants;
    auto ran = run_namespace_batch(root_, std::move(participants));
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().variant(), c.variant) << ran.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(io_text(ran.error()), c.text);
    }
  }
  // Nothing was written by any of them.
  EXPECT_FALSE(revision_of(store("a"), 1).has_value());
  EXPECT_EQ(staged_manifest_in(path("a")), "");
}

TEST_F(NamespaceBatchTest, BusyRootWriterLockIsALockError) {
  open_all();
  // Stays in scope until the end of the test, so the root is locked while the batch tries to get
  // it. The attempt must fail at once with WouldBlock and not wait.
  auto held = try_lock_store_file_exclusive(root_, StoreLockKind::Writer);
  ASSERT_TRUE(held.ok());
  auto ran = run_namespace_batch(root_, {participant("a", stores_["a"], {batch_doc(1, 1)}),
                                         participant("b", stores_["b"])});
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().variant(), StoreError::Variant::Lock);
  // The message names the lock file, not the root.
  EXPECT_EQ(ran.error().message().rfind("store lock " + root_ + "/writer.lock: ", 0), 0u) << ran.error().message();
  // The lock error keeps the system error as its source, which tells a lock held elsewhere from
  // other failures to take it.
  const auto* io = ran.error().source_as<IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->kind(), IoErrorKind::WouldBlock);
}

// An earlier committed decision stops the batch until each of its
// participants has accepted it; once they have, the root gets the decision's
// route table back and the batch goes on.
TEST_F(NamespaceBatchTest, EarlierDecisionMustBeAcceptedEverywhereFirst) {
  write_bytes(root_ + "/.qe-namespaces", encode_route_table({}));
  open_all();
  const std::string canonical = fs::canonical(root_).string();
  // The participant's identity is derived from the canonical root and the store name, so the path
  // is resolved first.
  const TransactionId earlier = 12345;
  const TransactionBinding binding{earlier, participant_identity_of_text(canonical, "a"), 1, 1, 7, 3};
  StagedDecision decision;
  // Names a alone, so a single acceptance marker is enough to settle this decision; b takes part
  // in the new batch but has no share in the old one.
  decision.participants.emplace("a", StagedParticipant{staged_manifest_file_name(earlier), binding});
  write_bytes(root_ + "/.qe-namespaces", encode_staged_decision(decision).value());
  // Builds the participants anew on each call, because the same batch runs twice: first refused,
  // then let through.
  auto batch = [&] {
    return run_namespace_batch(root_,
                               {participant("a", stores_["a"], {batch_doc(1, 1)}), participant("b", stores_["b"])});
  };

  auto busy = batch();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().variant(), StoreError::Variant::StoreBusy);
  EXPECT_EQ(busy.error().message(), "store already has a writer: " + canonical + "/a");
  EXPECT_FALSE(revision_of(store("a"), 1).has_value());

  // The marker holds the same binding as the decision and its file name comes from the same
  // transaction id, which ties the acceptance to this decision.
  const auto accepted = encode_transaction_binding(binding);
  write_bytes(path("a") + "/" + acceptance_marker_file_name(earlier),
              encode_namespace_record(ByteView(accepted.data(), accepted.size())));
  auto ran = batch();
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(revision_of(store("a"), 1), 1u);
  auto root_file = read_root_namespace_file(os_file_system(), root_);
  ASSERT_TRUE(root_file.ok());
  // The batch settled its own decision as well, so the root file holds a route table and neither
  // of the two decisions.
  EXPECT_TRUE(std::holds_alternative<RouteTable>(root_file.value()));
}

TEST_F(NamespaceBatchTest, StaleRevisionInTheSecondParticipantRemovesTheFirstOnesFiles) {
  open_all();
  // a's staging rewrites its sealed segment (a prepared segment file).
  WriteRequest seed_a;
  seed_a.documents.push_back(batch_doc(1, 1));
  ASSERT_TRUE(upsert_documents(store("a"), std::move(seed_a)).ok());
  // Sealing moves document 1 into a segment file, so the batch's revision 2 has to replace a row
  // there and not just one in the active segment.
  ASSERT_TRUE(seal_active_segment(store("a"), nullptr, os_file_system()).ok());
  WriteRequest seed_b;
  seed_b.documents.push_back(batch_doc(5, 5));
  ASSERT_TRUE(upsert_documents(store("b"), std::move(seed_b)).ok());
  // Taken after seeding and sealing, so the files of the sealed segment belong to the expected
  // state and anything beyond it is left over from staging.
  const auto a_files = listing(path("a"));

  // a can be staged, since revision 2 follows 1. b holds document 5 at revision 5, so revision 3
  // is stale and the batch stops after a's files have been written.
  auto ran = run_namespace_batch(root_, {participant("a", stores_["a"], {batch_doc(1, 2)}),
                                         participant("b", stores_["b"], {batch_doc(5, 3)})});
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().variant(), StoreError::Variant::Io);
  const std::string message = ran.error().message();
  // The error names the directory of b, the participant that failed, and not the root or the first
  // participant.
  EXPECT_EQ(message.rfind("store I/O " + fs::canonical(path("b")).string() + ": ", 0), 0u) << message;
  EXPECT_NE(message.find("stale"), std::string::npos) << message;
  EXPECT_EQ(listing(path("a")), a_files);
  EXPECT_EQ(revision_of(store("a"), 1), 1u);
  EXPECT_EQ(revision_of(store("b"), 5), 5u);
}

TEST_F(NamespaceBatchTest, FailedPrepareRollsEveryParticipantBack) {
  open_all();
  // b writes through a file system whose next whole-file write fails: its
  // staged manifest, after a has appended its prepared records.
  auto failing = std::make_shared<RecordingFileSystem>();
  // A store takes one writer at a time, so b must be closed before it can be opened again over the
  // failing file system.
  ASSERT_TRUE(store("b").close_store().ok());
  auto reopened = open_shared(path("b"), failing);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  stores_["b"] = std::move(reopened).value();
  WriteRequest seed;
  seed.documents.push_back(batch_doc(9, 1));
  auto seeded = upsert_documents(store("a"), std::move(seed));
  ASSERT_TRUE(seeded.ok());
  // The length after the seeding write. The rollback has to cut the log back to exactly this
  // point, which keeps the seeded record and drops the prepared ones.
  const uint64_t wal_before = fs::file_size(path("a") + "/wal.qe");
  const auto a_files = listing(path("a"));

  // Set after b has been reopened, so that no write made while opening uses up the fault.
  failing->fail_next(FsOp::WriteFile);
  auto ran = run_namespace_batch(root_, {participant("a", stores_["a"], {batch_doc(1, 1)}),
                                         participant("b", stores_["b"], {batch_doc(2, 1)})});
  ASSERT_FALSE(ran.ok());
  // The log has its old length and the directory its old names, so neither prepared records nor
  // staged files of a remain.
  EXPECT_EQ(fs::file_size(path("a") + "/wal.qe"), wal_before);
  EXPECT_EQ(listing(path("a")), a_files);
  EXPECT_EQ(staged_manifest_in(path("b")), "");
  EXPECT_FALSE(revision_of(store("a"), 1).has_value());

  // The next write gets the sequence it would have had without the batch.
  WriteRequest next;
  next.documents.push_back(batch_doc(10, 1));
  auto written = upsert_documents(store("a"), std::move(next));
  ASSERT_TRUE(written.ok()) << written.error().message();
  // The sequence numbers given to the prepared records are handed out again; a gap here would mean
  // the writer had kept its position from before the rollback.
  EXPECT_EQ(written.value().last_seq, seeded.value().last_seq + 1);
  // And the next batch commits.
  auto again = run_namespace_batch(root_, {participant("a", stores_["a"], {batch_doc(1, 1)}),
                                           participant("b", stores_["b"], {batch_doc(2, 1)})});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(revision_of(store("b"), 2), 1u);
}

// The same failure for a store whose log had no record before the batch. There is no earlier
// record to cut back to, so the rollback must leave the log missing or empty and the numbering
// must start at 1.
TEST_F(NamespaceBatchTest, FailedPrepareOfAStoreThatNeverLoggedStartsItsLogAgain) {
  open_all();
  auto failing = std::make_shared<RecordingFileSystem>();
  ASSERT_TRUE(store("b").close_store().ok());
  auto reopened = open_shared(path("b"), failing);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  stores_["b"] = std::move(reopened).value();

  failing->fail_next(FsOp::WriteFile);
  auto ran = run_namespace_batch(root_, {participant("a", stores_["a"], {batch_doc(1, 1)}),
                                         participant("b", stores_["b"], {batch_doc(2, 1)})});
  ASSERT_FALSE(ran.ok());
  const std::string wal = path("a") + "/wal.qe";
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
  WriteRequest next;
  next.documents.push_back(batch_doc(10, 1));
  auto written = upsert_documents(store("a"), std::move(next));
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(written.value().last_seq, 1u);
  // Reopening rebuilds the state from disk, which would bring document 1 back if a prepared record
  // had stayed in the log.
  close_all();
  open_all();
  EXPECT_EQ(revision_of(store("a"), 10), 1u);
  EXPECT_FALSE(revision_of(store("a"), 1).has_value());
}

// A rollback that cannot be completed must not leave some stores writable. One participant without
// a log writer is enough to fail the call, and the other store loses its writer too.
TEST_F(NamespaceBatchTest, RollbackOfAReadOnlyParticipantShutsEveryWriterDown) {
  open_all();
  PreparedParticipantRollback first{&store("a"), 0, 0, {}, std::nullopt};
  PreparedParticipantRollback second{&store("b"), 0, 0, {}, std::nullopt};
  // A store without a log writer counts as read-only, so this makes the first participant
  // impossible to roll back.
  store("a").wal_writer.reset();
  const PreparedParticipantRollback both[] = {first, second};
  auto rolled = roll_back_prepared_participants(both);
  ASSERT_FALSE(rolled.ok());
  EXPECT_EQ(rolled.error().variant(), StoreError::Variant::ReadOnly);
  EXPECT_EQ(store("b").wal_writer, nullptr);
}

// Covers a prepare that stopped before it wrote anything: the log still has its recorded length
// and the listed files do not exist. Both must count as already undone and not as errors.
TEST_F(NamespaceBatchTest, RollbackSkipsMissingFilesAndKeepsAnUntouchedLog) {
  open_all();
  WriteRequest seed;
  seed.documents.push_back(batch_doc(1, 1));
  auto seeded = upsert_documents(store("a"), std::move(seed));
  ASSERT_TRUE(seeded.ok());
  const uint64_t length = fs::file_size(path("a") + "/wal.qe");
  // An id under which no segment was ever written, so there is no file for the rollback to remove.
  SegmentId never_written{};
  never_written.bytes[0] = 7;
  PreparedParticipantRollback undo{&store("a"), length, 0, {never_written}, std::string(".qe-manifest-1")};
  const PreparedParticipantRollback all[] = {undo};
  auto rolled = roll_back_prepared_participants(all);
  ASSERT_TRUE(rolled.ok()) << rolled.error().message();
  WriteRequest next;
  next.documents.push_back(batch_doc(2, 1));
  auto written = upsert_documents(store("a"), std::move(next));
  ASSERT_TRUE(written.ok());
  // The sequence continues from the seeded write, so rolling back to the current length neither
  // lost a record nor skipped a number.
  EXPECT_EQ(written.value().last_seq, seeded.value().last_seq + 1);
}

TEST_F(NamespaceBatchTest, DeletesNeedThePhysicalPurge) {
  // The hooks are process-wide and other tests install the real ones.
  install_purge_obligation_writer(nullptr);
  install_batch_purge_runner(nullptr);
  open_all();
  BatchParticipant deleting = participant("a", stores_["a"]);
  deleting.delete_ids.push_back(doc_id_from_halves(0, 1));
  auto ran = run_namespace_batch(root_, {deleting, participant("b", stores_["b"], {batch_doc(2, 1)})});
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(io_text(ran.error()), "namespace deletes need the physical purge");
  // b had an ordinary document in the same batch; it is absent, so the refusal covers the whole
  // batch and not just the deleting participant.
  EXPECT_FALSE(revision_of(store("b"), 2).has_value());
  install_namespace_open_support();
}

// Deletes document 1 through the real hooks. When the batch returns, the purge is already done:
// purge.qe is gone, document 3 of the same store is kept, and b has its new document.
TEST_F(NamespaceBatchTest, DeletesRunTheRealPhysicalPurge) {
  install_namespace_open_support();
  open_all();
  seed("a", {1, 3});
  BatchParticipant deleting = participant("a", stores_["a"]);
  deleting.delete_ids.push_back(doc_id_from_halves(0, 1));
  auto ran = run_namespace_batch(root_, {deleting, participant("b", stores_["b"], {batch_doc(2, 1)})});
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_FALSE(fs::exists(path("a") + "/purge.qe"));
  EXPECT_FALSE(revision_of(store("a"), 1).has_value());
  EXPECT_EQ(revision_of(store("a"), 3), 1u);
  EXPECT_EQ(revision_of(store("b"), 2), 1u);
}

// A full disk while the root marker is written: half its bytes reach the
// file, then the write fails.
class TornMarkerFileSystem final : public ForwardingFileSystem {
 public:
  Result<void, IoError> write_file(std::string_view path, ByteView bytes) override {
    // Other paths go straight through, so the store opens and works normally until the batch
    // writes its root marker.
    if (path.find("/.qe-namespace-root") == std::string_view::npos) return in.write_file(path, bytes);
    (void)in.write_file(path, bytes.subspan(0, bytes.size() / 2));
    return Err(IoError::from_errno(ENOSPC));
  }
};

// A torn marker must not be taken for a marker of another root, which would shut the store out of
// later batches. The second run has to replace it and commit.
TEST_F(NamespaceBatchTest, AMarkerWriteStoppedPartWayDoesNotRefuseLaterBatches) {
  open_all();
  ASSERT_TRUE(store("a").close_store().ok());
  auto torn = open_shared(path("a"), std::make_shared<TornMarkerFileSystem>());
  ASSERT_TRUE(torn.ok()) << torn.error().message();
  stores_["a"] = std::move(torn).value();
  auto stopped = run_namespace_batch(root_, {participant("a", stores_["a"], {batch_doc(1, 1)}), participant("b", stores_["b"])});
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().message().find(".qe-namespace-root"), std::string::npos) << stopped.error().message();
  // The torn marker stays on disk, and reopening over the ordinary file system lets the next
  // marker write complete.
  close_all();

  open_all();
  auto ran = run_namespace_batch(root_, {participant("a", stores_["a"], {batch_doc(1, 1)}), participant("b", stores_["b"])});
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(revision_of(store("a"), 1), 1u);
  auto marker = decode_namespace_record("m", read_bytes(path("a") + "/.qe-namespace-root"));
  // Decoding checks the record's frame, so a file still holding just half of the bytes would fail
  // here.
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ(marker.value(), text_bytes(fs::canonical(root_).string()));
}

// Fails every rename onto "manifest.qe" once the store has accepted a batch:
// the physical purge's commit.
class FailingPurgeCommitFileSystem final : public ForwardingFileSystem {
 public:
  Result<void, IoError> rename(std::string_view from, std::string_view to) override {
    // Until an acceptance marker has been renamed into place, renames onto manifest.qe go through,
    // so the store can be opened and the batch can get as far as its acceptance.
    if (accepted_ && to.ends_with("/manifest.qe")) return Err(IoError::from_errno(EIO));
    auto renamed = in.rename(from, to);
    if (to.find("/.qe-accepted-") != std::string_view::npos) accepted_ = true;
    return renamed;
  }

 private:
  // Set by the rename of an acceptance marker and not cleared again, so the purge keeps failing
  // until the store is opened over another file system.
  bool accepted_ = false;
};

// Once the batch is accepted it can no longer be rolled back. A purge that fails at that point is
// reported as PurgeRecovery, purge.qe stays behind as the record of what is owed, and the next
// open finishes the work.
TEST_F(NamespaceBatchTest, APurgeFailureAfterTheCommitDisablesWritesUntilTheReopenFinishesIt) {
  install_namespace_open_support();
  open_all();
  seed("a", {1, 3});
  // Puts documents 1 and 3 into a segment file, so the purge has to remove one of them from sealed
  // data and keep the other.
  ASSERT_TRUE(seal_active_segment(store("a"), nullptr, os_file_system()).ok());
  ASSERT_TRUE(store("a").close_store().ok());
  auto reopened = open_shared(path("a"), std::make_shared<FailingPurgeCommitFileSystem>());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  stores_["a"] = std::move(reopened).value();

  BatchParticipant deleting = participant("a", stores_["a"]);
  deleting.delete_ids.push_back(doc_id_from_halves(0, 1));
  auto ran = run_namespace_batch(root_, {deleting, participant("b", stores_["b"], {batch_doc(2, 1)})});
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().variant(), StoreError::Variant::PurgeRecovery);
  const std::string prefix = "physical purge recovery failed: ";
  const std::string message = ran.error().message();
  EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
  // The search starts at 1 to step over the prefix just matched; a second hit would mean that the
  // error had been wrapped twice.
  EXPECT_EQ(message.find(prefix, 1), std::string::npos) << message;
  // Committed, but every participant refuses writes until it is reopened.
  EXPECT_EQ(store("a").wal_writer, nullptr);
  EXPECT_EQ(store("b").wal_writer, nullptr);
  EXPECT_TRUE(fs::exists(path("a") + "/purge.qe"));

  close_all();
  // Opens over the ordinary file system, where the rename that failed before can succeed.
  open_all();
  EXPECT_FALSE(fs::exists(path("a") + "/purge.qe"));
  EXPECT_FALSE(revision_of(store("a"), 1).has_value());
  EXPECT_EQ(revision_of(store("a"), 3), 1u);
  EXPECT_EQ(revision_of(store("b"), 2), 1u);
}

// A purge stand-in: the obligation becomes "purge.qe", the purge removes it
// and reports a generation of its own.
Result<void, StoreError> write_fake_obligation(StoreFileSystem& files, std::string_view directory, uint64_t,
                                               std::span<const DocId>) {
  // Goes through the file system it is handed, so the file lands where the batch looks for a
  // pending purge. The generation and the document ids are ignored.
  auto written = files.write_file(std::string(directory) + "/purge.qe", text_bytes("obligation"));
  if (!written.ok()) return Err(StoreError::io(std::string(directory), written.error()));
  return Ok{};
}
Result<uint64_t, StoreError> fake_purge(Store& store) {
  auto removed = store.file_system->remove_file(store.path + "/purge.qe");
  if (!removed.ok()) return Err(StoreError::io(store.path, removed.error()));
  // A number unlike the generations of these small stores, so the test can recognise it in the
  // batch's result.
  return uint64_t{4242};
}

TEST_F(NamespaceBatchTest, DeletesCommitAndRunThePurgeTheAcceptanceLeft) {
  // Replaces the real hooks that SetUp installed, so this has to run inside the test and before
  // the batch.
  install_purge_obligation_writer(&write_fake_obligation);
  install_batch_purge_runner(&fake_purge);
  open_all();
  seed("a", {1});
  BatchParticipant deleting = participant("a", stores_["a"]);
  deleting.delete_ids.push_back(doc_id_from_halves(0, 1));
  auto ran = run_namespace_batch(root_, {deleting, participant("b", stores_["b"], {batch_doc(2, 1)})});
  install_purge_obligation_writer(nullptr);
  install_batch_purge_runner(nullptr);
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  // a comes first in the request, so its slot holds the generation that the purge returned, not
  // the one the batch had committed before it.
  EXPECT_EQ(ran.value()[0], 4242u);
  EXPECT_FALSE(fs::exists(path("a") + "/purge.qe"));
  EXPECT_FALSE(revision_of(store("a"), 1).has_value());
  EXPECT_EQ(revision_of(store("b"), 2), 1u);
}

}  // namespace
}  // namespace qe::namespace_test
