// qe_upsert, qe_upsert_conditional and qe_ingest through the C interface:
// record checks and their order, decoded documents, the result and the
// revision conflict records.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffi_test_support.h"
#include "qe.h"

namespace qe {
namespace {

using test::last_error;
namespace fs = std::filesystem;

// Opens a new store for each test, which is why the first successful write in a test expects
// sequence 1 and generation 1.
class WriteExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qe-write-exports-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // mkdtemp creates only root_, so qe_open is given a path that does not exist yet and has to
    // create the store there.
    path_ = root_ + "/store";
    qe_open_request request{};
    request.abi_size = sizeof request;
    request.path = path_.c_str();
    request.path_length = path_.size();
    request.close_timeout_ms = 1000;
    request.memory_budget = UINT64_MAX;
    request.temporary_memory_budget = UINT64_MAX;
    // A failed open ends SetUp here with the library's message; handle 0 is used for the text
    // because no store handle exists yet.
    ASSERT_EQ(qe_open(&request, &handle_), QE_OK) << last_error(0);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, where handle_ is still 0 and there is nothing to
    // close. An open store is closed before its files are deleted.
    if (handle_ != 0) {
      EXPECT_EQ(qe_close(handle_), QE_OK);
    }
    fs::remove_all(root_);
  }

  // One upsert document with the given id and revision.
  qe_upsert_document document(uint64_t low, uint64_t revision) {
    qe_upsert_document d{};
    d.abi_size = sizeof d;
    // The nested ingest record carries its own abi_size, checked separately from the outer one;
    // leaving it at zero would make the document invalid.
    d.document.abi_size = sizeof d.document;
    d.document.doc_id_low = low;
    d.document.revision = revision;
    // The vector is borrowed from the fixture, so vector_ must not be resized while a document
    // built here is in use.
    d.document.vector = vector_.data();
    d.document.vector_len = vector_.size();
    d.document.text = "a short text";
    // The length counts the 12 characters of the literal without its terminator.
    d.document.text_len = 12;
    return d;
  }
  // Borrows the storage of docs rather than copying it. Edits to the elements made afterwards are
  // seen through the request, but growing the vector would leave r.documents dangling.
  qe_upsert_request request(std::vector<qe_upsert_document>& docs) {
    qe_upsert_request r{};
    r.abi_size = sizeof r;
    r.documents = docs.data();
    r.document_count = docs.size();
    r.dimension = vector_.size();
    return r;
  }

  std::string root_;
  std::string path_;
  // Zero means that no store is open; TearDown relies on this.
  uint64_t handle_ = 0;
  // Four components, so requests built by the fixture have dimension 4.
  std::vector<float> vector_{0.5f, 0.5f, 0.5f, 0.5f};
};

TEST_F(WriteExportsTest, UpsertWritesAndReportsItsResult) {
  std::vector<qe_upsert_document> docs{document(1, 1), document(2, 1), document(3, 1)};
  qe_upsert_request r = request(docs);
  qe_write_result result{};
  result.abi_size = 40;  // a newer caller's larger record
  ASSERT_EQ(qe_upsert(handle_, &r, &result), QE_OK) << last_error(handle_);
  EXPECT_EQ(result.abi_size, 40u);
  // Each of the three documents takes one sequence number, 1 to 3, while the batch as a whole
  // installs a single generation.
  EXPECT_EQ(result.last_seq, 3u);
  EXPECT_EQ(result.generation, 1u);

  // Equal revisions are skipped: same generation, last_seq of the stored rows.
  qe_write_result again{};
  again.abi_size = sizeof again;
  ASSERT_EQ(qe_upsert(handle_, &r, &again), QE_OK);
  EXPECT_EQ(again.last_seq, 3u);
  EXPECT_EQ(again.generation, 1u);

  // Revision 0 is below the stored revision 1. An equal revision is skipped with success, as
  // above, but a lower one is an error.
  std::vector<qe_upsert_document> older{document(2, 0)};
  qe_upsert_request stale = request(older);
  EXPECT_EQ(qe_upsert(handle_, &stale, &again), QE_ERR_STALE_REVISION);
  EXPECT_EQ(last_error(handle_), "document 2 revision 0 is stale; current revision is 1");

  // The ingest form of the same document.
  qe_ingest_document ingest = docs[0].document;
  // The copied record still borrows the fixture's vector and the text literal. The new id makes
  // this an insert instead of another skipped revision.
  ingest.doc_id_low = 9;
  qe_ingest_request ir{};
  ir.abi_size = sizeof ir;
  ir.documents = &ingest;
  ir.document_count = 1;
  ir.dimension = 4;
  ASSERT_EQ(qe_ingest(handle_, &ir, &again), QE_OK) << last_error(handle_);
  // Three stored rows plus this one give 4. Neither the skipped batch nor the stale one used up a
  // sequence number or a generation.
  EXPECT_EQ(again.last_seq, 4u);
  EXPECT_EQ(again.generation, 2u);
}

// Some cases contain more than one fault, and the expected message shows which check runs first.
// The first case has neither documents nor a dimension and must report the dimension.
TEST_F(WriteExportsTest, RecordChecksComeInOrder) {
  qe_write_result result{};
  result.abi_size = sizeof result;
  // Both entries name column 5, which this store lacks, as the unknown_null case shows. The
  // duplicate is expected to be reported ahead of the unknown column.
  const qe_attribute_value dup[2] = {{5, 1, 0, 0, 0, 0, 0, nullptr, 0}, {5, 1, 0, 0, 0, 0, 0, nullptr, 0}};
  // The value 2 is out of range for a bool. Column 5 is unknown here too, so the value check has
  // to come before the column lookup.
  const qe_attribute_value bad_bool = {5, 4, 0, 0, 0, 2, 0, nullptr, 0};
  const qe_attribute_value ts = {0, 1, 0, 0, 0, 0, 0, nullptr, 0};
  const qe_attribute_value unknown_null = {5, 0, 0, 0, 0, 0, 0, nullptr, 0};
  // Lists longer than a few entries: a repeated id near the end, and a null
  // for a column the store lacks after values it is not yet checked against.
  std::vector<qe_attribute_value> long_dup, long_null;
  // Ids run from 10 to 29. Overwriting the last with 13 repeats entry 3, which was given 10 + 3,
  // so the repeat is 16 places away from its first use.
  for (uint32_t i = 0; i < 20; ++i) long_dup.push_back({10 + i, 1, i, 0, 0, 0, 0, nullptr, 0});
  long_dup[19].column_id = 13;
  // Copied after the duplicate was planted, but replacing entry 19 with column 99 removes it
  // again. The ids are then distinct, and the null entry is the one reported although it comes
  // last.
  long_null = long_dup;
  long_null[19] = {99, 0, 0, 0, 0, 0, 0, nullptr, 0};
  // edit receives the request and the vector it points into, so a case can spoil either one and
  // the request sees both kinds of change.
  struct Case {
    std::function<void(qe_upsert_request&, std::vector<qe_upsert_document>&)> edit;
    uint32_t status;
    std::string message;
  };
  // The lambdas capture the attribute arrays by reference and store their addresses in the
  // documents, so those arrays must stay alive until the loop below has finished.
  const std::vector<Case> cases{
      {[](auto& r, auto&) { r.document_count = 0, r.dimension = 0; }, QE_ERR_INVALID_ARGUMENT,
       "upsert dimension must be nonzero"},
      {[](auto& r, auto&) { r.document_count = 0; }, QE_ERR_EMPTY_BATCH, "upsert batch is empty"},
      {[](auto& r, auto&) { r.documents = nullptr; }, QE_ERR_INVALID_ARGUMENT, "nonempty input buffer pointer is null"},
      {[](auto&, auto& d) { d[0].document.abi_size = 80; }, QE_ERR_INVALID_ARGUMENT,
       "abi_size is smaller than the ABI v1 prefix"},
      {[](auto&, auto& d) { d[0].document.vector_len = 3; }, QE_ERR_DIMENSION_MISMATCH,
       "upsert vector length does not match request dimension"},
      {[&](auto&, auto& d) { d[0].attributes = dup, d[0].attribute_count = 2; }, QE_ERR_INVALID_ARGUMENT,
       "duplicate column 5"},
      {[&](auto&, auto& d) { d[0].attributes = long_dup.data(), d[0].attribute_count = 20; },
       QE_ERR_INVALID_ARGUMENT, "duplicate column 13"},
      {[&](auto&, auto& d) { d[0].attributes = long_null.data(), d[0].attribute_count = 20; },
       QE_ERR_INVALID_ARGUMENT, "unknown column 99"},
      {[&](auto&, auto& d) { d[0].attributes = &ts, d[0].attribute_count = 1; }, QE_ERR_INVALID_ARGUMENT,
       "attribute_id zero is reserved for ts"},
      {[&](auto&, auto& d) { d[0].attributes = &bad_bool, d[0].attribute_count = 1; }, QE_ERR_INVALID_ARGUMENT,
       "attribute bool value must be zero or one"},
      {[&](auto&, auto& d) { d[0].attributes = &unknown_null, d[0].attribute_count = 1; }, QE_ERR_INVALID_ARGUMENT,
       "unknown column 5"},
      {[](auto&, auto& d) { d[0].document.text = "\xff\xfe", d[0].document.text_len = 2; }, QE_ERR_INVALID_ARGUMENT,
       "document text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // A new valid batch for each case, so the only faults are the ones that edit introduces.
    std::vector<qe_upsert_document> docs{document(1, 1)};
    qe_upsert_request r = request(docs);
    c.edit(r, docs);
    EXPECT_EQ(qe_upsert(handle_, &r, &result), c.status) << c.message;
    EXPECT_EQ(last_error(handle_), c.message);
  }
  EXPECT_EQ(qe_upsert(handle_, nullptr, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(handle_), "request pointer is null");
  // A valid request leaves the null output pointer as the only fault in the next call.
  std::vector<qe_upsert_document> docs{document(1, 1)};
  qe_upsert_request r = request(docs);
  EXPECT_EQ(qe_upsert(handle_, &r, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(handle_), "output pointer is null");
  // Nothing was written by any failure.
  EXPECT_EQ(qe_upsert(handle_, &r, &result), QE_OK);
  EXPECT_EQ(result.last_seq, 1u);
  EXPECT_EQ(result.generation, 1u);
}

TEST_F(WriteExportsTest, ConditionalUpsertFillsTheConflictRecord) {
  std::vector<qe_upsert_document> docs{document(1, 1), document(2, 1)};
  qe_upsert_request base = request(docs);
  qe_write_result result{};
  result.abi_size = sizeof result;
  ASSERT_EQ(qe_upsert(handle_, &base, &result), QE_OK);

  // Revision 2 is newer than the stored revision 1, so neither document is stale and only the
  // conditions can refuse the batch.
  std::vector<qe_upsert_document> next{document(1, 2), document(2, 2)};
  // Conditions pair with documents by index. Document 1 is at revision 1 as required, while
  // document 2 is required to be absent but exists, so the failure is at index 1.
  qe_revision_condition conditions[2] = {{QE_REVISION_CONDITION_EXACTLY, 0, 1}, {QE_REVISION_CONDITION_ABSENT, 0, 0}};
  qe_upsert_conditional_request r{};
  r.abi_size = sizeof r;
  r.upsert = request(next);
  // The request points at the local array, so the later edits to conditions take effect without
  // rebuilding r.
  r.conditions = conditions;
  r.condition_count = 2;
  qe_revision_conflict conflict{};
  conflict.abi_size = sizeof conflict;
  // A marker no valid index in this batch can equal; it proves that the call really writes the
  // field, with 1 on this conflict and 0 on the later success.
  conflict.entry_index = 99;
  ASSERT_EQ(qe_upsert_conditional(handle_, &r, &result, &conflict), QE_ERR_REVISION_CONFLICT);
  EXPECT_EQ(last_error(handle_),
            "revision condition failed for document 2 at batch index 1: expected no live document, current revision "
            "is 1");
  EXPECT_EQ(conflict.entry_index, 1u);
  EXPECT_EQ(conflict.doc_id_high, 0u);
  EXPECT_EQ(conflict.doc_id_low, 2u);
  EXPECT_EQ(conflict.condition_kind, QE_REVISION_CONDITION_ABSENT);
  EXPECT_EQ(conflict.current_exists, 1u);
  // A condition for absence has no revision to expect, so this field is zero while
  // current_revision gives the stored one.
  EXPECT_EQ(conflict.expected_revision, 0u);
  EXPECT_EQ(conflict.current_revision, 1u);

  // Passing conditions: the conflict record stays zeroed.
  conditions[1] = {QE_REVISION_CONDITION_EXACTLY, 0, 1};
  conflict.entry_index = 99;
  ASSERT_EQ(qe_upsert_conditional(handle_, &r, &result, &conflict), QE_OK) << last_error(handle_);
  EXPECT_EQ(conflict.entry_index, 0u);
  // Generation 1 came from the first upsert and 2 from this one. Document 1 still met its
  // condition for revision 1, so the refused batch had not written it, even though its own
  // condition had passed.
  EXPECT_EQ(result.generation, 2u);

  // A count that differs from the batch is refused before any document.
  r.condition_count = 1;
  // Both documents are now at revision 2, so the conditions for revision 1 would conflict as well.
  // The invalid argument status shows that the count is checked first.
  EXPECT_EQ(qe_upsert_conditional(handle_, &r, &result, &conflict), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(handle_), "condition_count must equal the number of batch entries");
  r.condition_count = 2;
  // Document 1 is live, so a condition for absence would also conflict, but the malformed
  // condition is reported before the store's state is compared.
  conditions[0] = {QE_REVISION_CONDITION_ABSENT, 0, 4};
  EXPECT_EQ(qe_upsert_conditional(handle_, &r, &result, &conflict), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(handle_), "revision condition revision must be zero unless kind is EXACTLY");
}

}  // namespace
}  // namespace qe

namespace qe {
namespace {

TEST_F(WriteExportsTest, MetadataThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  // In UTF-8, 0xe9 opens a three-byte sequence, and here nothing follows it.
  const uint8_t latin1[] = {'c', 'a', 'f', 0xe9};
  // The bad metadata goes into the second document, so the test also shows that a valid document
  // ahead of it is not written on its own.
  std::vector<qe_upsert_document> docs{document(1, 1), document(2, 1)};
  docs[1].document.metadata = latin1;
  docs[1].document.metadata_len = sizeof latin1;
  qe_upsert_request r = request(docs);
  qe_write_result result{};
  result.abi_size = sizeof result;
  EXPECT_EQ(qe_upsert(handle_, &r, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(handle_), "WAL metadata string is not valid UTF-8");

  // Neither document reached the log: the next write takes sequence 1, and
  // generation 1 is the first the store installs.
  const uint8_t text[] = {'c', 'a', 'f', 0xc3, 0xa9};
  // The same letter is now encoded as the two bytes 0xc3 0xa9, which makes the metadata valid.
  docs[1].document.metadata = text;
  docs[1].document.metadata_len = sizeof text;
  std::vector<qe_upsert_document> valid{docs[1]};
  qe_upsert_request ok = request(valid);
  ASSERT_EQ(qe_upsert(handle_, &ok, &result), QE_OK) << last_error(handle_);
  // Only one document is sent here. Had document 1 been logged by the refused batch, this write
  // would have taken sequence 2.
  EXPECT_EQ(result.last_seq, 1u);
  EXPECT_EQ(result.generation, 1u);
}

}  // namespace
}  // namespace qe
