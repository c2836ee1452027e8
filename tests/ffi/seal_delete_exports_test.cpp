// qe_seal, qe_delete and qe_delete_conditional through the C interface.
#include <gtest/gtest.h>

#include "c_store_fixture.h"
#include "ffi_test_support.h"
#include "qe.h"

namespace qe {
namespace {

// Sealing, deletion and conditional deletion are driven through the C interface against the
// fixture's store, checking the status, the handle's last error text and the output record. Each
// test sends requests that must be refused before its final valid one. The generation it ends on
// therefore also shows that the refused calls committed nothing.
class SealDeleteExportsTest : public test::CStoreFixture {};

TEST_F(SealDeleteExportsTest, SealRecordsCancelAndResult) {
  qe_seal_request request{16, 0, 0};
  // The 99 is a marker in the generation field: it must survive the refused calls below.
  qe_seal_result result{16, 0, 99};
  EXPECT_EQ(qe_seal(handle_, nullptr, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "request pointer is null");
  EXPECT_EQ(qe_seal(handle_, &request, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "output pointer is null");
  // Both pointers are valid here, so the nonzero second field is the only reason to refuse.
  qe_seal_request reserved{16, 1, 0};
  EXPECT_EQ(qe_seal(handle_, &reserved, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(result.generation, 99u);  // nothing written on failure

  ASSERT_EQ(upsert(1, 1), QE_OK);
  uint64_t token = 0;
  ASSERT_EQ(qe_cancel_token_create(&token), QE_OK);
  ASSERT_EQ(qe_cancel_token_cancel(token), QE_OK);
  // The token is already cancelled when the call starts, and the upsert has left something to
  // seal. The store stays at generation 1, which is why the next seal reaches 2.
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

TEST_F(SealDeleteExportsTest, DeleteRecordChecksAndAnEmptyBatch) {
  // An id is two words, high then low, so this array holds the single id 1 and id_count counts
  // pairs, not words.
  const uint64_t ids[2] = {0, 1};
  qe_delete_request request{};
  request.abi_size = sizeof request;
  request.ids = ids;
  request.id_count = 0;
  qe_write_result result{};
  result.abi_size = sizeof result;
  EXPECT_EQ(qe_delete(handle_, nullptr, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "request pointer is null");
  EXPECT_EQ(qe_delete(handle_, &request, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "output pointer is null");
  EXPECT_EQ(qe_delete(handle_, &request, &result), QE_ERR_EMPTY_BATCH);
  EXPECT_EQ(test::last_error(handle_), "delete batch is empty");
  // The pointer matters only with a nonzero count; the zero count above got its own status.
  request.ids = nullptr;
  request.id_count = 1;
  EXPECT_EQ(qe_delete(handle_, &request, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "nonempty input buffer pointer is null");

  ASSERT_EQ(upsert(1, 1), QE_OK);
  request.ids = ids;
  ASSERT_EQ(qe_delete(handle_, &request, &result), QE_OK) << test::last_error(handle_);
  EXPECT_EQ(result.generation, 2u);  // the write, then the delete
}

TEST_F(SealDeleteExportsTest, ConditionalDeleteReportsTheConflict) {
  ASSERT_EQ(upsert(1, 3), QE_OK);
  const uint64_t ids[4] = {0, 1, 0, 2};
  // Conditions pair with ids by position: the first guards id 1, the second id 2.
  qe_revision_condition conditions[2] = {{QE_REVISION_CONDITION_EXACTLY, 0, 3}, {QE_REVISION_CONDITION_ABSENT, 0, 0}};
  qe_delete_conditional_request request{};
  request.abi_size = sizeof request;
  request.delete_request.abi_size = sizeof request.delete_request;
  request.delete_request.ids = ids;
  request.delete_request.id_count = 2;
  request.conditions = conditions;
  // Revision 3 matches the upsert, so the count of one condition for two ids is the only fault.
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
  // The index is the position in the batch, so 0 means id 1.
  EXPECT_EQ(conflict.entry_index, 0u);
  EXPECT_EQ(conflict.doc_id_low, 1u);
  EXPECT_EQ(conflict.condition_kind, QE_REVISION_CONDITION_EXACTLY);
  EXPECT_EQ(conflict.current_exists, 1u);
  EXPECT_EQ(conflict.expected_revision, 5u);
  EXPECT_EQ(conflict.current_revision, 3u);

  conditions[0].revision = 3;
  ASSERT_EQ(qe_delete_conditional(handle_, &request, &result, &conflict), QE_OK);
  // The record still held 3 from the conflict above, so 0 proves that this call cleared it.
  EXPECT_EQ(conflict.current_revision, 0u);  // zeroed, untouched on success
  EXPECT_EQ(result.last_seq, 2u);
  // The upsert made generation 1 and this delete 2; the two refused calls added none.
  EXPECT_EQ(result.generation, 2u);
}

}  // namespace
}  // namespace qe
