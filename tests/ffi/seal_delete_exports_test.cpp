// qe_seal, qe_delete and qe_delete_conditional through the C interface.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ffi_test_support.h"
#include "qe.h"

namespace qe {
namespace {

class SealDeleteExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qe-seal-ffi-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ + "/store";
    qe_open_request request{};
    request.abi_size = sizeof request;
    request.path = path_.c_str();
    request.path_length = path_.size();
    request.memory_budget = UINT64_MAX;
    request.temporary_memory_budget = UINT64_MAX;
    ASSERT_EQ(qe_open(&request, &handle_), QE_OK);
  }
  void TearDown() override {
    qe_close(handle_);
    std::filesystem::remove_all(root_);
  }
  qe_status upsert(uint64_t id, uint64_t revision) {
    static const float vector[2] = {1.0f, 0.0f};
    qe_upsert_document document{};
    document.abi_size = sizeof document;
    document.document.abi_size = sizeof document.document;
    document.document.doc_id_low = id;
    document.document.revision = revision;
    document.document.vector = vector;
    document.document.vector_len = 2;
    qe_upsert_request request{};
    request.abi_size = sizeof request;
    request.documents = &document;
    request.document_count = 1;
    request.dimension = 2;
    qe_write_result result{};
    result.abi_size = sizeof result;
    return qe_upsert(handle_, &request, &result);
  }

  std::string root_, path_;
  uint64_t handle_ = 0;
};

TEST_F(SealDeleteExportsTest, SealRecordsCancelAndResult) {
  qe_seal_request request{16, 0, 0};
  qe_seal_result result{16, 0, 99};
  EXPECT_EQ(qe_seal(handle_, nullptr, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "request pointer is null");
  EXPECT_EQ(qe_seal(handle_, &request, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "output pointer is null");
  qe_seal_request reserved{16, 1, 0};
  EXPECT_EQ(qe_seal(handle_, &reserved, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(result.generation, 99u);  // nothing written on failure

  ASSERT_EQ(upsert(1, 1), QE_OK);
  uint64_t token = 0;
  ASSERT_EQ(qe_cancel_token_create(&token), QE_OK);
  ASSERT_EQ(qe_cancel_token_cancel(token), QE_OK);
  qe_seal_request cancelled{16, 0, token};
  EXPECT_EQ(qe_seal(handle_, &cancelled, &result), QE_ERR_CANCELLED);
  EXPECT_EQ(test::last_error(handle_), "seal was cancelled before commit");
  EXPECT_EQ(qe_cancel_token_free(token), QE_OK);

  ASSERT_EQ(qe_seal(handle_, &request, &result), QE_OK);
  EXPECT_EQ(result.abi_size, 16u);
  EXPECT_EQ(result.generation, 2u);  // one write, then the seal
  // Nothing left to seal: the generation stays.
  ASSERT_EQ(qe_seal(handle_, &request, &result), QE_OK);
  EXPECT_EQ(result.generation, 2u);
}

TEST_F(SealDeleteExportsTest, ConditionalDeleteReportsTheConflict) {
  ASSERT_EQ(upsert(1, 3), QE_OK);
  const uint64_t ids[4] = {0, 1, 0, 2};
  qe_revision_condition conditions[2] = {{QE_REVISION_CONDITION_EXACTLY, 0, 3}, {QE_REVISION_CONDITION_ABSENT, 0, 0}};
  qe_delete_conditional_request request{};
  request.abi_size = sizeof request;
  request.delete_request.abi_size = sizeof request.delete_request;
  request.delete_request.ids = ids;
  request.delete_request.id_count = 2;
  request.conditions = conditions;
  request.condition_count = 1;
  qe_write_result result{};
  result.abi_size = sizeof result;
  qe_revision_conflict conflict{};
  conflict.abi_size = sizeof conflict;
  EXPECT_EQ(qe_delete_conditional(handle_, &request, &result, &conflict), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "condition_count must equal the number of batch entries");

  // ABSENT holds for id 2 (never written); EXACTLY 5 fails for id 1.
  conditions[0].revision = 5;
  request.condition_count = 2;
  EXPECT_EQ(qe_delete_conditional(handle_, &request, &result, &conflict), QE_ERR_REVISION_CONFLICT);
  EXPECT_EQ(conflict.entry_index, 0u);
  EXPECT_EQ(conflict.doc_id_low, 1u);
  EXPECT_EQ(conflict.condition_kind, QE_REVISION_CONDITION_EXACTLY);
  EXPECT_EQ(conflict.current_exists, 1u);
  EXPECT_EQ(conflict.expected_revision, 5u);
  EXPECT_EQ(conflict.current_revision, 3u);

  conditions[0].revision = 3;
  ASSERT_EQ(qe_delete_conditional(handle_, &request, &result, &conflict), QE_OK);
  EXPECT_EQ(conflict.current_revision, 0u);  // zeroed, untouched on success
  EXPECT_EQ(result.last_seq, 2u);
  EXPECT_EQ(result.generation, 2u);
}

}  // namespace
}  // namespace qe
