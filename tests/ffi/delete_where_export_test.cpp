// qe_delete_where through the C interface on a real store: record checks,
// a filter matching nothing, documents deleted and physically removed from
// segment files, the active segment and the log, and the refusals while a
// frozen view is open or a purge is pending.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>

#include "read_store_fixture.h"

namespace qe::test {
namespace {

// Deletes documents by filter and then inspects the result record, the store's memory and the raw
// bytes of its files. The filter is a chain held in the fixture: filter_ points to node_, which
// points to value_, so the pointers handed out outlive the helper that built them. There is just
// one such chain, so building a new filter changes what an earlier pointer means. The file helpers
// read the store directory directly, which lets the tests tell a document hidden from reads from
// one whose bytes are gone.
class DeleteWhereExportTest : public ReadStoreFixture {
 protected:
  // A filter req == value, valid while the fixture lives.
  const qe_filter* required_equals(uint64_t value) {
    value_ = qe_attribute_value{};
    value_.column_id = kRequired;
    value_.value_type = 1;
    value_.u64_value = value;
    node_ = qe_filter_node{};
    node_.op = QE_FILTER_EQ;
    node_.column = kRequired;
    node_.values = &value_;
    node_.value_count = 1;
    filter_ = qe_filter{};
    filter_.abi_size = sizeof filter_;
    filter_.nodes = &node_;
    filter_.node_count = 1;
    return &filter_;
  }
  // A filter u == value on the nullable U64 column.
  const qe_filter* u_equals(uint64_t value) {
    // Builds the whole chain first and then moves it to kU64. Both the node and the value name the
    // column, so both have to be changed together.
    required_equals(value);
    value_.column_id = kU64;
    node_.column = kU64;
    return &filter_;
  }
  static qe_delete_where_request request_of(const qe_filter* filter) {
    qe_delete_where_request r{};
    r.abi_size = sizeof r;
    r.filter = filter;
    return r;
  }
  // Clears the result first, so this helper cannot show that a refused call leaves the record
  // alone. RecordChecks calls the export directly for that reason.
  uint32_t delete_where(const qe_filter* filter, qe_delete_where_result& result) {
    const qe_delete_where_request r = request_of(filter);
    result = qe_delete_where_result{};
    result.abi_size = sizeof result;
    return qe_delete_where(handle_, &r, &result);
  }
  std::string store_file(const char* name) { return root_ + "/store/" + name; }
  std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const char* name) { return std::filesystem::exists(store_file(name)); }
  static std::string id_bytes(uint64_t low) {
    // The upper half repeats the top 32 bits of the number. A small id such as 1 becomes the
    // halves 0 and 1, while an id with high bits set has distinctive bytes in both halves.
    const DocId id = doc_id_from_halves(low >> 32, low);
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
  }
  // Whether some file of the store directory holds the document id's bytes.
  std::vector<std::string> files_holding(uint64_t low) {
    std::vector<std::string> found;
    // Searches the raw bytes of the files, whatever their format. An id left behind in the log or
    // in any other file of the directory counts as found, even if no read would return it.
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/store"))
      if (read_file(entry.path().string()).find(id_bytes(low)) != std::string::npos)
        found.push_back(entry.path().filename().string());
    return found;
  }

  qe_attribute_value value_{};
  qe_filter_node node_{};
  qe_filter filter_{};
};

TEST_F(DeleteWhereExportTest, RecordChecks) {
  write({doc(1, 10)});
  const qe_filter* filter = required_equals(1);
  struct Case {
    const char* name;
    uint32_t request_size;
    uint32_t request_reserved;
    bool null_request;
    bool null_filter;
    uint32_t result_size;
    bool null_result;
    uint32_t status;
    const char* message;
  };
  // Each row departs in one way from a valid call, which has sizes 16 and 24. The values 15 and 23
  // are one byte below the prefixes, and 65537 is one byte above 64 KiB.
  const Case cases[] = {
      {"null request", 16, 0, true, false, 24, false, QE_ERR_INVALID_ARGUMENT, "request pointer is null"},
      {"request below its prefix", 15, 0, false, false, 24, false, QE_ERR_INVALID_ARGUMENT,
       "abi_size is smaller than the ABI v1 prefix"},
      {"request above 64 KiB", 65537, 0, false, false, 24, false, QE_ERR_INVALID_ARGUMENT,
       "abi_size exceeds the 64 KiB ABI limit"},
      {"request reserved", 16, 1, false, false, 24, false, QE_ERR_INVALID_ARGUMENT, "abi_reserved must be zero"},
      {"null result", 16, 0, false, false, 24, true, QE_ERR_INVALID_ARGUMENT, "output pointer is null"},
      {"result below its prefix", 16, 0, false, false, 23, false, QE_ERR_INVALID_ARGUMENT,
       "abi_size is smaller than the ABI v1 prefix"},
      {"null filter", 16, 0, false, true, 24, false, QE_ERR_INVALID_ARGUMENT,
       "delete_where requires a non-null filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qe_delete_where_request request = request_of(c.null_filter ? nullptr : filter);
    request.abi_size = c.request_size;
    request.abi_reserved = c.request_reserved;
    qe_delete_where_result result{};
    result.abi_size = c.result_size;
    // These marks show whether a refused call wrote to the record. Unlike the read exports, which
    // zero their result before refusing, this one must leave both words at 99.
    result.generation = 99;
    result.deleted_count = 99;
    EXPECT_EQ(qe_delete_where(handle_, c.null_request ? nullptr : &request, c.null_result ? nullptr : &result),
              c.status);
    EXPECT_EQ(error(), c.message);
    // Written only on success.
    EXPECT_EQ(result.generation, 99u);
    EXPECT_EQ(result.deleted_count, 99u);
  }
  // A column the schema lacks.
  node_.column = 99;
  value_.column_id = 99;
  qe_delete_where_result result;
  EXPECT_EQ(delete_where(&filter_, result), QE_ERR_INVALID_ARGUMENT);
  // The refused filter must not have removed the document already written.
  EXPECT_EQ(store_->active->row_count(), 1u);
}

TEST_F(DeleteWhereExportTest, NoMatchWritesNothing) {
  write({doc(1, 10), doc(2, 20)});
  seal();
  write({doc(3, 30)});
  // The log is compared byte for byte, since an entry for an empty delete would change it even if
  // the generation stayed the same.
  const std::string log_before = read_file(store_file("wal.qe"));
  const uint64_t generation = store_->active_generation;
  qe_delete_where_result result;
  ASSERT_EQ(delete_where(required_equals(42), result), QE_OK) << error();
  EXPECT_EQ(result.deleted_count, 0u);
  // With nothing deleted, the result still reports the current generation, not zero.
  EXPECT_EQ(result.generation, generation);
  EXPECT_EQ(result.abi_size, sizeof result);
  EXPECT_EQ(store_->active_generation, generation);
  EXPECT_FALSE(exists("purge.qe"));
  EXPECT_EQ(read_file(store_file("wal.qe")), log_before);
}

TEST_F(DeleteWhereExportTest, MatchingDocumentsAreGonePhysically) {
  // u == 7 on documents 1 (sealed), 3 (sealed, deleted before) and 5
  // (active); 2 and 4 stay.
  // Ids with distinctive bytes, so a search of the files finds only them.
  constexpr uint64_t K = 0x5A17C0DE00000000ull;
  // The documents written without this attribute have a null in kU64, and a null must not match u
  // == 7.
  const AttributeValue seven{kU64, TypedValue(uint64_t{7})};
  write({doc(K + 1, 10, {seven}), doc(K + 2, 20), doc(K + 3, 30, {seven})});
  seal();
  // Removed after sealing, so the row is still in the segment but no longer live when the filter
  // runs. It must not be counted a second time.
  remove({K + 3});
  write({doc(K + 4, 40), doc(K + 5, 50, {seven})});
  // Proves that the search can find these ids at all. Without this, the checks for absence after
  // the delete would pass even if the search were broken.
  ASSERT_FALSE(files_holding(K + 1).empty());
  ASSERT_FALSE(files_holding(K + 5).empty());
  const uint64_t generation = store_->active_generation;

  qe_delete_where_result result;
  ASSERT_EQ(delete_where(u_equals(7), result), QE_OK) << error();
  EXPECT_EQ(result.deleted_count, 2u);  // 3 was no longer live
  EXPECT_GT(result.generation, generation);
  EXPECT_EQ(result.generation, store_->active_generation);
  EXPECT_FALSE(exists("purge.qe"));
  // No file of the store holds the deleted documents any more: not the
  // rewritten segment, not the log.
  EXPECT_TRUE(files_holding(K + 1).empty());
  EXPECT_TRUE(files_holding(K + 5).empty());
  // The documents that stay must survive the rewriting, one from the sealed segment and one from
  // the active one.
  EXPECT_FALSE(files_holding(K + 2).empty());
  EXPECT_FALSE(files_holding(K + 4).empty());
  // Looked up after the delete, because the delete may have put another active segment in place of
  // the earlier one.
  const ActiveSegment& active = *store_->active_slot().value().segment;
  EXPECT_FALSE(active.ids.find(doc_id_from_halves(K >> 32, K + 5)));
  EXPECT_TRUE(active.ids.find(doc_id_from_halves(K >> 32, K + 4)));

  // Nothing matches any more.
  ASSERT_EQ(delete_where(u_equals(7), result), QE_OK) << error();
  EXPECT_EQ(result.deleted_count, 0u);
}

TEST_F(DeleteWhereExportTest, RefusedWhileAFrozenViewIsOpenOrAPurgeIsPending) {
  write({doc(1, 10)});
  qe_delete_where_result result;
  // Raises the counter by hand to stand for an open view. It is lowered again before the second
  // half, or the open view would still be there as a reason to refuse.
  store_->open_view_counter->fetch_add(1);
  EXPECT_EQ(delete_where(required_equals(1), result), QE_ERR_STORE_BUSY);
  EXPECT_EQ(error(), "delete purge: close open snapshots before physical removal");
  store_->open_view_counter->fetch_sub(1);

  // The temporary stream closes at the end of this statement, so the file is complete before the
  // delete looks for it. The refusal now has a different status from the one for open views:
  // QE_ERR_BUSY, not QE_ERR_STORE_BUSY.
  std::ofstream(store_file("purge.qe")) << "pending";
  const uint64_t generation = store_->active_generation;
  EXPECT_EQ(delete_where(required_equals(1), result), QE_ERR_BUSY);
  EXPECT_EQ(error(), "delete purge: a physical purge is already pending");
  EXPECT_EQ(store_->active_generation, generation);
  // The document is still found and the generation has not moved, so the refusal came before any
  // change.
  EXPECT_TRUE(store_->active->ids.find(doc_id_from_halves(0, 1)));
  std::filesystem::remove(store_file("purge.qe"));
}

}  // namespace
}  // namespace qe::test
