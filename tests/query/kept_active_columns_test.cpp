// Filtered reads of the active segment keep the columns they build with the
// installed segment, and the next version builds on them. Through writes
// that append rows, replace rows (with the same values, new values and no
// attributes) and delete rows, every filtered selection through the kept
// columns equals a fresh build's, and equals the documents' own values.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include "query/row_selection.h"
#include "segment/file_system.h"
#include "store/deletes.h"
#include "store/memory_stats.h"
#include "store/store.h"
#include "store/upsert.h"

namespace qe {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kColumn = 1;

class KeptActiveColumns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qe-kept-columns-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto schema = validate_column_definitions({{"n", kColumn, ColumnType::U64, true}});
    ASSERT_TRUE(schema.ok());
    const OpenOptions options = set_open_requested_schema(OpenOptions{}, schema.value());
    auto opened = open_store(root_ + "/store", options, shared_os_file_system(), create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
  }
  void TearDown() override {
    if (store_) (void)store_->close_store();
    store_.reset();
    fs::remove_all(root_);
  }

  // Writes documents (id → value, none for a document without attributes).
  void write(const std::map<uint64_t, std::optional<uint64_t>>& documents) {
    WriteRequest request;
    for (const auto& [id, value] : documents) {
      DocumentRecord record;
      record.id = doc_id_from_halves(0, id);
      record.revision = ++revision_;
      record.vector = {1.0f, static_cast<float>(id)};
      record.timestamp = static_cast<int64_t>(id);
      if (value) {
        record.attributes = {{kColumn, *value}};
        record.attributes_given = true;
      }
      request.documents.emplace_back();
      request.documents.back().record = std::move(record);
      values_[id] = value;
    }
    auto written = upsert_documents(*store_, std::move(request));
    ASSERT_TRUE(written.ok()) << written.error().message();
  }

  void erase(uint64_t id) {
    const std::vector<DocId> ids = {doc_id_from_halves(0, id)};
    ASSERT_TRUE(delete_documents(*store_, ids, {}).ok());
    values_.erase(id);
  }

  // Every value's selection through the kept columns equals a fresh build's
  // and the live documents holding it.
  void expect_selections_hold(const char* step) {
    const ActiveSegmentRef active = store_->active_slot().value().segment;
    for (uint64_t value = 0; value < 6; ++value) {
      const FilterExpr filter = FilterExpr::eq(kColumn, value);
      auto kept = select_pinned_active_segment_rows(*active, store_->schema, &filter);
      auto fresh = select_active_segment_rows(*active, store_->schema, &filter);
      ASSERT_TRUE(kept.ok() && fresh.ok()) << step;
      EXPECT_EQ(kept.value(), fresh.value()) << step << ", value " << value;
      uint64_t holding = 0;
      for (const auto& [id, v] : values_) holding += v == value ? 1 : 0;
      EXPECT_EQ(kept.value().cardinality(), holding) << step << ", value " << value;
    }
    EXPECT_NE(active->kept_columns(), nullptr) << step;
  }

  std::string root_;
  std::unique_ptr<Store> store_;
  uint64_t revision_ = 0;
  std::map<uint64_t, std::optional<uint64_t>> values_;
};

TEST_F(KeptActiveColumns, SelectionsFollowEveryKindOfWrite) {
  std::map<uint64_t, std::optional<uint64_t>> first;
  for (uint64_t id = 1; id <= 300; ++id) first[id] = id % 5;
  write(first);
  const ActiveSegmentRef before = store_->active_slot().value().segment;
  const uint64_t uncharged = measure_active_segment(*before).owned_bytes;
  expect_selections_hold("first rows");
  // The kept columns are charged with the segment that holds them.
  EXPECT_GT(measure_active_segment(*before).owned_bytes, uncharged);

  write({{301, 1}, {302, 2}, {303, std::nullopt}});
  EXPECT_EQ(store_->active_slot().value().segment->columns_base().rows, 300u);
  expect_selections_hold("appended rows");

  // A rewrite with the row's own attributes and timestamp keeps all that
  // was built; a new value keeps only the rows before it (id 11 is row 10).
  write({{10, 0}});
  EXPECT_EQ(store_->active_slot().value().segment->columns_base().rows, 303u);
  expect_selections_hold("a row rewritten with its own values");
  write({{11, 3}});
  EXPECT_EQ(store_->active_slot().value().segment->columns_base().rows, 10u);
  expect_selections_hold("a row rewritten with a new value");
  write({{1, 4}});
  EXPECT_EQ(store_->active_slot().value().segment->columns_base().columns, nullptr);
  expect_selections_hold("the first row rewritten");

  write({{7, 4}, {304, 0}});
  expect_selections_hold("a replaced row and an appended one");
  write({{8, std::nullopt}});
  expect_selections_hold("a row replaced without attributes");
  erase(9);
  expect_selections_hold("a deleted row");

  // Versions written without a read in between still build on the last
  // kept columns; a replaced row among them forgets them.
  std::mt19937_64 rng(3);
  for (int round = 0; round < 20; ++round) {
    std::map<uint64_t, std::optional<uint64_t>> batch;
    for (int i = 0; i < 4; ++i) batch[1 + rng() % 340] = rng() % 7 == 0 ? std::nullopt : std::optional(rng() % 6);
    write(batch);
    if (round % 3 == 2) expect_selections_hold("random writes");
  }
  expect_selections_hold("after the random writes");
}

}  // namespace
}  // namespace qe
