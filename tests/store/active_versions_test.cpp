// Versions of the active segment share their chunks: a reader pinned to one
// version must keep seeing exactly that version while later writes append,
// replace and delete rows, and a write that fails after it made its working
// copy must leave the installed version and the accountant as they were.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "higher_error_status.h"
#include "quant/bits4/controlled.h"
#include "store/active_segment_append.h"
#include "store/deletes.h"
#include "store/store.h"
#include "store/upsert.h"
#include "support/recording_file_system.h"

namespace qe {
namespace {

namespace fs = std::filesystem;

// Rows of 192 floats: 64 rows per vector chunk, so a run crosses many chunk
// boundaries of every column.
constexpr uint64_t kDims = 192;

// The plain expected value of one row. Absent metadata is kept as an empty string, whereas absent
// text stays distinct from empty text, as it does in the segment.
struct ModelRow {
  DocId id{};
  uint64_t revision = 0;
  int64_t timestamp = 0;
  std::string metadata;
  std::optional<std::string> text;
  std::vector<float> vector;
  bool deleted = false;
  uint64_t log_seq = 0;
};

// Rows stand in the segment's own order, and row_of gives the index for an id. Deleting sets a
// flag and removes nothing, so indexes stay valid. Copying a Model copies all its rows, which is
// what lets a pin keep its own expected state.
struct Model {
  std::vector<ModelRow> rows;
  std::map<DocId, uint64_t> row_of;
};

// Reads one component of the accountant, so charges booked under other components do not disturb
// the comparison.
uint64_t active_bytes(const MemoryAccountant& accountant) {
  return accountant.read_counters().value().component_bytes[size_t(MemoryComponent::ActiveSegment)];
}

// Every column of `segment`, row by row, against the model.
void expect_segment_matches(const ActiveSegment& segment, const Model& model, const std::string& what) {
  // A failed ASSERT here leaves this helper, not the test that called it. The traces name the
  // version and row in the failure message.
  SCOPED_TRACE(what);
  ASSERT_EQ(segment.row_count(), model.rows.size());
  uint64_t deleted = 0;
  for (uint64_t r = 0; r < model.rows.size(); ++r) {
    const ModelRow& want = model.rows[r];
    SCOPED_TRACE("row " + std::to_string(r));
    ASSERT_EQ(segment.ids[r], want.id);
    // Asked for deleted rows too: a delete leaves the id findable at its row, and the deleted flag
    // is checked separately.
    ASSERT_EQ(find_active_row(segment, want.id), std::optional<uint64_t>(r));
    ASSERT_EQ(segment.revisions[r], want.revision);
    ASSERT_EQ(segment.timestamps[r], want.timestamp);
    ASSERT_EQ(segment.log_seqs[r], want.log_seq);
    auto metadata = segment.metadata.row(r);
    ASSERT_TRUE(metadata.ok());
    ASSERT_EQ(std::string(metadata.value().begin(), metadata.value().end()), want.metadata);
    auto text = read_active_row_text(segment, r);
    ASSERT_TRUE(text.ok());
    ASSERT_EQ(text.value() ? std::optional<std::string>(std::string(*text.value())) : std::nullopt, want.text);
    std::span<const float> vector = segment.vectors.row(r);
    ASSERT_TRUE(std::equal(vector.begin(), vector.end(), want.vector.begin(), want.vector.end()));
    std::vector<uint8_t> code(bit4_code_bytes(kDims));
    // The expected code and factors are computed afresh from the model's vector, so a replaced row
    // that kept its old code would be caught. The factors are compared byte for byte, without the
    // leeway of float comparison.
    const Bit4Factors factors = encode_bit4_controlled(want.vector, code).value();
    std::span<const uint8_t> stored = segment.codes.row(r);
    ASSERT_TRUE(std::equal(stored.begin(), stored.end(), code.begin(), code.end()));
    ASSERT_EQ(std::memcmp(&segment.factors[r], &factors, sizeof factors), 0);
    ASSERT_EQ(is_active_row_deleted(segment, r), want.deleted);
    deleted += want.deleted ? 1 : 0;
  }
  EXPECT_EQ(segment.deleted_rows.size(), deleted);
  // The block scan sees the same rows.
  uint64_t seen = 0;
  for_each_active_row_block(segment, [&](const ActiveRowBlock& block) {
    // Blocks must arrive in row order without gaps: each one starts where the previous ended, and
    // after the scan the total must equal the row count.
    EXPECT_EQ(block.first_row, seen);
    for (uint64_t i = 0; i < block.rows; ++i) {
      EXPECT_EQ(block.ids[i], model.rows[seen + i].id);
      EXPECT_EQ(block.deleted[i] != 0, model.rows[seen + i].deleted);
      // Vectors lie one after another in a block, so row i starts at float i * 192. The first
      // float is enough here because the loop above compared whole vectors.
      EXPECT_EQ(block.vectors[i * kDims], model.rows[seen + i].vector[0]);
    }
    seen += block.rows;
    return true;
  });
  EXPECT_EQ(seen, model.rows.size());
}

class ActiveVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
    // holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "qe-active-versions-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs_ = std::make_shared<RecordingFileSystem>();
  }
  void TearDown() override {
    // The pointer is null when open failed or was not called. The store is closed and destroyed
    // before its directory is removed.
    if (store_) (void)store_->close_store();
    store_.reset();
    fs::remove_all(root_);
  }
  // Kept out of SetUp so that each test can choose its options, such as a memory budget.
  void open(OpenOptions options = {}) {
    auto opened = open_store(root_ + "/store", std::move(options), fs_, create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
  }
  // Holding the returned reference pins that version. Comparing two of them tells whether another
  // version was installed in between.
  ActiveSegmentRef pinned() { return store_->active_slot().value().segment; }

  WriteDocument document(uint64_t key, uint64_t revision) {
    WriteDocument d;
    // The key sits unchanged in the low half, so doc_id_low can recover it; the high half is
    // derived from the key, so the same key gives the same id each time.
    d.record.id = doc_id_from_halves(key * 7919, key);
    d.record.revision = revision;
    d.record.timestamp = int64_t(rng_() % 100000);
    d.record.vector.resize(kDims);
    for (float& x : d.record.vector) x = std::uniform_real_distribution<float>(-1, 1)(rng_);
    // About a third of the documents have no metadata. The others repeat one letter 0 to 39 times,
    // so empty metadata occurs as well.
    if (rng_() % 3 != 0) d.record.metadata = std::string(rng_() % 40, char('a' + rng_() % 26));
    // A quarter of the documents have no text; the others get 1 to 120 lowercase letters, which
    // are valid UTF-8.
    if (rng_() % 4 != 0) {
      std::string text(1 + rng_() % 120, 'x');
      for (char& c : text) c = char('a' + rng_() % 26);
      d.record.text = Bytes(text.begin(), text.end());
    }
    return d;
  }

  // Builds the row from nothing instead of editing the old one, so a replacement clears the
  // deleted flag and drops text or metadata the new document lacks.
  static void apply_upsert(Model& model, const WriteDocument& d, uint64_t seq) {
    ModelRow row;
    row.id = d.doc_id();
    row.revision = d.revision();
    row.timestamp = d.timestamp_value();
    if (d.record.metadata) row.metadata = *d.record.metadata;
    if (d.record.text) row.text = std::string(d.record.text->begin(), d.record.text->end());
    row.vector = d.record.vector;
    row.log_seq = seq;
    auto found = model.row_of.find(row.id);
    if (found != model.row_of.end()) {
      // A replacement keeps its row number, so row_of needs no change.
      model.rows[found->second] = std::move(row);
    } else {
      // The index is taken before the push, when the size is still the number the new row will
      // get.
      model.row_of.emplace(row.id, model.rows.size());
      model.rows.push_back(std::move(row));
    }
  }

  std::string root_;
  std::shared_ptr<RecordingFileSystem> fs_;
  std::unique_ptr<Store> store_;
  // GoogleTest makes a new fixture object for each test, so every test starts from this same seed.
  std::mt19937_64 rng_{20261214};
};

TEST_F(ActiveVersionsTest, PinnedVersionsStayExactlyAsTheyWereThroughAThousandWrites) {
  open();
  Model model;
  std::map<uint64_t, uint64_t> revision_of;  // key → last revision written
  uint64_t next_key = 1;
  std::vector<std::pair<ActiveSegmentRef, Model>> pins;

  for (int op = 0; op < 1000; ++op) {
    // Pins are taken at operations 0, 100 and so on up to 900, the first of them before any write.
    // With the one after the loop that makes 11 versions.
    if (op % 100 == 0) pins.emplace_back(pinned(), model);
    const uint64_t dice = rng_() % 10;
    if (dice < 7) {
      // A batch of new and replacing documents (a key at most once).
      std::vector<WriteDocument> batch;
      std::map<uint64_t, bool> used;
      // Usually 1 to 4 documents, and about one time in eight up to 40, so that some batches cross
      // chunk boundaries by themselves.
      const uint64_t n = 1 + rng_() % (rng_() % 8 == 0 ? 40 : 4);
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t key = next_key;
        // Picks a key from 1 to next_key - 1. Once any revision is recorded next_key is at least
        // 2, so the test for an empty map also prevents a modulo by zero.
        if (!revision_of.empty() && rng_() % 3 == 0) key = 1 + rng_() % (next_key - 1);
        // A repeated key is skipped, so the batch can be shorter than n. The first pass is not
        // skipped, so it is not empty.
        if (used[key]) continue;
        used[key] = true;
        if (key == next_key) ++next_key;
        // Revisions rise by one per key and go on counting after a delete, so a deleted document
        // comes back with a higher revision.
        batch.push_back(document(key, ++revision_of[key]));
      }
      auto written = upsert_documents(*store_, WriteRequest{std::nullopt, batch});
      ASSERT_TRUE(written.ok()) << written.error().message();
      // Each document takes one sequence number. A batch of 3 that ends at 12 started at 12 + 1 -
      // 3 = 10.
      const uint64_t first = written.value().last_seq + 1 - batch.size();
      for (uint64_t i = 0; i < batch.size(); ++i) apply_upsert(model, batch[i], first + i);
    } else {
      // Deletes of known and unknown ids.
      std::vector<DocId> ids;
      // Keys run up to next_key + 5, and those from next_key on have not been written yet. The
      // same id may also appear twice in one request.
      for (uint64_t i = 0, n = 1 + rng_() % 3; i < n; ++i)
        ids.push_back(doc_id_from_halves(0, 1 + rng_() % (next_key + 5)));
      // Rebuilds each id with the high half that document() uses; without this step no delete
      // would match a stored row.
      for (uint64_t i = 0; i < ids.size(); ++i) {
        const uint64_t key = doc_id_low(ids[i]);
        ids[i] = doc_id_from_halves(key * 7919, key);
      }
      auto deleted = delete_documents(*store_, ids, {});
      ASSERT_TRUE(deleted.ok()) << deleted.error().message();
      for (const DocId& id : ids) {
        auto found = model.row_of.find(id);
        if (found == model.row_of.end()) continue;
        model.rows[found->second].deleted = true;
        // Every row named in the request gets the request's last sequence, whatever its place in
        // the list and even if it was deleted already.
        model.rows[found->second].log_seq = deleted.value().last_seq;
      }
    }
  }
  pins.emplace_back(pinned(), model);
  // Guards the test's own reach: with 64 vector rows to a chunk, more than 1,000 rows fill at
  // least 16 chunks.
  ASSERT_GT(model.rows.size(), 1000u);
  // All pins are checked after the last write, when every later change has had its chance to reach
  // a shared chunk.
  for (uint64_t i = 0; i < pins.size(); ++i)
    expect_segment_matches(*pins[i].first, pins[i].second, "pin " + std::to_string(i));
}

TEST_F(ActiveVersionsTest, AFailedWriteAfterItsCopyLeavesTheVersionAndTheAccountantAsTheyWere) {
  open();
  Model model;
  std::vector<WriteDocument> base;
  // 70 rows are more than the 64 of one vector chunk, so the shared tail lies inside the second
  // chunk.
  for (uint64_t k = 1; k <= 70; ++k) base.push_back(document(k, 1));
  auto written = upsert_documents(*store_, WriteRequest{std::nullopt, base});
  ASSERT_TRUE(written.ok());
  for (uint64_t i = 0; i < base.size(); ++i) apply_upsert(model, base[i], 1 + i);
  const ActiveSegmentRef before = pinned();
  const uint64_t generation = store_->active_slot().value().generation;
  const uint64_t bytes = active_bytes(*store_->accountant);

  // The copy appends two rows behind the shared tail and replaces one, then
  // the third document's vector is refused.
  std::vector<WriteDocument> failing{document(71, 1), document(5, 2), document(72, 1)};
  failing[2].record.vector[3] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_FALSE(upsert_documents(*store_, WriteRequest{std::nullopt, failing}).ok());
  EXPECT_EQ(pinned(), before);
  EXPECT_EQ(store_->active_slot().value().generation, generation);
  EXPECT_EQ(active_bytes(*store_->accountant), bytes);
  // The same reference could still point at changed contents, so the rows are compared as well.
  expect_segment_matches(*before, model, "after the vector error");

  // The next write may not reuse what the failed one wrote behind the tail.
  std::vector<WriteDocument> next{document(73, 1), document(5, 2)};
  written = upsert_documents(*store_, WriteRequest{std::nullopt, next});
  ASSERT_TRUE(written.ok()) << written.error().message();
  Model after = model;
  // Counted back from the reported last sequence, so the check does not depend on whether the
  // failed write used up any numbers.
  apply_upsert(after, next[0], written.value().last_seq - 1);
  apply_upsert(after, next[1], written.value().last_seq);
  expect_segment_matches(*before, model, "the pinned version");
  expect_segment_matches(*pinned(), after, "the next version");

  // A log append that fails after the copy was made.
  const ActiveSegmentRef installed = pinned();
  const uint64_t installed_bytes = active_bytes(*store_->accountant);
  // Armed just before the write, so the failure hits this batch's log append and not an earlier
  // one.
  fs_->fail_next(FsOp::AppendVectored);
  ASSERT_FALSE(upsert_documents(*store_, WriteRequest{std::nullopt, {document(74, 1), document(6, 2)}}).ok());
  EXPECT_EQ(pinned(), installed);
  EXPECT_EQ(active_bytes(*store_->accountant), installed_bytes);
  expect_segment_matches(*installed, after, "after the failed append");
}

TEST_F(ActiveVersionsTest, ABudgetRefusalLeavesTheVersionAndTheAccountantAsTheyWere) {
  OpenOptions options;
  options.memory_budget = 4 << 20;
  open(options);
  Model model;
  std::vector<WriteDocument> base;
  for (uint64_t k = 1; k <= 100; ++k) base.push_back(document(k, 1));
  auto written = upsert_documents(*store_, WriteRequest{std::nullopt, base});
  ASSERT_TRUE(written.ok()) << written.error().message();
  for (uint64_t i = 0; i < base.size(); ++i) apply_upsert(model, base[i], 1 + i);
  const ActiveSegmentRef before = pinned();
  // The total over all components, so a charge left behind anywhere would show, not just one for
  // the segment.
  const uint64_t total = store_->accountant->read_counters().value().total_bytes;

  // 8,000 rows of 768-byte vectors do not fit in 4 MiB.
  std::vector<WriteDocument> big{document(3, 2)};
  // Keys 1000 to 8999 make 8,000 rows, or 6,144,000 bytes of vectors against a budget of
  // 4,194,304. The replacement of key 3 comes first in the batch, so a partly applied write would
  // show in the old rows.
  for (uint64_t k = 1000; k < 9000; ++k) big.push_back(document(k, 1));
  auto refused = upsert_documents(*store_, WriteRequest{std::nullopt, big});
  ASSERT_FALSE(refused.ok());
  // Checks the status a caller of the public interface gets, not the internal error variant.
  EXPECT_EQ(map_ingest_error_to_status(refused.error()).status(), QE_ERR_BUDGET_EXCEEDED)
      << refused.error().message();
  EXPECT_EQ(pinned(), before);
  EXPECT_EQ(store_->accountant->read_counters().value().total_bytes, total);
  expect_segment_matches(*before, model, "after the refusal");

  // A write that fits still goes through.
  written = upsert_documents(*store_, WriteRequest{std::nullopt, {document(3, 2)}});
  ASSERT_TRUE(written.ok()) << written.error().message();
}

}  // namespace
}  // namespace qe
