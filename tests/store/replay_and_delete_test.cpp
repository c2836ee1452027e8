// Log replay at open, deletes by id and the pending sealed deletes of an open.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "ffi/c_store_fixture.h"
#include "manifest/manifest_file.h"
#include "qe.h"
#include "store/deletes.h"
#include "store/read_view.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "store/wal_replay.h"
#include "store_error_status.h"
#include "wal/wal_payload.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

namespace stdfs = std::filesystem;

// The id has a zero high half and the given low half. Every document gets the same vector, so the
// checks tell rows apart by id, revision and timestamp alone.
WriteDocument doc(uint64_t id, uint64_t revision, int64_t ts = 1) {
  WriteDocument d;
  d.record.id = doc_id_from_halves(0, id);
  d.record.revision = revision;
  d.record.vector = {1.0f, 0.5f, -0.25f, 0.125f};
  d.record.timestamp = ts;
  return d;
}

DocId id_of(uint64_t id) { return doc_id_from_halves(0, id); }

// Each test works in its own temporary directory. A test can open a store there, or run the log
// replay by itself on the file a store has left behind, and compare the two.
class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qe-replay-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Only the parent directory exists at this point; the first writable open creates the store
    // directory.
    path_ = root_ + "/store";
  }
  void TearDown() override { stdfs::remove_all(root_); }

  Result<std::unique_ptr<Store>, StoreError> try_open(AccessMode mode = AccessMode::ReadWrite) {
    OpenOptions options;
    options.access_mode = mode;
    return open_store(path_, std::move(options), fs_, create_system_clock());
  }
  // A failed open is recorded without ending the test and comes back as null.
  std::unique_ptr<Store> open(AccessMode mode = AccessMode::ReadWrite) {
    auto opened = try_open(mode);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  static uint32_t status(const StoreError& e) { return map_store_error_to_status(e).status(); }
  // The ASSERT ends only this helper; the calling test runs on after a failed write.
  void upsert(Store& store, std::vector<WriteDocument> docs) {
    WriteRequest request;
    request.documents = std::move(docs);
    auto written = upsert_documents(store, std::move(request));
    ASSERT_TRUE(written.ok()) << written.error().message();
  }
  // Appends raw records to the store's log, as a write that stopped right
  // after its append would leave them.
  void append_raw(Store& store, std::vector<WalPayloadRecord> records) {
    // This call gets the log writer and nothing else of the store, so the active segment and
    // generation in memory stay as they were. Only a later replay or open takes these records in.
    auto appended = append_wal_batch(*store.wal_writer, records);
    ASSERT_TRUE(appended.ok()) << appended.error().message();
  }
  // Replays the log file without opening the store, so it also works while a test still holds one
  // open. The outcome's generation counts up from `start_generation`, and records with a sequence
  // up to `absorbed` are skipped.
  Result<LogReplayOutcome, StoreError> replay(uint64_t start_generation = 0, uint64_t absorbed = 0) {
    Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
    return replay_wal_into_active_segment(*fs_, path_ + "/wal.qe", start_generation, absorbed,
                                          MemoryAccountant::create(UINT64_MAX, UINT64_MAX), Schema{}, tokenizer);
  }
  // Searches the active segment and the sealed segments of one view together, so the answer does
  // not depend on where the row sits. A deleted id comes back with `exists` false.
  CurrentRevision current(Store& store, uint64_t id) {
    auto view = pin_read_view(store);
    EXPECT_TRUE(view.ok());
    auto found = find_current_revisions(*view.value().active, *view.value().snapshot, id_of(id));
    EXPECT_TRUE(found.ok());
    return found.ok() ? found.value() : CurrentRevision{};
  }
  // Reads the file rather than the open store, so the checks see what was really committed to
  // disk.
  Manifest manifest() {
    auto m = read_manifest_file(os_file_system(), path_ + "/manifest.qe", UINT64_MAX);
    EXPECT_TRUE(m.ok());
    return m.ok() ? std::move(m).value() : Manifest{};
  }

  std::string root_, path_;
  // The file system object is not owned here, so the deleter does nothing; the default one would
  // delete an object that was not handed over.
  std::shared_ptr<StoreFileSystem> fs_ = std::shared_ptr<StoreFileSystem>(&os_file_system(), [](auto*) {});
};

TEST_F(ReplayTest, UpsertDeleteUpsertKeepsOneRowAndThreePendingEntries) {
  uint64_t generation_before = 0;
  {
    auto store = open();
    generation_before = store->active_slot().value().generation;
    upsert(*store, {doc(1, 1)});
    ASSERT_TRUE(delete_documents(*store, std::vector<DocId>{id_of(1)}, {}).ok());
    upsert(*store, {doc(1, 2, 9)});
  }
  // Starting from the generation seen before the writes makes the result comparable with the real
  // open further down: three logged writes, so three generations more.
  auto outcome = replay(generation_before);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  const ActiveSegment& active = *outcome.value().active;
  // The row of revision 1 does not linger as a deleted row. The segment is left with one row,
  // which carries sequence 3, that of the last upsert.
  ASSERT_EQ(active.row_count(), 1u);
  EXPECT_EQ(active.revisions[0], 2u);
  EXPECT_EQ(active.timestamps[0], 9);
  EXPECT_EQ(active.log_seqs[0], 3u);
  EXPECT_EQ(active.deleted_rows.size(), 0u);
  EXPECT_EQ(outcome.value().generation, generation_before + 3);
  // Replay is given no sealed segments, so it can't tell which of them hold the id. It notes an
  // entry for each record and leaves it to the open to apply them. An upsert's entry carries its
  // revision; a delete's has none, because it applies to every revision.
  ASSERT_EQ(outcome.value().pending_sealed_deletes.size(), 3u);
  EXPECT_EQ(outcome.value().pending_sealed_deletes[0].revision, std::optional<uint64_t>(1));
  EXPECT_EQ(outcome.value().pending_sealed_deletes[1].revision, std::nullopt);
  EXPECT_EQ(outcome.value().pending_sealed_deletes[2].revision, std::optional<uint64_t>(2));

  // The open installs the same segment and generation.
  auto store = open();
  EXPECT_EQ(store->generation_at_open, generation_before + 3);
  EXPECT_EQ(current(*store, 1).revision, 2u);
  // Records at or below the absorbed sequence take no part.
  auto skipped = replay(0, 3);
  ASSERT_TRUE(skipped.ok());
  // The log holds sequences 1 to 3, so an absorbed sequence of 3 leaves nothing to replay.
  EXPECT_EQ(skipped.value().active->row_count(), 0u);
}

TEST_F(ReplayTest, EqualRevisionsDoNotFollow) {
  auto store = open();
  auto record = encode_write_record(doc(5, 4));
  ASSERT_TRUE(record.ok());

  // Equal revisions of one id: the second does not follow the first.
  append_raw(*store, {record.value(), record.value()});
  auto equal = replay();
  // Replay gives up on the whole log here instead of keeping the first of the two rows.
  ASSERT_FALSE(equal.ok());
  EXPECT_EQ(equal.error().message(), "WAL sequence 2 document 5 revision 4 does not follow 4");
  EXPECT_EQ(status(equal.error()), QE_ERR_CORRUPT);
}

TEST_F(ReplayTest, AttributeUpdateHasNoRecoveryPath) {
  auto store = open();
  // The payload is laid out by hand with the low byte of each number first: after the id come
  // revision 2, column 1, and a value 8 bytes long that holds 7.
  Bytes payload = {1, 0, 0, 0};
  const DocId id = id_of(5);
  payload.insert(payload.end(), id.begin(), id.end());
  for (uint8_t b : {2, 0, 0, 0, 0, 0, 0, 0}) payload.push_back(b);   // revision
  for (uint8_t b : {1, 0, 0, 0}) payload.push_back(b);               // column id
  for (uint8_t b : {1, 0, 0, 0}) payload.push_back(b);               // U64, reserved
  for (uint8_t b : {8, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}) payload.push_back(b);  // length, value
  // The 3 is the operation number that the error message repeats. The status below is
  // "unsupported", not "corrupt": the record is refused for its kind and not as damage.
  append_raw(*store, {WalPayloadRecord{3, payload}});
  auto outcome = replay();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "WAL sequence 1 operation 3 has no active-segment recovery path");
  EXPECT_EQ(status(outcome.error()), QE_ERR_UNSUPPORTED);
}

TEST_F(ReplayTest, IncompleteBatchAtTheEndIsDropped) {
  {
    auto store = open();
    upsert(*store, {doc(1, 1)});
    std::vector<WalPayloadRecord> records;
    for (uint64_t id : {2, 3, 4}) records.push_back(encode_write_record(doc(id, 1)).value());
    // Splitting ties the three records together as members of one batch, which is how replay can
    // notice that the last one is missing.
    auto members = split_wal_batch_into_members(std::move(records));
    ASSERT_TRUE(members.ok());
    members.value().pop_back();  // the last member never reached the log
    append_raw(*store, members.value());
  }
  auto outcome = replay(10);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  // Documents 2 and 3 did reach the log, yet neither appears, because a batch counts only as a
  // whole. Only document 1 is left, and the generation goes from 10 to 11 for that single write.
  EXPECT_EQ(outcome.value().active->row_count(), 1u);
  EXPECT_EQ(outcome.value().generation, 11u);
}

TEST_F(ReplayTest, CrashBeforeTheDeleteManifestIsRepairedByAWritableOpen) {
  {
    auto store = open();
    upsert(*store, {doc(1, 1), doc(2, 1)});
    // The seal absorbs both upserts, so the delete appended next is the only record left for the
    // open to replay.
    ASSERT_TRUE(seal_active_segment(*store, nullptr, *fs_).ok());
    // The delete's record is durable; its manifest write never happened.
    auto payload = encode_wal_delete_payload({id_of(1)});
    ASSERT_TRUE(payload.ok());
    ASSERT_TRUE(append_wal_delete_record(*store->wal_writer, payload.value()).ok());
  }
  // Document 1 is still alive in the sealed segment while the log says it is deleted. Putting that
  // right means writing files, which a read-only open may not do, so it refuses instead of showing
  // the deleted row.
  auto read_only = try_open(AccessMode::ReadOnly);
  ASSERT_FALSE(read_only.ok());
  EXPECT_EQ(status(read_only.error()), QE_ERR_ACCESS_MODE);
  EXPECT_EQ(read_only.error().message(), "store requires writable sealed-tombstone recovery before reads are safe");

  // Taken after the refused open and before the repair, as the base for the count below.
  const uint64_t manifest_generation = manifest().generation;
  {
    auto store = open();
    EXPECT_FALSE(current(*store, 1).exists);
    EXPECT_TRUE(current(*store, 2).exists);
    // Replay raised the generation once, the repair once more.
    EXPECT_EQ(manifest().generation, manifest_generation + 2);
    EXPECT_EQ(store->active_slot().value().generation, manifest_generation + 2);
  }
  // The repair is on disk by now, so the same kind of open that was refused above succeeds.
  auto again = open(AccessMode::ReadOnly);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(current(*again, 1).exists);
}

TEST_F(ReplayTest, DeletesOfUnknownAndSealedOnlyDocuments) {
  auto store = open();
  // Ids that exist nowhere: a record and a new generation all the same.
  const uint64_t g = store->active_slot().value().generation;
  auto unknown = delete_documents(*store, std::vector<DocId>{id_of(77)}, {});
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown.value().last_seq, 1u);
  EXPECT_EQ(unknown.value().generation, g + 1);

  upsert(*store, {doc(1, 1), doc(2, 1)});
  ASSERT_TRUE(seal_active_segment(*store, nullptr, *fs_).ok());
  const SegmentId sealed_id = manifest().segments.at(0).id;
  // The same id twice in one request is accepted. Both documents are only in the sealed segment by
  // now, so the active segment has no row to mark.
  auto deleted = delete_documents(*store, std::vector<DocId>{id_of(1), id_of(1)}, {});
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_FALSE(current(*store, 1).exists);
  EXPECT_TRUE(current(*store, 2).exists);
  ASSERT_EQ(manifest().segments.size(), 1u);
  // The delete replaces the sealed segment with a rewritten one under a new id. The count stays at
  // one, and the old file is gone once the delete returns.
  EXPECT_NE(manifest().segments[0].id, sealed_id);
  EXPECT_FALSE(stdfs::exists(path_ + "/" + format_segment_file_name(sealed_id)));

  // Conditions: EXACTLY on a missing document fails and writes nothing.
  const uint64_t before = store->wal_writer->durable_mirror.load();
  // Conditions pair with ids by position. Document 2 is at revision 1 and passes at index 0;
  // document 1 is already deleted and fails at index 1, which is the index reported. The failure
  // holds back the whole batch, so the log's durable sequence does not move.
  auto conditional = delete_documents(*store, std::vector<DocId>{id_of(2), id_of(1)},
                                      std::vector<RevisionCondition>{RevisionCondition::exactly(1),
                                                                     RevisionCondition::exactly(1)});
  ASSERT_FALSE(conditional.ok());
  ASSERT_EQ(conditional.error().kind(), IngestError::Kind::RevisionCondition);
  EXPECT_EQ(conditional.error().as<IngestError::RevisionCondition>()->batch_index, 1u);
  EXPECT_EQ(store->wal_writer->durable_mirror.load(), before);

  // The store is closed and destroyed before the directory is opened for writing again, and the
  // second open then has to find the delete on disk.
  ASSERT_TRUE(store->close_store().ok());
  store.reset();
  auto reopened = open();
  EXPECT_FALSE(current(*reopened, 1).exists);
  EXPECT_TRUE(current(*reopened, 2).exists);
}

TEST_F(ReplayTest, DeleteExportChecks) {
  uint64_t handle = test::open_c_store(path_, 0);
  ASSERT_NE(handle, 0u);
  qe_delete_request del{};
  del.abi_size = sizeof del;
  qe_write_result result{};
  result.abi_size = sizeof result;
  // The request is zeroed apart from its size, so it names no ids, and that is refused as an empty
  // batch.
  EXPECT_EQ(qe_delete(handle, &del, &result), QE_ERR_EMPTY_BATCH);
  // One id takes two 64-bit words, so this array of two is a single id and `id_count` is 1.
  const uint64_t ids[2] = {0, 9};
  del.ids = ids;
  del.id_count = 1;
  // No such document was ever written, yet the delete succeeds and takes sequence 1 in the log.
  ASSERT_EQ(qe_delete(handle, &del, &result), QE_OK);
  EXPECT_EQ(result.last_seq, 1u);
  ASSERT_EQ(qe_close(handle), QE_OK);

  handle = test::open_c_store(path_, 1);
  ASSERT_NE(handle, 0u);
  // Compared again after the refused calls, to show that neither of them appended to the log.
  const auto log_size = stdfs::file_size(path_ + "/wal.qe");
  EXPECT_EQ(qe_delete(handle, &del, &result), QE_ERR_ACCESS_MODE);
  qe_seal_request seal{16, 0, 0};
  qe_seal_result sealed{16, 0, 0};
  EXPECT_EQ(qe_seal(handle, &seal, &sealed), QE_ERR_ACCESS_MODE);
  EXPECT_EQ(stdfs::file_size(path_ + "/wal.qe"), log_size);
  ASSERT_EQ(qe_close(handle), QE_OK);
}


// A replayed upsert retires only the sealed rows of its id that carry a
// lower revision; a replayed delete every one.
TEST_F(ReplayTest, PendingUpsertsRetireOnlyLowerSealedRevisions) {
  {
    auto store = open();
    // These become the sealed revisions: 5, 9, 7 and 2 for ids 1 to 4.
    upsert(*store, {doc(1, 5), doc(2, 9), doc(3, 7), doc(4, 2)});
    ASSERT_TRUE(seal_active_segment(*store, nullptr, *fs_).ok());
    std::vector<WalPayloadRecord> records;
    // The log then holds revision 7 for ids 1 to 3. Sealed revision 5 is lower and is retired; 9
    // is higher and 7 is equal, so both stay alive. Id 4 gets a delete, which retires its row
    // whatever the revision.
    for (uint64_t id : {1, 2, 3}) records.push_back(encode_write_record(doc(id, 7)).value());
    auto members = split_wal_batch_into_members(std::move(records));
    ASSERT_TRUE(members.ok());
    append_raw(*store, members.value());
    auto payload = encode_wal_delete_payload({id_of(4)});
    ASSERT_TRUE(payload.ok());
    ASSERT_TRUE(append_wal_delete_record(*store->wal_writer, payload.value()).ok());
  }
  auto store = open();
  ASSERT_NE(store, nullptr);
  auto view = pin_read_view(*store);
  ASSERT_TRUE(view.ok());
  const SnapshotSegmentList& segments = *view.value().snapshot->segments;
  ASSERT_EQ(segments.segments.size(), 1u);
  // The sealed rows are checked directly, because a lookup by id would also take in the rows that
  // replay put in the active segment.
  auto alive = read_alive_region(*segments.segments[0]);
  ASSERT_TRUE(alive.ok());
  for (const auto& [id, live] : std::vector<std::pair<uint64_t, bool>>{{1, false}, {2, true}, {3, true}, {4, false}}) {
    auto rows = find_sealed_rows_for_ids(segments, std::vector<DocId>{id_of(id)});
    ASSERT_TRUE(rows.ok());
    // The lookup returns a row whether or not it is alive, so each id yields exactly one here and
    // the alive set decides the outcome.
    ASSERT_EQ(rows.value().size(), 1u) << id;
    EXPECT_EQ(alive.value().alive.contains(rows.value()[0].row), live) << id;
  }
}

}  // namespace
}  // namespace qe
