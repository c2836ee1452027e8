/*
 * Takes a prepared participant through verification and acceptance, and then through the opens
 * that replay its log. prepare() leaves bound log records and a staged manifest, commit_decision()
 * makes the root name them, and settle_root() withdraws that decision so that the acceptance
 * marker has to carry the transaction alone. Some tests call the steps directly with a file system
 * that fails on request, others let open_store() run them. The results are judged by file bytes,
 * row counts, generations and error texts, so a change to an on-disk format shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "namespace/namespace_record.h"
#include "namespace/participant_acceptance.h"
#include "namespace/participant_binding.h"
#include "namespace/prepared_range.h"
#include "namespace/transaction_adoption.h"
#include "participant_fixture.h"
#include "store/purge_intent.h"
#include "store/store_export.h"
#include "support/recording_file_system.h"

namespace qe {
namespace {

namespace stdfs = std::filesystem;
using namespace_test::doc;
using namespace_test::io_text;
using namespace_test::Member;
using namespace_test::read_bytes;

// Stands in for the purge code's intent writer: the digest and the ids,
// written through the file system so that its steps can fail too.
Result<void, StoreError> fake_purge_writer(StoreFileSystem& fs, std::string_view dir, uint64_t digest,
                                           std::span<const DocId> ids) {
  // The layout is the digest as eight bytes followed by the ids in the order given, which lets the
  // tests build the expected file by hand.
  Bytes bytes;
  append_u64(bytes, digest);
  for (const DocId& id : ids) append_bytes(bytes, id);
  const std::string path = std::string(dir) + "/purge.qe";
  // One write without a sync or rename, so the sync count checked further down owes nothing to the
  // purge intent.
  auto written = fs.write_file(path, bytes);
  if (!written.ok()) return Err(StoreError::purge_recovery(written.error().message()));
  return Ok{};
}

// The purge writer is an installed hook that outlives a single test, so TearDown clears it
// whatever the test itself put there.
class AcceptanceTest : public namespace_test::ParticipantFixture {
 protected:
  void SetUp() override {
    ParticipantFixture::SetUp();
    install_purge_obligation_writer(&fake_purge_writer);
  }
  void TearDown() override { install_purge_obligation_writer(nullptr); }
};

// Acceptance may be cut off at any point and run again, so a rerun over half-finished files has to
// end in the same bytes as an undisturbed run.
TEST_F(AcceptanceTest, StoppedAfterAnyStepThenRerunGivesTheSameFiles) {
  // Two delete members name 9, 3, 9 and 3. The purge intent checked below holds 3 and 9: the ids
  // are merged across members, sorted and freed of duplicates.
  prepare({{kWalKindDocument, 5, {}}, {kWalKindDelete, 0, {9, 3, 9}}, {kWalKindDelete, 0, {3}}});
  // The prepared store is kept as a template, so each stop below starts from the same files and
  // not from what the stop before it left.
  const std::string copy = dir_.at("template");
  stdfs::copy(store_, copy, stdfs::copy_options::recursive);
  // Verification is part of the repeated work, because a rerun after a stop has to get past it
  // again with some of the files already replaced.
  auto accept = [&](StoreFileSystem& fs) {
    auto manifest = verify_committed_prepared_range(fs, store_, entry());
    if (!manifest.ok()) return Result<void, StoreError>(Err(manifest.error()));
    return accept_participant_transaction(fs, store_, entry(), manifest.value());
  };
  auto restore = [&] {
    stdfs::remove_all(store_);
    stdfs::copy(copy, store_, stdfs::copy_options::recursive);
  };

  RecordingFileSystem reference_fs;
  ASSERT_TRUE(accept(reference_fs).ok());
  const Bytes manifest = read_bytes(store_ + "/manifest.qe");
  const Bytes marker = read_bytes(marker_path());
  const Bytes purge = read_bytes(store_ + "/purge.qe");
  // The staged manifest is installed byte for byte and not encoded anew, which keeps the digest in
  // the binding true for it.
  EXPECT_EQ(manifest, staged_bytes_);
  // The marker has a fixed size, so another number here means that its format on disk has changed.
  EXPECT_EQ(marker.size(), 80u);
  Bytes expected_purge;
  // The intent starts with the transaction's tag, which is what later lets it be traced back to
  // its decision or marker.
  append_u64(expected_purge, transaction_tag(kTx));
  append_bytes(expected_purge, doc(3));
  append_bytes(expected_purge, doc(9));
  EXPECT_EQ(purge, expected_purge);
  // Every file and directory is synced fully, whatever the store's settings.
  for (const SyncCall& sync : reference_fs.syncs()) EXPECT_NE(sync.kind, SyncKind::Barrier) << sync.path;
  // Two files and two directories: the marker and the manifest are each written, synced, renamed
  // and followed by a sync of the directory.
  EXPECT_EQ(reference_fs.syncs().size(), 4u);

  // Each pair is an operation and the number of its calls to let through first, so {WriteFile, 2}
  // breaks the third write. The first write is the purge intent; the other steps belong to the two
  // files that are replaced by rename.
  const std::pair<FsOp, int> stops[] = {
      {FsOp::WriteFile, 0}, {FsOp::WriteFile, 1}, {FsOp::SyncFile, 0},      {FsOp::Rename, 0},
      {FsOp::SyncDirectory, 0}, {FsOp::WriteFile, 2}, {FsOp::SyncFile, 1}, {FsOp::Rename, 1},
      {FsOp::SyncDirectory, 1},
  };
  for (const auto& [op, skip] : stops) {
    restore();
    RecordingFileSystem failing;
    failing.fail_next(op, skip);
    // The stop has to be reported as a failure, since a caller that took it for success would
    // never run the acceptance again.
    EXPECT_FALSE(accept(failing).ok()) << static_cast<int>(op) << "/" << skip;
    // The rerun uses the real file system on whatever the stop left, without any tidying in
    // between.
    ASSERT_TRUE(accept(os_file_system()).ok());
    EXPECT_EQ(read_bytes(store_ + "/manifest.qe"), manifest);
    EXPECT_EQ(read_bytes(marker_path()), marker);
    EXPECT_EQ(read_bytes(store_ + "/purge.qe"), purge);
  }
}

TEST_F(AcceptanceTest, NoDeletesWritesNoPurgeIntentAndLeavesAnExistingOne) {
  prepare({{kWalKindDocument, 5, {}}});
  // With no deletes there is nothing to record, and writing an empty intent would wipe out a purge
  // that is still pending.
  namespace_test::write_bytes(store_ + "/purge.qe", namespace_test::text_bytes("old"));
  ASSERT_TRUE(accept_participant_transaction(os_file_system(), store_, entry(),
                                             verify_committed_prepared_range(os_file_system(), store_, entry()).value())
                  .ok());
  EXPECT_EQ(read_bytes(store_ + "/purge.qe"), namespace_test::text_bytes("old"));
}

// Whatever step of writing "purge.qe" fails, the acceptance reports the
// purge recovery error (status 10), never the bare I/O error.
TEST_F(AcceptanceTest, AFailedPurgeIntentIsAPurgeRecoveryError) {
  // The real writer replaces the fake one because it also syncs and renames, so all four
  // operations below can fail inside it.
  install_purge_obligation_writer(&write_namespace_purge_obligation);
  prepare({{kWalKindDelete, 0, {4}}});
  // Verified once and outside the failing file system, so that the first matching call to fail
  // belongs to the purge intent. The manifest stays usable in each round because no round gets as
  // far as installing it.
  const Manifest manifest = verify_committed_prepared_range(os_file_system(), store_, entry()).value();
  for (FsOp op : {FsOp::WriteFile, FsOp::SyncFile, FsOp::Rename, FsOp::SyncDirectory}) {
    RecordingFileSystem failing;
    failing.fail_next(op);
    auto accepted = accept_participant_transaction(failing, store_, entry(), manifest);
    ASSERT_FALSE(accepted.ok()) << static_cast<int>(op);
    EXPECT_EQ(accepted.error().variant(), StoreError::Variant::PurgeRecovery) << accepted.error().message();
    // The text keeps both layers: the purge recovery prefix, and the I/O error that caused it.
    EXPECT_EQ(accepted.error().message().rfind("physical purge recovery failed: store I/O ", 0), 0u)
        << accepted.error().message();
    EXPECT_FALSE(stdfs::exists(store_ + "/manifest.qe"));
  }
}

// The marker check has three outcomes: no marker is false, a matching one is true, and one that is
// damaged or names something else is an error. Treating a bad marker as absent would drop an
// accepted batch.
TEST_F(AcceptanceTest, MarkerChecks) {
  prepare({{kWalKindDocument, 5, {}}});
  const auto payload = encode_transaction_binding(binding_);
  auto check = [&](const Bytes& marker_payload) {
    // The payload is wrapped in a valid record, so a refusal comes from the binding inside it and
    // not from the wrapping.
    namespace_test::write_bytes(marker_path(), encode_namespace_record(marker_payload));
    return check_local_acceptance_binding(os_file_system(), store_, binding_);
  };
  EXPECT_FALSE(check_local_acceptance_binding(os_file_system(), store_, binding_).value());
  EXPECT_TRUE(check(Bytes(payload.begin(), payload.end())).value());
  EXPECT_EQ(io_text(check(Bytes(payload.begin(), payload.end() - 1)).error()), "WAL mutation payload is truncated");
  // One byte too many is refused just like one too few, so the payload's length has to match
  // exactly.
  Bytes longer(payload.begin(), payload.end());
  longer.push_back(0);
  EXPECT_EQ(io_text(check(longer).error()), "WAL mutation payload has 1 trailing bytes");
  TransactionBinding other = binding_;
  // Still a well-formed binding, but with generation 8 where the store expects 7, so it decodes
  // and then fails the comparison.
  other.staged_manifest_generation += 1;
  const auto other_payload = encode_transaction_binding(other);
  auto mismatch = check(Bytes(other_payload.begin(), other_payload.end()));
  EXPECT_EQ(mismatch.error().message(), "store I/O " + marker_path() + ": local acceptance binding mismatch");
  TransactionBinding invalid = binding_;
  // Prepared sequences start at 1, so zero makes the binding itself invalid, and that is reported
  // instead of a mismatch.
  invalid.first_prepared_sequence = 0;
  const auto invalid_payload = encode_transaction_binding(invalid);
  EXPECT_EQ(io_text(check(Bytes(invalid_payload.begin(), invalid_payload.end())).error()),
            "invalid transaction binding");
}

TEST_F(AcceptanceTest, VerificationRefusals) {
  // Three members are promised but two are logged: the binding covers sequences 1 to 3 while the
  // log ends at 2.
  prepare({{kWalKindDocument, 5, {}}, {kWalKindDocument, 6, {}}, {kWalKindDocument, 7, {}}}, 2);
  const std::string staged = store_ + "/" + staged_manifest_file_name(kTx);
  // The entry is taken by value so that each case can spoil one field of its own copy.
  auto verify = [&](StagedParticipant e) { return verify_committed_prepared_range(os_file_system(), store_, e); };
  EXPECT_EQ(verify(entry()).error().message(), "store I/O " + staged + ": committed prepared range incomplete");
  StagedParticipant digest = entry();
  digest.binding.staged_manifest_digest ^= 1;
  EXPECT_EQ(io_text(verify(digest).error()), "staged manifest digest mismatch");
  StagedParticipant generation = entry();
  generation.binding.staged_manifest_generation += 1;
  EXPECT_EQ(io_text(verify(generation).error()), "staged generation mismatch");
  // With the range cut to 1 to 2 the log covers it in full, so the check moves on from
  // completeness to the bindings inside the records.
  StagedParticipant shorter = entry();
  shorter.binding.last_prepared_sequence -= 1;  // the two records carry the longer binding
  EXPECT_EQ(io_text(verify(shorter).error()), "committed prepared binding mismatch");

  // A torn tail anywhere fails the verification.
  std::ofstream(store_ + "/wal.qe", std::ios::binary | std::ios::app) << "xyz";
  // The same entry gave a binding mismatch a moment ago, so the damage to the log is reported
  // ahead of it.
  EXPECT_EQ(verify(shorter).error().variant(), StoreError::Variant::WalRecovery);
}

TEST_F(AcceptanceTest, OpensAdoptCommittedTransactions) {
  prepare({{kWalKindDocument, 5, {}}, {kWalKindDocument, 6, {}}});
  commit_decision();
  // A read-only open sees the committed state and writes nothing.
  {
    auto reader = open(false);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    // Both documents are visible through the root's decision alone, before any marker or manifest
    // exists in the store.
    EXPECT_EQ(reader.value()->active_slot().value().segment->revisions.size(), 2u);
    EXPECT_FALSE(stdfs::exists(marker_path()));
    EXPECT_FALSE(stdfs::exists(store_ + "/manifest.qe"));
  }
  // A writable open accepts, then replays the group through the marker.
  {
    auto writer = open();
    ASSERT_TRUE(writer.ok()) << writer.error().message();
    EXPECT_EQ(read_bytes(store_ + "/manifest.qe"), staged_bytes_);
    EXPECT_TRUE(stdfs::exists(marker_path()));
    // The staged manifest already counts the transaction's mutations.
    EXPECT_EQ(writer.value()->active_slot().value().generation, 7u);
    // The tail still holds the transaction's records: no snapshot copy.
    auto capture = capture_store_snapshot(*writer.value());
    ASSERT_FALSE(capture.ok());
    EXPECT_NE(capture.error().message().find("namespace transaction records"), std::string::npos);
  }
  // After this the root no longer mentions the transaction, so the next open has to find both rows
  // through the marker and the installed manifest.
  settle_root();
  auto settled = open();
  ASSERT_TRUE(settled.ok()) << settled.error().message();
  EXPECT_EQ(settled.value()->active_slot().value().segment->revisions.size(), 2u);
}

// A committed staged manifest that claims more of the log than the log
// holds is refused like "manifest.qe" would be: replay would otherwise
// skip records that were never absorbed.
TEST_F(AcceptanceTest, AStagedManifestAheadOfTheLogIsRefused) {
  // The arguments log both members, put no plain records before them and let the staged manifest
  // claim sequence 5, while the log ends at 2.
  prepare({{kWalKindDocument, 5, {}}, {kWalKindDocument, 6, {}}}, SIZE_MAX, 0, 5);
  commit_decision();

  auto reader = open(false);
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().variant(), StoreError::Variant::Manifest);
  EXPECT_NE(reader.error().message().find("manifest log sequence 5 is ahead of durable WAL end 2"), std::string::npos)
      << reader.error().message();
}

TEST_F(AcceptanceTest, AnAdoptedTransactionFixesTheGenerationAtOpen) {
  prepare({{kWalKindDocument, 5, {}}, {kWalKindDocument, 6, {}}});
  commit_decision();
  {
    auto writer = open();
    ASSERT_TRUE(writer.ok()) << writer.error().message();
    // Two plain mutations logged after the transaction's range.
    for (uint64_t id : {20u, 21u}) {
      // These records go straight to the log and past the store's memory, so they take effect at
      // the reopen. Their ids differ from 5 and 6, which makes four rows in the end.
      WalPayloadRecord plain{kWalKindDocument, inner_payload(Member{kWalKindDocument, id, {}})};
      ASSERT_TRUE(append_wal_batch(*writer.value()->wal_writer, std::span(&plain, 1)).ok());
    }
    ASSERT_TRUE(writer.value()->close_store().ok());
  }
  // The staged generation plus the two later mutations, not the manifest's
  // generation plus every mutation replayed.
  auto reopened = open();
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(reopened.value()->active_slot().value().segment->revisions.size(), 4u);
  // 7 from the staged manifest plus the two plain mutations gives 9. Counting all four replayed
  // mutations would give 11.
  EXPECT_EQ(reopened.value()->active_slot().value().generation, 9u);
}

// A prepared group takes effect as a whole or not at all. Without a decision it is dropped even
// when complete, and the plain record before it survives in each case.
TEST_F(AcceptanceTest, ReplayGrouping) {
  struct Case {
    const char* what;
    std::vector<Member> members;
    size_t logged;
    bool committed;
    std::string error;  // empty: opens
    size_t rows;
  };
  const Case cases[] = {
      {"complete, not adopted: dropped", {{kWalKindDocument, 5, {}}, {kWalKindDocument, 6, {}}}, 2, false, "", 1},
      {"incomplete, not adopted: dropped", {{kWalKindDocument, 5, {}}, {kWalKindDocument, 6, {}}}, 1, false, "", 1},
      {"complete, adopted: applied", {{kWalKindDocument, 5, {}}, {kWalKindDocument, 6, {}}}, 2, true, "", 3},
  };
  for (const Case& c : cases) {
    // Every case needs an empty log, since records left by the case before would shift the
    // sequences and add rows.
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    // One plain document takes sequence 1, so the group starts at 2. It accounts for the single
    // row of the dropped cases and for the third row of the applied one.
    prepare(c.members, c.logged, 1);
    if (c.committed) commit_decision();
    auto store = open();
    ASSERT_TRUE(store.ok()) << c.what << ": " << store.error().message();
    EXPECT_EQ(store.value()->active_slot().value().segment->revisions.size(), c.rows) << c.what;
  }

  // An adopted group cut off at the end of the log fails at its first
  // sequence (the marker says the transaction was accepted).
  stdfs::remove_all(root_);
  stdfs::create_directories(root_);
  prepare({{kWalKindDocument, 5, {}}, {kWalKindDocument, 6, {}}}, 1, 1);
  const auto payload = encode_transaction_binding(binding_);
  // The marker and manifest are written by hand because verification would refuse this range: it
  // covers 2 to 3 and the log ends at 2.
  namespace_test::write_bytes(marker_path(), encode_namespace_record(Bytes(payload.begin(), payload.end())));
  namespace_test::write_bytes(store_ + "/manifest.qe", staged_bytes_);
  auto cut = open();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().variant(), StoreError::Variant::WalMutation);
  // The error points at sequence 2, where the group begins, and not at the missing 3.
  EXPECT_EQ(cut.error().as<StoreError::WalMutation>()->seq, binding_.first_prepared_sequence);
  EXPECT_NE(cut.error().message().find("invalid transaction binding"), std::string::npos);
}

TEST_F(AcceptanceTest, PurgeIntentTracing) {
  prepare({{kWalKindDelete, 0, {1}}});
  const uint64_t tag = transaction_tag(kTx);
  // Records in the log are not proof enough: without a decision or a marker the tag belongs to no
  // accepted transaction.
  EXPECT_FALSE(verify_purge_intent_transaction(os_file_system(), store_, tag).value());
  commit_decision();
  EXPECT_TRUE(verify_purge_intent_transaction(os_file_system(), store_, tag).value());
  settle_root();
  // None of these names holds a usable transaction number; the last one is 2 to the power of 128,
  // one more than 128 bits can hold. They are passed over by name, so their empty contents cause
  // no error.
  for (const char* skipped : {".qe-accepted-", ".qe-accepted--5", ".qe-accepted-+", ".qe-accepted-x1",
                              ".qe-accepted-340282366920938463463374607431768211456"})
    namespace_test::write_bytes(store_ + "/" + skipped, {});
  EXPECT_FALSE(verify_purge_intent_transaction(os_file_system(), store_, tag).value());
  const auto payload = encode_transaction_binding(binding_);
  const Bytes marker = encode_namespace_record(Bytes(payload.begin(), payload.end()));
  // This search accepts a plus sign before the digits, although the copy filter refuses such a
  // name.
  namespace_test::write_bytes(store_ + "/.qe-accepted-+" + format_transaction_id(kTx), marker);
  EXPECT_TRUE(verify_purge_intent_transaction(os_file_system(), store_, tag).value());
  // A marker named after transaction 5 whose binding names another one.
  stdfs::remove(store_ + "/.qe-accepted-+" + format_transaction_id(kTx));
  // The name leads the search for transaction 5 to this file, but the binding inside belongs to
  // another one. That is an error and not a plain false, as the marker contradicts itself.
  namespace_test::write_bytes(store_ + "/.qe-accepted-5", marker);
  EXPECT_EQ(io_text(verify_purge_intent_transaction(os_file_system(), store_, transaction_tag(5)).error()),
            "purge acceptance transaction mismatch");
}

}  // namespace
}  // namespace qe
