/*
 * Checks that staging a participant's batch turns its documents, deletes and predicate into log
 * records and a manifest without publishing them. Each test fills a real store in a temporary
 * directory through the ordinary upsert, in places seals it, then hands a batch to the staging
 * call. The result is judged by its record kinds, generation and errors, and by comparing the
 * store's generation and segment file count with values read before staging.
 */
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "store/active_segment_append.h"
#include "store/batch_staging.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "wal/wal_payload.h"

namespace qe {
namespace {

namespace stdfs = std::filesystem;

// The two-component vector gives a fresh store dimension 2, which the dimension test at the end
// depends on.
WriteDocument doc(uint64_t id, uint64_t revision) {
  WriteDocument d;
  d.record.id = doc_id_from_halves(0, id);
  d.record.revision = revision;
  d.record.vector = {0.5f, float(id)};
  return d;
}

// A predicate matching the live rows of fixed ids, as the batch would give it.
StagedPredicateDelete matching(std::set<uint64_t> ids) {
  StagedPredicateDelete predicate;
  predicate.check_columns = [](const Schema&) -> Result<void, std::string> { return Ok{}; };
  // The ids are captured by value because the callback runs after this function has returned. Only
  // the active segment is searched, so an id whose live row is in a sealed segment is not
  // reported.
  predicate.select = [ids](const StoreSnapshot* sealed,
                           const ActiveSegment* active) -> Result<std::vector<DocId>, std::string> {
    std::vector<DocId> out;
    if (active != nullptr)
      for (uint64_t id : ids)
        if (auto row = find_active_row(*active, doc_id_from_halves(0, id)); row && !is_active_row_deleted(*active, *row))
          out.push_back(doc_id_from_halves(0, id));
    (void)sealed;
    return out;
  };
  return predicate;
}

class BatchStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/qe-staging-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    auto opened = open_store(root_ + "/s", OpenOptions{}, shared_os_file_system(), create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
  }
  void TearDown() override {
    // The store goes first, so that it is closed down before its files are removed.
    store_.reset();
    stdfs::remove_all(root_);
  }
  void write(std::vector<WriteDocument> docs) {
    // A failed assertion here returns from this helper only; the calling test carries on.
    ASSERT_TRUE(upsert_documents(*store_, WriteRequest{std::nullopt, std::move(docs)}).ok());
  }
  Result<StagedParticipantWrites, IngestError> stage(ParticipantBatchWrites writes) {
    // Both locals stay alive through the call, which receives a segment and a snapshot taken from
    // them.
    auto slot = store_->active_slot().value();
    auto snapshot = store_->published_snapshot().value();
    return stage_participant_batch_writes(*store_, std::move(writes), slot.segment, slot.generation, *snapshot,
                                          store_->wal_writer->durable_mirror.load());
  }
  uint64_t generation() { return store_->active_slot().value().generation; }
  size_t files() {
    size_t n = 0;
    // The comparison adds 0 or 1, so the log and the manifest in the same directory do not count.
    for (const auto& entry : stdfs::directory_iterator(root_ + "/s")) n += entry.path().extension() == ".qseg";
    return n;
  }
  std::vector<uint16_t> kinds(const StagedParticipantWrites& staged) {
    std::vector<uint16_t> out;
    for (const StagedWalRecord& r : staged.records) out.push_back(r.record.kind);
    return out;
  }

  std::string root_;
  std::unique_ptr<Store> store_;
};

TEST_F(BatchStagingTest, CurrentRevisionsStageNothing) {
  write({doc(1, 1), doc(2, 1)});
  ASSERT_TRUE(seal_active_segment(*store_, nullptr, *store_->file_system).ok());
  // Read after the seal, so that the comparisons below measure staging alone.
  const uint64_t g = generation();
  const size_t segments = files();
  auto staged = stage({{doc(1, 1), doc(2, 1)}, {}, std::nullopt});
  ASSERT_TRUE(staged.ok());
  EXPECT_TRUE(staged.value().records.empty());
  EXPECT_EQ(staged.value().staged_generation, g);
  EXPECT_TRUE(staged.value().prepared_ids.empty());
  EXPECT_EQ(files(), segments);
  EXPECT_EQ(generation(), g);  // nothing published
}

TEST_F(BatchStagingTest, RecordsAndGenerations) {
  struct Case {
    const char* what;
    std::vector<uint64_t> written;
    std::vector<uint64_t> deleted;
    std::set<uint64_t> predicate;  // empty: none
    std::vector<uint16_t> kinds;
    uint64_t generation_steps;
    std::vector<uint64_t> delete_list;
  };
  // All documents together take one generation step and the deletes one more: the first case ends
  // at g + 2, while two documents without a delete end at g + 1. Its predicate finds 5 only
  // because the batch's own document is already visible to it, since the store held just 7.
  const Case cases[] = {
      {"written and matched", {5}, {}, {5}, {kWalKindDocument, kWalKindDelete}, 2, {5}},
      {"explicit and matched once", {}, {7}, {7}, {kWalKindDelete}, 1, {7}},
      {"documents only", {5, 6}, {}, {}, {kWalKindDocument, kWalKindDocument}, 1, {}},
  };
  for (const Case& c : cases) {
    // Replaces the store for every case, so that rows and generations do not carry over. The
    // framework's own TearDown removes the last one.
    TearDown();
    SetUp();
    write({doc(7, 1)});
    const uint64_t g = generation();
    ParticipantBatchWrites writes;
    for (uint64_t id : c.written) writes.documents.push_back(doc(id, 1));
    for (uint64_t id : c.deleted) writes.delete_ids.push_back(doc_id_from_halves(0, id));
    if (!c.predicate.empty()) writes.predicate = matching(c.predicate);
    auto staged = stage(std::move(writes));
    ASSERT_TRUE(staged.ok()) << c.what << ": " << staged.error().message();
    EXPECT_EQ(kinds(staged.value()), c.kinds) << c.what;
    EXPECT_EQ(staged.value().staged_generation, g + c.generation_steps) << c.what;
    EXPECT_EQ(staged.value().manifest.generation, g + c.generation_steps) << c.what;
    if (!c.delete_list.empty()) {
      std::vector<DocId> ids;
      for (uint64_t id : c.delete_list) ids.push_back(doc_id_from_halves(0, id));
      // The delete record comes last. Comparing the encoded payload also catches an id listed
      // twice, as 7 would be if the explicit delete and the predicate were not merged.
      EXPECT_EQ(staged.value().records.back().record.payload, encode_wal_delete_payload(ids).value()) << c.what;
    }
    EXPECT_EQ(generation(), g) << c.what;  // nothing installed
  }
}

TEST_F(BatchStagingTest, StaleDocumentFailsBeforeAnySegmentIsWritten) {
  write({doc(1, 5)});
  ASSERT_TRUE(seal_active_segment(*store_, nullptr, *store_->file_system).ok());
  const size_t segments = files();
  // Revision 3 is below the stored 5, so the whole batch is refused, even though document 2 is
  // valid and document 1 is also to be deleted.
  auto staged = stage({{doc(2, 1), doc(1, 3)}, {doc_id_from_halves(0, 1)}, std::nullopt});
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().kind(), IngestError::Kind::StaleRevision);
  EXPECT_EQ(files(), segments);

  // A sealed live row the batch supersedes is rewritten, fully synced, and
  // named only by the staged manifest.
  auto rewritten = stage({{doc(1, 6)}, {}, std::nullopt});
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().message();
  EXPECT_EQ(rewritten.value().prepared_ids.size(), 1u);
  EXPECT_EQ(files(), segments + 1);
  // The rewritten copy takes the old segment's place in the staged manifest, while the old file
  // stays on disk; hence one more file but still one entry.
  EXPECT_EQ(rewritten.value().manifest.segments.size(), 1u);
  EXPECT_EQ(rewritten.value().manifest.segments[0].id, rewritten.value().prepared_ids[0]);
}

// A seal empties the active segment but keeps the store's dimension: a
// batch cannot bring vectors of another one.
TEST_F(BatchStagingTest, TheStoreDimensionHoldsAfterASeal) {
  write({doc(1, 1)});
  ASSERT_TRUE(seal_active_segment(*store_, nullptr, *store_->file_system).ok());
  WriteDocument wider = doc(2, 1);
  wider.record.vector.push_back(0.0f);
  // Document 1 is already current and is skipped, so the error comes from the three-component
  // vector of document 2.
  auto staged = stage({{doc(1, 1), wider}, {}, std::nullopt});
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().kind(), IngestError::Kind::Store);
  EXPECT_EQ(staged.error().message(), "active vector dimension 2 does not match 3");
  // Skipped documents answer first; one of the store's dimension is staged.
  EXPECT_TRUE(stage({{doc(1, 1), doc(3, 1)}, {}, std::nullopt}).ok());
}

}  // namespace
}  // namespace qe
