// The selection of a filtered delete: live matching rows of sealed and active
// segments, each document once, in ascending 128-bit order; and the predicate
// delete a namespace batch participant stages with it.
#include "query/delete_where_selection.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "segment/file_system.h"
#include "store/deletes.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"

namespace qe {
namespace {

// The tests write colours as numbers: 1 is red, 2 is blue, and 3 is a green that no document
// holds.
constexpr uint32_t kColour = 1;

// Each test runs against its own store in a fresh temporary directory. Documents reach a sealed
// segment by write() then seal(), and those written afterwards stay in the active one, so the
// order of these calls decides which half a row lies in.
class DeleteWhereSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-delete-where-XXXXXX").string();
    // mkdtemp puts the unique name into the buffer it is given, so root_ can be copied from
    // pattern only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto schema = validate_column_definitions({{"colour", kColour, ColumnType::U64, true}});
    ASSERT_TRUE(schema.ok());
    auto opened = open_store(root_ + "/store", set_open_requested_schema(OpenOptions{}, schema.value()),
                             shared_os_file_system(), create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
  }
  void TearDown() override {
    // The store is null when SetUp stopped early, since TearDown runs even then. Closing comes
    // before the directory is removed, so that the files are still there while the store shuts
    // down.
    if (store_) (void)store_->close_store();
    store_.reset();
    std::filesystem::remove_all(root_);
  }

  static DocId id(uint64_t high, uint64_t low) { return doc_id_from_halves(high, low); }
  static WriteDocument doc(DocId doc_id, uint64_t colour, uint64_t revision = 1) {
    WriteDocument d;
    d.record.id = doc_id;
    d.record.revision = revision;
    d.record.timestamp = 5;
    d.record.vector = {1.0f, 0.5f};
    d.record.attributes = {{kColour, TypedValue(colour)}};
    d.record.attributes_given = true;
    return d;
  }
  // A failed ASSERT returns from this helper alone: the calling test goes on, with the failure
  // recorded.
  void write(std::vector<WriteDocument> docs) {
    auto written = upsert_documents(*store_, WriteRequest{std::nullopt, std::move(docs)});
    ASSERT_TRUE(written.ok()) << written.error().message();
  }
  void remove(DocId doc_id) {
    auto deleted = delete_documents(*store_, std::vector<DocId>{doc_id}, {});
    ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  }
  void seal() {
    auto sealed = seal_active_segment(*store_, create_cancel_state(), *store_->file_system);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  }
  // The reference names the segment that is active at the time of the call. Held across a seal, it
  // still shows the rows from before it.
  ActiveSegmentRef active() { return store_->active_slot().value().segment; }
  StoreSnapshotRef snapshot() { return store_->published_snapshot().value(); }
  // A null segment or snapshot leaves that half out of the selection. An error is recorded as a
  // test failure and gives an empty list, so a test that expects no rows cannot pass because of
  // it.
  std::vector<DocId> select(const ActiveSegment* a, const StoreSnapshot* s, const FilterExpr& filter) {
    auto selected = select_rows_for_delete_where(store_->schema, a, s ? s->segments.get() : nullptr, filter);
    EXPECT_TRUE(selected.ok()) << selected.error().message();
    return selected.ok() ? selected.value() : std::vector<DocId>{};
  }

  std::string root_;
  std::unique_ptr<Store> store_;
};

TEST_F(DeleteWhereSelectionTest, LiveMatchesOfBothHalvesInAscendingOrder) {
  // Sealed: red (2,1) and (0,9), blue (0,3), red (0,7) deleted later.
  write({doc(id(2, 1), 1), doc(id(0, 9), 1), doc(id(0, 3), 2), doc(id(0, 7), 1)});
  seal();
  // This delete comes after the seal, so it has to hide a row that already lies in a sealed
  // segment.
  remove(id(0, 7));
  // Active: red (1,0), blue (0,4), red (0,5) deleted; red (0,9) rewritten
  // blue (its sealed row dies).
  write({doc(id(1, 0), 1), doc(id(0, 4), 2), doc(id(0, 5), 1), doc(id(0, 9), 2, 2)});
  // Here the deleted row is still in the active segment, which covers the other way a matching row
  // can be dead.
  remove(id(0, 5));
  const FilterExpr red = FilterExpr::eq(kColour, TypedValue(uint64_t{1}));
  const std::vector<DocId> expected = {id(1, 0), id(2, 1)};  // high half first
  // Sealed rows followed by active ones would read (2,1), (1,0), so the expected order needs a
  // sort over both halves. The snapshot alone, checked next, also leaves out (0,9): the death of
  // its sealed row must show there without help from the newer active row.
  EXPECT_EQ(select(active().get(), snapshot().get(), red), expected);
  // Each half alone.
  EXPECT_EQ(select(nullptr, snapshot().get(), red), (std::vector<DocId>{id(2, 1)}));
  EXPECT_EQ(select(active().get(), nullptr, red), (std::vector<DocId>{id(1, 0)}));
  // A colour that no row holds is a successful, empty selection and not an error.
  const FilterExpr green = FilterExpr::eq(kColour, TypedValue(uint64_t{3}));
  EXPECT_TRUE(select(active().get(), snapshot().get(), green).empty());
}

TEST_F(DeleteWhereSelectionTest, DocumentLiveInBothHalvesIsNamedOnce) {
  // A view pairing the active segment from before a seal with the snapshot
  // after it sees the same documents live twice.
  write({doc(id(0, 1), 1), doc(id(0, 2), 1)});
  // The reference must be taken before the seal, because active() asks the store again on each
  // call.
  const ActiveSegmentRef before_seal = active();
  seal();
  const FilterExpr red = FilterExpr::eq(kColour, TypedValue(uint64_t{1}));
  // Joining the two halves without removing duplicates would give four ids, with (0,1) and (0,2)
  // twice each.
  EXPECT_EQ(select(before_seal.get(), snapshot().get(), red), (std::vector<DocId>{id(0, 1), id(0, 2)}));
}

TEST_F(DeleteWhereSelectionTest, EvaluationFaultIsAnError) {
  write({doc(id(0, 1), 1)});
  // A constant of the wrong kind reaches evaluation only when no check ran.
  const FilterExpr wrong = FilterExpr::eq(kColour, TypedValue(int64_t{1}));
  // The I64 constant meets a U64 column here, with no column check before it. The fault must come
  // back as an error, since an empty list would read as a delete with nothing to do.
  auto selected = select_rows_for_delete_where(store_->schema, active().get(), nullptr, wrong);
  ASSERT_FALSE(selected.ok());
  EXPECT_EQ(selected.error().kind(), QueryError::Kind::Store);
}

TEST_F(DeleteWhereSelectionTest, StagedPredicateChecksColumnsAndSelectsEitherHalf) {
  write({doc(id(0, 1), 1), doc(id(0, 2), 2)});
  seal();
  write({doc(id(0, 3), 1)});
  const StagedPredicateDelete predicate =
      make_staged_predicate_delete(FilterExpr::eq(kColour, TypedValue(uint64_t{1})), store_->schema);
  EXPECT_TRUE(predicate.check_columns(store_->schema).ok());
  // The predicate takes the snapshot first and the active segment second, the reverse of the
  // fixture's select().
  auto sealed = predicate.select(snapshot().get(), nullptr);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_EQ(sealed.value(), (std::vector<DocId>{id(0, 1)}));
  auto in_active = predicate.select(nullptr, active().get());
  ASSERT_TRUE(in_active.ok()) << in_active.error();
  EXPECT_EQ(in_active.value(), (std::vector<DocId>{id(0, 3)}));

  // Building a predicate over a column the schema lacks raises nothing; check_columns is the step
  // that refuses it, so it has to be called to find the mistake.
  const StagedPredicateDelete unknown =
      make_staged_predicate_delete(FilterExpr::eq(99, TypedValue(uint64_t{1})), store_->schema);
  auto checked = unknown.check_columns(store_->schema);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "unknown column 99");
}

}  // namespace
}  // namespace qe
