// The write path: accounted copies, row append and replace, revisions and
// conditions, log records, sealed-segment mutation, the reopen-required
// state and the store-wide vector dimension.
#include <xxhash.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "fts/lexical_map_compare.h"
#include "higher_error_status.h"
#include "manifest/manifest_file.h"
#include "segment/rewriter_fixture.h"
#include "store/active_lexical_map.h"
#include "store/active_segment_append.h"
#include "store/active_segment_copy.h"
#include "store/reopen_required.h"
#include "store/sealed_mutation.h"
#include "store/store.h"
#include "store/upsert.h"
#include "support/recording_file_system.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

namespace fs = std::filesystem;

// Without `text` the record has no text at all, while an empty string gives it text that is
// present but has no bytes.
WriteDocument doc(uint64_t low, uint64_t revision, std::vector<float> vector, std::optional<std::string> text = {}) {
  WriteDocument d;
  d.record.id = doc_id_from_halves(0, low);
  d.record.revision = revision;
  d.record.vector = std::move(vector);
  d.record.metadata = std::string();
  d.record.timestamp = int64_t(low);
  if (text) d.record.text = Bytes(text->begin(), text->end());
  return d;
}

// Only the first component varies, so one float is enough to tell which version of a document is
// stored.
std::vector<float> vec4(float a = 0.5f) { return {a, 0.5f, 0.5f, 0.5f}; }

// Reads the active segment's share alone, so charges of other components do not disturb the
// comparisons.
uint64_t active_bytes(const MemoryAccountant& accountant) {
  return accountant.read_counters().value().component_bytes[size_t(MemoryComponent::ActiveSegment)];
}

// Gives each test a private root directory, a file system that records its operations and can be
// told to fail, and helpers that write through the public upsert call.
class WritePathTest : public ::testing::Test {
 protected:
  // The store is not opened here, so a test or a derived fixture can choose options or put files
  // in place first.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qe-write-path-XXXXXX").string();
    // mkdtemp fills in the name inside the string's own buffer, so `pattern` holds the real path
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    path_ = root_ + "/store";
    fs_ = std::make_shared<RecordingFileSystem>();
  }
  void TearDown() override {
    // The result is ignored because some tests leave the store in a state where closing may fail;
    // those that already closed it have reset the pointer.
    if (store_) (void)store_->close_store();
    // The store is destroyed before its directory is removed.
    store_.reset();
    fs::remove_all(root_);
  }

  void open(OpenOptions options = {}) {
    auto opened = open_store(path_, std::move(options), fs_, create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
  }

  // Hands the error back unchanged, for tests that expect a refusal; write_ok is for writes that
  // must succeed.
  Result<WriteOutcome, IngestError> write(std::vector<WriteDocument> documents,
                                          std::optional<EpochIdentity> stamp = {}) {
    return upsert_documents(*store_, WriteRequest{stamp, std::move(documents)});
  }
  WriteOutcome write_ok(std::vector<WriteDocument> documents, std::optional<EpochIdentity> stamp = {}) {
    auto written = write(std::move(documents), stamp);
    EXPECT_TRUE(written.ok()) << written.error().message();
    // A failed write yields a default outcome after the failure was recorded, so the test goes on
    // without reading a missing value.
    return written.ok() ? written.value() : WriteOutcome{};
  }
  // The reference points into the segment the store holds at this moment. A write may install
  // another one, so call this again after each write instead of keeping the reference.
  const ActiveSegment& active() { return *store_->active_slot().value().segment; }

  // Marks the rows of `ids` deleted in the installed segment, as a delete
  // by id installs it.
  void mark_deleted(std::vector<DocId> ids) {
    // The marks go onto a clone, and the installed segment is not modified.
    auto cloned = clone_active_segment_accounted(active(), ids, store_->accountant);
    ASSERT_TRUE(cloned.ok());
    // Segment and generation change under one lock, so that a reader taking it sees a matching
    // pair. No log record is written, so marks made this way would not be replayed.
    std::lock_guard<std::mutex> lock(store_->active_mutex.raw());
    store_->active = cloned.value().copy;
    store_->active_generation += 1;
  }

  std::vector<RetainedWalRecord> log_records() {
    auto records = collect_retained_wal_records(*store_->wal_writer, 1, 1000);
    EXPECT_TRUE(records.ok());
    return records.ok() ? records.value() : std::vector<RetainedWalRecord>{};
  }

  std::string root_;
  std::string path_;
  std::shared_ptr<RecordingFileSystem> fs_;
  std::unique_ptr<Store> store_;
};

// ---- accounted copies and row operations ----

TEST(ActiveSegmentCopyTest, ReplacingAVariableLengthRowShiftsTheLaterRows) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto span_of = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // The first row has 5 bytes and the original ends are 5, 8 and 12. Two bytes move the later ends
  // down by 3 to 5 and 9; eight bytes move them up by 3 to 11 and 15.
  for (const auto& [replacement, want_ends, want] :
       std::vector<std::tuple<std::string, std::vector<uint64_t>, std::string>>{
           {"xy", {2, 5, 9}, "xybbbcccc"}, {"12345678", {8, 11, 15}, "12345678bbbcccc"}}) {
    ActiveBytesColumn column;
    column.use_accountant(accountant);
    for (std::string row : {"aaaaa", "bbb", "cccc"}) ASSERT_TRUE(column.append_row(span_of(row)).ok());
    ActiveBytesColumn fork = column;  // a later version shares the chunk
    ASSERT_TRUE(fork.replace_row(0, span_of(replacement)).ok());
    EXPECT_EQ(fork.global_ends(), want_ends);
    const std::vector<uint8_t> bytes = fork.gather_bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want);
    // The earlier version still reads its own rows.
    EXPECT_EQ(column.global_ends(), (std::vector<uint64_t>{5, 8, 12}));
    const std::vector<uint8_t> old = column.gather_bytes();
    EXPECT_EQ(std::string(old.begin(), old.end()), "aaaaabbbcccc");
  }
}

TEST(ActiveSegmentCopyTest, RowsAppendReplaceAndCloneWithDeletes) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto empty = new_empty_active_segment();
  std::vector<WriteDocument> docs{doc(1, 1, vec4()), doc(2, 1, vec4()), doc(3, 1, vec4()),
                                  doc(4, 1, vec4(), "four")};
  docs[3].record.attributes_given = true;  // an empty list materializes the columns
  // Room for all four documents is reserved and charged up front, before the first row is
  // appended.
  auto copy = reserve_active_working_copy(*empty, 4, docs, accountant).value();
  for (const auto& d : docs) ASSERT_TRUE(append_active_document(*copy, d, accountant, nullptr).ok());
  EXPECT_EQ(std::vector<uint8_t>(copy->text_present.begin(), copy->text_present.end()),
            (std::vector<uint8_t>{0, 0, 0, 1}));
  // Rows without text have zero length, so their ends stay at 0 until "four" adds 4; the separate
  // presence flags are what tell a missing text from an empty one.
  EXPECT_EQ(copy->text.global_ends(), (std::vector<uint64_t>{0, 0, 0, 4}));
  // An empty attribute list takes 4 bytes. The first three rows were stored without the column,
  // and get their 4 bytes too once the fourth one brings it in.
  EXPECT_EQ(copy->attributes.global_ends(), (std::vector<uint64_t>{4, 8, 12, 16}));
  EXPECT_EQ(copy->dims, 4u);
  // Ids are unique: an existing id must be replaced, not appended.
  auto again = append_active_document(*copy, docs[0], accountant, nullptr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "store lifecycle synchronization poisoned: revision handling not yet admitted");
  // Another dimension is refused before any column of the row is written.
  auto wrong = append_active_row(*copy, doc(9, 1, {1.0f, 0.0f}));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "active vector dimension 4 does not match 2");
  // Still four rows, so neither refused append left a partial row behind.
  EXPECT_EQ(copy->row_count(), 4u);

  // Deleting id 2 twice marks row 1 once and lists it twice.
  const DocId two = doc_id_from_halves(0, 2);
  const DocId absent = doc_id_from_halves(0, 77);
  const std::vector<DocId> ids{two, absent, two};
  auto cloned = clone_active_segment_accounted(*copy, ids, accountant).value();
  // The id that is not in the segment adds no entry, and the repeated one is listed at each
  // occurrence while the deleted set holds row 1 once.
  EXPECT_EQ(cloned.affected_rows, (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(std::vector<uint32_t>(cloned.copy->deleted_rows.begin(), cloned.copy->deleted_rows.end()),
            (std::vector<uint32_t>{1}));

  // Replacing the deleted row with longer text revives it in place.
  std::vector<WriteDocument> next{doc(2, 2, vec4(0.25f), "second text")};
  auto work = reserve_active_working_copy(*cloned.copy, 4, next, accountant).value();
  ASSERT_TRUE(replace_active_document(*work, 1, next[0], accountant, nullptr).ok());
  EXPECT_TRUE(work->deleted_rows.empty());
  EXPECT_EQ(work->revisions[1], 2u);
  // The new text has 11 bytes, so row 1 ends at 11, the empty row 2 stays at 11 and "four" moves
  // on to 15.
  EXPECT_EQ(work->text.global_ends(), (std::vector<uint64_t>{0, 11, 11, 15}));
  EXPECT_EQ(read_active_row_text(*work, 3).value(), std::optional<std::string_view>("four"));
  // Vectors lie one after another with four floats each, so index 4 is the first component of row
  // 1.
  EXPECT_EQ(work->vectors[4], 0.25f);
}

TEST(ActiveSegmentCopyTest, ABudgetRefusalLeavesTheAccountantAsItWas) {
  // The 200 vectors of 16 bytes and 200 ids of 16 bytes come to 6400 bytes, well above the 4096
  // allowed.
  auto accountant = MemoryAccountant::create(4096, kUnlimitedBudget);
  auto empty = new_empty_active_segment();
  std::vector<WriteDocument> docs;
  for (uint64_t i = 0; i < 200; ++i) docs.push_back(doc(i + 1, 1, vec4()));
  const uint64_t before = active_bytes(*accountant);
  auto refused = reserve_active_working_copy(*empty, 4, docs, accountant);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("store active segment allocation needs"), std::string::npos);
  // Whatever was charged before the refusal must have been returned, or failed writes would use up
  // the budget over time.
  EXPECT_EQ(active_bytes(*accountant), before);
  // A zero-dimension batch is the vector error.
  auto zero = reserve_active_working_copy(*empty, 0, docs, accountant);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "ingest vector: quantization vector must not be empty");
}

TEST(ActiveSegmentCopyTest, TheLexicalMapIsChargedAndItsRefusalComesBeforeInstalling) {
  std::string text;
  // Distinct words make the map large next to the other columns, so that the tight budget below
  // can fall between the two.
  for (int i = 0; i < 200; ++i) text += "word" + std::to_string(i) + " ";
  const std::vector<WriteDocument> docs{doc(1, 1, vec4(), text)};
  auto empty = new_empty_active_segment();
  // Unlimited: the map is charged at its estimate.
  auto unlimited = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto copy = reserve_active_working_copy(*empty, 4, docs, unlimited).value();
  // Measured after the columns are reserved and before any text is indexed, which separates their
  // cost from the map's.
  const uint64_t columns = active_bytes(*unlimited);
  ASSERT_TRUE(append_active_document(*copy, docs[0], unlimited, nullptr).ok());
  const uint64_t map_bytes = copy->lexical_map.estimated_bytes();
  ASSERT_GT(map_bytes, 0u);
  ASSERT_TRUE(copy->lexical_reservation);
  EXPECT_EQ(copy->lexical_reservation->bytes(), map_bytes);
  EXPECT_EQ(active_bytes(*unlimited), columns + map_bytes);

  // A budget with room for the columns but not the map refuses the document.
  auto tight = MemoryAccountant::create(columns + map_bytes / 2, kUnlimitedBudget);
  auto work = reserve_active_working_copy(*empty, 4, docs, tight).value();
  auto refused = append_active_document(*work, docs[0], tight, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("store active segment allocation needs"), std::string::npos);
  EXPECT_FALSE(work->lexical_reservation);
  // Dropping the copy brings the count to 0, which shows that the remaining charges belonged to
  // the copy itself.
  work.reset();
  EXPECT_EQ(active_bytes(*tight), 0u);
}

// ---- revisions, conditions and records ----

TEST_F(WritePathTest, RevisionsDecideWhichVersionWins) {
  open();
  const WriteOutcome first = write_ok({doc(7, 5, vec4())});
  EXPECT_EQ(first.last_seq, 1u);
  EXPECT_EQ(first.generation, 1u);
  // This second write takes sequence 2 and generation 2, so the skip below can be told apart: it
  // must answer with sequence 1 but generation 2.
  write_ok({doc(8, 1, vec4())});

  // Equal: skipped, with the stored version's log sequence and the
  // unchanged generation.
  const WriteOutcome skipped = write_ok({doc(7, 5, vec4(0.9f))});
  EXPECT_EQ(skipped.last_seq, 1u);
  EXPECT_EQ(skipped.generation, 2u);
  // The first component is still 0.5 and not the 0.9 that was offered.
  EXPECT_EQ(active().vectors[0], 0.5f);

  // Lower: stale, nothing changes.
  auto stale = write({doc(7, 4, vec4())});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "document 7 revision 4 is stale; current revision is 5");
  EXPECT_EQ(map_ingest_error_to_status(stale.error()).status(), QE_ERR_STALE_REVISION);

  // The same id twice: one row holding the second document.
  const WriteOutcome twice = write_ok({doc(9, 1, vec4()), doc(9, 2, vec4(0.1f))});
  EXPECT_EQ(twice.last_seq, 4u);
  EXPECT_EQ(active().row_count(), 3u);
  EXPECT_EQ(active().revisions[2], 2u);
  EXPECT_EQ(active().log_seqs[2], 4u);
  // Id 10 is not stored yet, so the second document is stale only against the first one of its own
  // batch.
  auto decreasing = write({doc(10, 2, vec4()), doc(10, 1, vec4())});
  ASSERT_FALSE(decreasing.ok());
  EXPECT_EQ(decreasing.error().kind(), IngestError::Kind::StaleRevision);
}

TEST_F(WritePathTest, DeletedRowsAreSkippedAtTheirRevisionAndRevivedAbove) {
  open();
  write_ok({doc(7, 5, vec4()), doc(8, 1, vec4())});
  // Deletes row 0 without a log record; the generation is read afterwards because the helper
  // raises it.
  mark_deleted({doc_id_from_halves(0, 7)});
  const uint64_t generation = store_->active_slot().value().generation;

  // ABSENT passes on a deleted document; its equal revision is still skipped.
  WriteDocument absent = doc(7, 5, vec4());
  absent.condition = RevisionCondition::absent();
  const WriteOutcome skipped = write_ok({absent});
  EXPECT_EQ(skipped.generation, generation);
  EXPECT_TRUE(is_active_row_deleted(active(), 0));

  // EXACTLY on a deleted document: no live version.
  WriteDocument exactly = doc(7, 6, vec4());
  exactly.condition = RevisionCondition::exactly(5);
  // Document 8 is placed first and would merely be skipped, so the failing one has index 1, which
  // the message must name.
  auto failed = write({doc(8, 1, vec4()), exactly});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "revision condition failed for document 7 at batch index 1: expected revision 5, no live document exists");
  EXPECT_EQ(map_ingest_error_to_status(failed.error()).status(), QE_ERR_REVISION_CONFLICT);

  // A higher revision revives the same row.
  write_ok({doc(7, 6, vec4(0.25f))});
  // Revival reuses row 0, so the count stays at two and the deletion mark is gone.
  EXPECT_EQ(active().row_count(), 2u);
  EXPECT_FALSE(is_active_row_deleted(active(), 0));
  EXPECT_EQ(active().revisions[0], 6u);

  // Conditions on a live document.
  WriteDocument wrong = doc(8, 2, vec4());
  // The condition is compared with the stored revision 1, not with the new revision 2 that the
  // document brings.
  wrong.condition = RevisionCondition::exactly(3);
  auto mismatch = write({wrong});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(),
            "revision condition failed for document 8 at batch index 0: expected revision 3, current revision is 1");
  WriteDocument present = doc(8, 2, vec4());
  present.condition = RevisionCondition::absent();
  auto live = write({present});
  ASSERT_FALSE(live.ok());
  EXPECT_EQ(live.error().message(),
            "revision condition failed for document 8 at batch index 0: expected no live document, current revision "
            "is 1");
}

TEST_F(WritePathTest, OneDocumentIsOneRecordAndABatchIsItsMembers) {
  open();
  write_ok({doc(1, 1, vec4())});
  const WriteOutcome batch = write_ok({doc(2, 1, vec4()), doc(3, 1, vec4()), doc(4, 1, vec4())});
  EXPECT_EQ(batch.last_seq, 4u);
  std::vector<std::pair<uint64_t, uint16_t>> seen;
  for (const auto& r : log_records()) seen.emplace_back(r.sequence, r.kind);
  // A document written alone has kind 7 and the members of a batch have kind 8, each with a
  // sequence of its own.
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint16_t>>{{1, 7}, {2, 8}, {3, 8}, {4, 8}}));
  // Each row remembers the sequence of its own record rather than the last one of the batch.
  EXPECT_EQ(std::vector<uint64_t>(active().log_seqs.begin(), active().log_seqs.end()),
            (std::vector<uint64_t>{1, 2, 3, 4}));

  // An empty batch is refused with its own status instead of succeeding without effect.
  auto empty = write({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(map_ingest_error_to_status(empty.error()).status(), QE_ERR_EMPTY_BATCH);
}

// The frames a write lays out in place are its records encoded one by one:
// members with their index and count, and kind 7 for a batch whose other
// documents were skipped.
TEST_F(WritePathTest, LogFramesAreTheRecordsEncodedOneByOne) {
  open();
  const std::vector<WriteDocument> batch = {doc(1, 1, vec4(), "first text"), doc(2, 1, vec4(0.25f)),
                                            doc(3, 1, vec4(), "third")};
  write_ok(batch);
  // Documents 1 and 3 come with their stored revision and are skipped, although the third has lost
  // its text. That leaves document 2 as the only one to log.
  const std::vector<WriteDocument> mostly_skipped = {doc(1, 1, vec4(), "first text"),
                                                     doc(2, 2, vec4(0.75f), "second, replaced"), doc(3, 1, vec4())};
  write_ok(mostly_skipped);
  std::vector<WalPayloadRecord> expected;
  for (const WriteDocument& d : batch) expected.push_back(encode_write_record(d).value());
  // Splitting turns the three records into batch members with index and count, the form in which
  // they are expected in the log.
  expected = split_wal_batch_into_members(std::move(expected)).value();
  // Added after the split, so it keeps the form of a single record.
  expected.push_back(encode_write_record(mostly_skipped[1]).value());

  const std::vector<RetainedWalRecord> records = log_records();
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < records.size(); ++i) {
    Bytes frame;
    // Sequences start at 1 in a new store, so record i was framed with sequence i + 1.
    ASSERT_TRUE(encode_wal_frame(expected[i].payload, i + 1, expected[i].kind, frame).ok());
    // A retained record is a range within a shared buffer, so only the bytes from start to end are
    // compared.
    EXPECT_EQ(Bytes(records[i].bytes->begin() + records[i].start, records[i].bytes->begin() + records[i].end), frame)
        << "record " << i;
  }
}

TEST_F(WritePathTest, AFailedWriteChangesNothingOnDiskOrInMemory) {
  open();
  write_ok({doc(1, 1, vec4(), "text")});
  // Four measurements before the failures: charged memory, log length, the installed segment with
  // its generation, and the number of file system operations.
  const uint64_t bytes = active_bytes(*store_->accountant);
  const uint64_t wal_len = fs::file_size(path_ + "/wal.qe");
  const auto slot = store_->active_slot().value();
  const size_t events = fs_->events().size();

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The first two batches open with a valid document, so the failure comes after work has begun
  // and that work must be undone.
  for (auto batch : std::vector<std::vector<WriteDocument>>{
           {doc(2, 1, vec4(), "new"), doc(3, 1, {nan, 0.5f, 0.5f, 0.5f})},  // after the copy is made
           {doc(2, 1, vec4()), doc(1, 0, vec4())},                          // stale after the copy
           {doc(2, 1, {1.0f, 0.0f})},                                       // dimension
       }) {
    auto failed = write(std::move(batch));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(active_bytes(*store_->accountant), bytes);
    EXPECT_EQ(fs::file_size(path_ + "/wal.qe"), wal_len);
    // The pointer itself is compared: the same segment must still be installed, not an equal copy.
    EXPECT_EQ(store_->active_slot().value().segment, slot.segment);
    EXPECT_EQ(store_->active_slot().value().generation, slot.generation);
    // No further operation was recorded, so each failure came before anything was sent to the file
    // system.
    EXPECT_EQ(fs_->events().size(), events);
  }
  // The loop checks only that nothing changed; the kind of the error is checked here and below.
  auto nan_doc = write({doc(3, 1, {nan, 0.5f, 0.5f, 0.5f})});
  EXPECT_EQ(nan_doc.error().kind(), IngestError::Kind::Vector);
  auto dims = write({doc(2, 1, {1.0f, 0.0f})});
  EXPECT_EQ(map_ingest_error_to_status(dims.error()).status(), QE_ERR_DIMENSION_MISMATCH);
}

// The store's dimension is tested where the first document is written, so
// conditions, stale revisions and skips answer before it.
TEST_F(WritePathTest, TheDimensionIsTestedAtTheFirstWrittenDocument) {
  open();
  write_ok({doc(1, 2, vec4())});
  const std::vector<float> three{1.0f, 0.0f, 0.0f};
  // Document 1 is live at revision 2, so this condition fails, although the vector has the wrong
  // dimension too.
  WriteDocument absent = doc(1, 3, three);
  absent.condition = RevisionCondition::absent();
  struct Case {
    std::vector<WriteDocument> batch;
    std::optional<IngestError::Kind> kind;  // none: success
  };
  // In the last case the first document is skipped despite its three components, and the error
  // comes from the second, which would be a new row.
  const std::vector<Case> cases{
      {{doc(1, 2, three)}, std::nullopt},                                // skipped: equal revision
      {{doc(1, 1, three)}, IngestError::Kind::StaleRevision},            // stale before written
      {{absent}, IngestError::Kind::RevisionCondition},                  // conditions come first
      {{doc(1, 2, three), doc(2, 1, three)}, IngestError::Kind::Store},  // the first written one
  };
  for (const Case& c : cases) {
    auto written = write(c.batch);
    if (!c.kind) {
      ASSERT_TRUE(written.ok()) << written.error().message();
      // Generation and sequence are those of the very first write, so a skipped document with a
      // foreign dimension left no trace.
      EXPECT_EQ(written.value().generation, 1u);
      EXPECT_EQ(written.value().last_seq, 1u);
      continue;
    }
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind(), *c.kind) << written.error().message();
  }
  auto wrong = write({doc(2, 1, three)});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "active vector dimension 4 does not match 3");
  EXPECT_EQ(store_->active_slot().value().generation, 1u);
}

TEST_F(WritePathTest, NormalizedEpochsTestUnitNormsAndFixTheDimension) {
  DeclaredEpoch declared = make_fixed_epoch_identity("unit-model", 4, 1);
  const EpochIdentity identity = epoch_identity_of_declaration(declared);
  open(set_open_epoch_declaration(OpenOptions{}, declared));

  // A squared norm of 1.0009 passes and 1.0015 does not, so the accepted limit lies between them.
  // Both values go through a float square root, which is why the message is compared only up to
  // 1.001.
  const float ok_norm = std::sqrt(1.0009f);
  write_ok({doc(1, 1, {ok_norm, 0, 0, 0})}, identity);
  auto too_long = write({doc(2, 1, {std::sqrt(1.0015f), 0, 0, 0})}, identity);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message().rfind("ingest vector: declared L2-normalized vector has squared norm 1.001", 0),
            0u)
      << too_long.error().message();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto not_finite = write({doc(3, 1, {nan, 0, 0, 0})}, identity);
  ASSERT_FALSE(not_finite.ok());
  EXPECT_EQ(not_finite.error().kind(), IngestError::Kind::Vector);
  // NaN gets an error of its own and not a norm message, even though its squared norm could not
  // pass either.
  EXPECT_EQ(not_finite.error().message().find("squared norm"), std::string::npos);

  // The stamp is required, and must match.
  EXPECT_EQ(write({doc(4, 1, {1, 0, 0, 0})}).error().kind(), IngestError::Kind::EpochRequired);
  // The declared dimension holds before any row exists in a fresh store.
  store_.reset();
  fs::remove_all(path_);
  open(set_open_epoch_declaration(OpenOptions{}, declared));
  // No row has been written that could fix a dimension, so the 4 in the message can only come from
  // the declaration.
  auto wrong = write({doc(5, 1, {1, 0, 0})}, identity);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "active vector dimension 4 does not match 3");
  EXPECT_EQ(map_ingest_error_to_status(wrong.error()).status(), QE_ERR_DIMENSION_MISMATCH);
}

// ---- sealed segments ----

class SealedWriteTest : public WritePathTest {
 protected:
  // A store whose manifest lists one Bit4 segment of four rows (ids 0xD0..r,
  // revisions 1000 + r, dimension 8), the first row dead.
  void SetUp() override {
    // The base sets the paths and the recording file system that the following steps use.
    WritePathTest::SetUp();
    // The store has not been opened yet, so its directory has to be created before the segment is
    // written into it.
    fs::create_directories(path_);
    rewriter_testing::RichSegment segment(3, QuantizationScheme::Bit4, 4, 8);
    segment.dead = {0};
    auto sealed = segment.write(path_);
    ASSERT_NE(sealed, nullptr);
    old_id_ = segment.id;
    Manifest manifest;
    manifest.generation = 1;
    manifest.schema = rewriter_testing::rich_schema();
    manifest.segments.push_back(sealed->meta);
    // Written through the plain file system, so these preparations do not show up among the
    // recorded operations.
    ASSERT_TRUE(write_manifest_file(os_file_system(), path_, manifest, SyncMode::None, SyncMode::None).ok());
    // Opened last, because the segments are mapped from the manifest that is on disk at that time.
    open();
  }

  // The first byte is 0xD0 and the last is the row, which matches the ids the layout writes, so
  // these documents meet the sealed rows.
  static DocId sealed_id(uint8_t row) {
    DocId d{};
    d[0] = 0xD0;
    d[15] = row;
    return d;
  }
  static WriteDocument sealed_doc(uint8_t row, uint64_t revision) {
    // The placeholder id 0 is replaced on the next line; the eight components match the dimension
    // of the sealed segment.
    WriteDocument d = doc(0, revision, std::vector<float>(8, 0.25f));
    d.record.id = sealed_id(row);
    return d;
  }
  std::string file_of(const SegmentId& id) const { return path_ + "/" + format_segment_file_name(id); }

  SegmentId old_id_;
};

// Computes the expected id of a rewritten segment independently: eight bytes of generation, then
// eight bytes of the old id's hash under the given seed.
SegmentId golden_rewrite_id(const SegmentId& old_id, uint64_t generation, uint64_t seed) {
  SegmentId id;
  const uint64_t hash = XXH3_64bits_withSeed(old_id.bytes.data(), 16, seed);
  for (int i = 0; i < 8; ++i) {
    // The highest byte goes first. For generation 2 the shift reaches 0 at i = 7, so bytes 0 to 6
    // are 0 and byte 7 is 2.
    id.bytes[i] = static_cast<uint8_t>(generation >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(hash >> (56 - 8 * i));
  }
  return id;
}

TEST_F(SealedWriteTest, SealedVersionsTakePartInRevisionOrdering) {
  // Equal skips with the snapshot's absorbed sequence; lower is stale; a
  // dead sealed row counts as well.
  const WriteOutcome skipped = write_ok({sealed_doc(1, 1001), sealed_doc(0, 1000)});
  EXPECT_EQ(skipped.generation, 1u);
  // The manifest was written with no absorbed sequence set, so the skip answers with 0 although
  // the rows exist.
  EXPECT_EQ(skipped.last_seq, 0u);
  EXPECT_EQ(write({sealed_doc(1, 1000)}).error().kind(), IngestError::Kind::StaleRevision);
  EXPECT_EQ(write({sealed_doc(0, 999)}).error().kind(), IngestError::Kind::StaleRevision);
  // The dimension the sealed segment fixed holds while the active segment
  // is empty.
  auto wrong = write({doc(1, 1, vec4())});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "active vector dimension 8 does not match 4");
  // A dead sealed row's document becomes a new active row; no file changes.
  write_ok({sealed_doc(0, 1001)});
  // Row 0 was already dead, so there is nothing to mark in the sealed file, and the snapshot keeps
  // the segment under its old id.
  EXPECT_TRUE(fs::exists(file_of(old_id_)));
  EXPECT_EQ(store_->published_snapshot().value()->segments->segments[0]->meta.id, old_id_);
}

TEST_F(SealedWriteTest, ASupersededSealedRowIsRewrittenDeadUnderANewId) {
  // Row 1 is alive at revision 1001, so 1002 supersedes it and the write has to replace the
  // segment file as well as append a row.
  const WriteOutcome written = write_ok({sealed_doc(1, 1002)});
  EXPECT_EQ(written.generation, 2u);
  EXPECT_EQ(written.last_seq, 1u);
  const SegmentId new_id = golden_rewrite_id(old_id_, 2, 1);  // durable 0 + 1

  auto manifest = read_manifest_file(os_file_system(), path_ + "/manifest.qe", 1);
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest.value().generation, 2u);
  ASSERT_EQ(manifest.value().segments.size(), 1u);
  EXPECT_EQ(manifest.value().segments[0].id, new_id);
  // The dead row stays in the file, so the count is still four; only the alive set shrinks.
  EXPECT_EQ(manifest.value().segments[0].row_count, 4u);
  EXPECT_TRUE(fs::exists(file_of(new_id)));
  // No view was open, so the replaced file could be removed at once.
  EXPECT_FALSE(fs::exists(file_of(old_id_)));

  auto snapshot = store_->published_snapshot().value();
  EXPECT_EQ(snapshot->generation, 2u);
  const SealedSegment& rewritten = *snapshot->segments->segments[0];
  EXPECT_EQ(rewritten.meta.id, new_id);
  auto alive = read_alive_region(rewritten);
  ASSERT_TRUE(alive.ok());
  // Row 0 was dead from the start and row 1 has just been superseded, which leaves rows 2 and 3.
  EXPECT_EQ(alive.value().alive.cardinality(), 2u);
  EXPECT_TRUE(alive.value().alive.contains(2));
  EXPECT_TRUE(alive.value().alive.contains(3));
  EXPECT_EQ(active().row_count(), 1u);
  EXPECT_EQ(store_->active_slot().value().generation, 2u);

  // A frozen view keeps every replaced file.
  store_->open_view_counter->store(1);
  write_ok({sealed_doc(2, 1010)});
  // The previous write left the log at sequence 1, so the seed is now 1 + 1 = 2, and the
  // generation goes from 2 to 3.
  const SegmentId third = golden_rewrite_id(new_id, 3, 2);
  EXPECT_TRUE(fs::exists(file_of(third)));
  EXPECT_TRUE(fs::exists(file_of(new_id)));
  // Cleared again so that TearDown closes a store without open views.
  store_->open_view_counter->store(0);
}

TEST_F(SealedWriteTest, AFailedManifestWriteAfterTheLogAppendRequiresAReopen) {
  // The rewritten segment's rename passes; the manifest's fails.
  fs_->fail_next(FsOp::Rename, 1);
  auto failed = write({sealed_doc(1, 1002)});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("manifest"), std::string::npos) << failed.error().message();
  // The record is in the log although the write reported an error, so the failure does not mean
  // that the document is lost.
  EXPECT_EQ(log_records().size(), 1u);  // durable, not installed
  EXPECT_TRUE(store_->reopen_required.load());
  EXPECT_EQ(store_->active_slot().value().generation, 1u);

  // Every later write is refused until the store is reopened.
  auto refused = write({doc(1, 1, std::vector<float>(8, 0.25f))});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kReopenRequiredMessage);
  EXPECT_EQ(map_ingest_error_to_status(refused.error()).status(), QE_ERR_IO);
  EXPECT_FALSE(check_store_not_reopen_required(*store_).ok());
}

TEST_F(SealedWriteTest, AReopenCompletesTheUninstalledWriteThroughReplay) {
  // Repeats the failure of the previous test: the log has the record, but the manifest still lists
  // the old segment.
  fs_->fail_next(FsOp::Rename, 1);
  ASSERT_FALSE(write({sealed_doc(1, 1002)}).ok());
  // Closing works even in the state that requires a reopen.
  ASSERT_TRUE(store_->close_store().ok());
  store_.reset();

  open();
  EXPECT_FALSE(store_->reopen_required.load());
  // The row comes from the log, since the failed write did not install it.
  ASSERT_EQ(active().row_count(), 1u);
  EXPECT_EQ(active().ids[0], sealed_id(1));
  EXPECT_EQ(active().revisions[0], 1002u);
  // The superseded sealed row is no longer alive.
  auto snapshot = store_->published_snapshot().value();
  auto alive = read_alive_region(*snapshot->segments->segments[0]);
  ASSERT_TRUE(alive.ok());
  // Replay also finished the sealed half of the write. Otherwise document 1 would be live twice,
  // in the sealed segment and in the active one.
  EXPECT_FALSE(alive.value().alive.contains(1));
  EXPECT_TRUE(alive.value().alive.contains(2));
  // And the store takes writes again.
  write_ok({sealed_doc(3, 2000)});
}

TEST_F(WritePathTest, ABatchIndexesTextAsOneDocumentCallsDo) {
  // A batch large enough to merge its text term by term, against the same
  // documents written one per call: the same map, list numbers and charge.
  // The first rows have no text (the text columns appear mid-batch) and
  // later ones replace earlier rows of the same batch (the merge runs
  // before each replacement).
  const char* words[] = {"river", "stone", "light", "rivers", "stones", "quiet", "under", "over"};
  std::vector<WriteDocument> documents;
  for (uint64_t i = 0; i < 400; ++i) {
    // Ids wrap after 330, so documents 330 to 399 carry ids 1 to 70 again, with revision 2 from
    // the division below.
    const uint64_t id = 1 + i % 330;
    std::optional<std::string> text;
    if (i >= 4) {
      text = std::string(words[i % 8]) + " " + words[(i * 5) % 8] + " word" + std::to_string(i % 97);
      // Every eleventh document from 11 on has empty text, which is present and must be treated
      // differently from the missing text of the first four.
      if (i % 11 == 0) text = std::string();
    }
    documents.push_back(doc(id, 1 + i / 330, vec4(float(i % 7) / 7.0f), text));
  }
  // Fails if 400 documents no longer select the batch path, because the comparison would then test
  // one path against itself.
  ASSERT_TRUE(worth_a_text_batch(documents.size()));
  open();
  write_ok(documents);
  // A copy, because the store that owns the map is closed and deleted before the comparison.
  const LexicalMap batched = active().lexical_map;
  ASSERT_TRUE(active().lexical_reservation.has_value());
  const uint64_t charged = active().lexical_reservation->bytes();
  ASSERT_TRUE(store_->close_store().ok());
  store_.reset();
  // The second run needs an empty store, or all its documents would be skipped or stale.
  fs::remove_all(path_);
  open();
  for (const WriteDocument& d : documents) write_ok({d});
  const LexicalMap& plain = active().lexical_map;

  expect_same_lexical_map(batched, plain);
  // The charge must match as well, so that the budget does not depend on how documents were
  // grouped into calls.
  EXPECT_EQ(charged, active().lexical_reservation->bytes());
}

TEST_F(WritePathTest, WrittenDocumentsSurviveCloseAndReopen) {
  open();
  write_ok({doc(1, 1, vec4(), "one"), doc(2, 1, vec4(0.25f))});
  write_ok({doc(1, 2, vec4(0.75f), "one, again")});
  ASSERT_TRUE(store_->close_store().ok());
  store_.reset();
  open();
  // Three documents were logged, but two of them share id 1, so replay ends with two rows as the
  // original store had.
  ASSERT_EQ(active().row_count(), 2u);
  EXPECT_EQ(active().revisions[0], 2u);
  EXPECT_EQ(active().vectors[0], 0.75f);
  EXPECT_EQ(read_active_row_text(active(), 0).value(), std::optional<std::string_view>("one, again"));
  // A document written without text still reads as having none, not as empty text.
  EXPECT_EQ(read_active_row_text(active(), 1).value(), std::optional<std::string_view>());
  // Equal revisions are still skipped after the reopen.
  const uint64_t generation = store_->active_slot().value().generation;
  // The unchanged generation shows that the replayed row kept its revision; a lost one would have
  // let this write through.
  EXPECT_EQ(write_ok({doc(2, 1, vec4())}).generation, generation);
}

}  // namespace
}  // namespace qe
