// qe_maintain, qe_merge_sealed, qe_apply_retention and qe_drop_partition
// through the C interface: record checks, argument rules and results.
#include <string>

#include <gtest/gtest.h>

#include "c_store_fixture.h"
#include "ffi_test_support.h"
#include "qe.h"

namespace qe {
namespace {

// Drives the maintenance calls on a small store through the C interface and checks status codes,
// error messages and result records. The first four tests cover refusals and calls with nothing to
// do: null or short records, spent budgets, a read-only handle, a cancelled token, bad windows and
// ranges. The last two build sealed segments, change them, and then let retention or a merge work
// on the outcome. Request and result records are filled by position, with the abi_size first, and
// results often start with nines so that a zero seen later was written by the call.
class MaintenanceExportsTest : public test::CStoreFixture {};

TEST_F(MaintenanceExportsTest, MaintainRecordsAndZeroBudgets) {
  qe_maintain_request request{24, 0, 0, 1000};
  qe_maintain_result result{40, 0, 9, 9, 9, 9, 9};
  EXPECT_EQ(qe_maintain(handle_, nullptr, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "request pointer is null");
  // 16 is below the 24 bytes that the valid request above declares, so the size check must fail
  // before either budget matters.
  qe_maintain_request short_request{16, 0, 0, 0};
  EXPECT_EQ(qe_maintain(handle_, &short_request, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "abi_size is smaller than the ABI v1 prefix");
  EXPECT_EQ(qe_maintain(handle_, &request, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "output pointer is null");

  // A zero time budget, then a zero work budget: nothing done, outcome 1.
  for (qe_maintain_request zero : {qe_maintain_request{24, 0, 0, 1000}, qe_maintain_request{24, 0, 1000, 0}}) {
    qe_maintain_result out{40, 0, 9, 9, 9, 9, 9};
    ASSERT_EQ(qe_maintain(handle_, &zero, &out), QE_OK);
    EXPECT_EQ(out.abi_size, 40u);
    EXPECT_EQ(out.abi_reserved, 0u);
    // One sum covers three counters: if the call left the nines in place it would read 27.
    EXPECT_EQ(out.graphs_built + out.work_bytes + out.checkpoints_resumed, 0u);
    EXPECT_EQ(out.outcome, 1u);
    EXPECT_EQ(out.outcome_reserved, 0u);
  }
  // An empty store has nothing to do.
  qe_maintain_request ample{24, 0, 1000000000, UINT64_MAX};
  // With both budgets large the outcome is 0, against 1 above, so a caller can tell a finished
  // store from a spent budget.
  ASSERT_EQ(qe_maintain(handle_, &ample, &result), QE_OK) << test::last_error(handle_);
  EXPECT_EQ(result.outcome, 0u);
}

TEST_F(MaintenanceExportsTest, ReadOnlyHandlesAreRefused) {
  reopen(1);
  // Both budgets are nonzero, so a spent budget cannot end the call before the access mode is
  // checked.
  qe_maintain_request request{24, 0, 1000000000, 1000};
  qe_maintain_result result{40, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(qe_maintain(handle_, &request, &result), QE_ERR_ACCESS_MODE);
  EXPECT_EQ(test::last_error(handle_), "tier maintenance store: store handle is read-only");
  qe_merge_sealed_request merge{16, 0, 0};
  qe_merge_sealed_result merged{16, 0, 0};
  EXPECT_EQ(qe_merge_sealed(handle_, &merge, &merged), QE_ERR_ACCESS_MODE);
  // The range 0 to 10 is nonempty and the size is right, so the only ground for refusal is the
  // read-only handle.
  qe_drop_partition_request drop{24, 0, 0, 10};
  qe_partition_result dropped{48, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(qe_drop_partition(handle_, &drop, &dropped), QE_ERR_ACCESS_MODE);
}

TEST_F(MaintenanceExportsTest, MergeSealedRecordsAndCancel) {
  qe_merge_sealed_request request{16, 0, 0};
  EXPECT_EQ(qe_merge_sealed(handle_, &request, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "result pointer is null");
  qe_merge_sealed_result result{16, 0, 99};
  ASSERT_EQ(qe_merge_sealed(handle_, &request, &result), QE_OK) << test::last_error(handle_);
  EXPECT_EQ(result.abi_reserved, 0u);

  uint64_t token = 0;
  ASSERT_EQ(qe_cancel_token_create(&token), QE_OK);
  // Cancelling before the merge starts makes the outcome certain without a second thread; the
  // earlier calls passed token 0 and were not cancelled.
  ASSERT_EQ(qe_cancel_token_cancel(token), QE_OK);
  request.cancel_token = token;
  EXPECT_EQ(qe_merge_sealed(handle_, &request, &result), QE_ERR_CANCELLED);
  EXPECT_EQ(test::last_error(handle_), "seal was cancelled before commit");
  // The token is freed only after the last call whose request carries it.
  qe_cancel_token_free(token);
}

TEST_F(MaintenanceExportsTest, RetentionAndPartitionArguments) {
  qe_partition_result result{48, 0, 9, 9, 9, 9, 9, 9};
  // Zero is the largest window that must be refused, and -3 shows that the sign reaches the
  // message: "retention window -3 must be positive".
  for (int64_t window : {int64_t{0}, int64_t{-3}}) {
    qe_apply_retention_request request{24, 0, window, 100};
    EXPECT_EQ(qe_apply_retention(handle_, &request, &result), QE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(test::last_error(handle_), "retention window " + std::to_string(window) + " must be positive");
  }
  // The end is exclusive, so 5 to 5 holds no timestamp.
  qe_drop_partition_request empty{24, 0, 5, 5};
  EXPECT_EQ(qe_drop_partition(handle_, &empty, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "partition range must be a nonempty half-open interval");
  // The range 0 to 1 is valid here; only the declared size of 16 is wrong.
  qe_drop_partition_request small{16, 0, 0, 1};
  EXPECT_EQ(qe_drop_partition(handle_, &small, &result), QE_ERR_INVALID_ARGUMENT);

  // No manifest yet: nothing dropped.
  qe_drop_partition_request range{24, 0, 0, 100};
  ASSERT_EQ(qe_drop_partition(handle_, &range, &result), QE_OK) << test::last_error(handle_);
  EXPECT_EQ(result.nothing_dropped, 1u);
  EXPECT_EQ(result.dropped_segments + result.reclaimed_bytes + result.straddling_segments, 0u);
  // The cutoff is 1000 - 10 = 990, yet with no segments there is nothing to drop, which counts as
  // success and not as an error.
  qe_apply_retention_request retention{24, 0, 10, 1000};
  ASSERT_EQ(qe_apply_retention(handle_, &retention, &result), QE_OK);
  EXPECT_EQ(result.nothing_dropped, 1u);
}

// Upserting or deleting a sealed document rewrites its segment; the new
// segment keeps the time bounds of its live rows in the manifest, so that
// retention and partition drops still find it.
TEST_F(MaintenanceExportsTest, ASegmentRewrittenByAWriteStaysInReachOfRetention) {
  auto put = [&](uint64_t low, uint64_t revision, int64_t timestamp) {
    return test::upsert_unit_document(handle_, 0, low, revision, timestamp);
  };
  // The delete round must come first: it ends with both documents gone, so the next round can put
  // them again at revision 1. The upsert round ends with document 2 live at revision 2.
  for (const bool by_delete : {true, false}) {
    SCOPED_TRACE(by_delete ? "delete" : "upsert");
    ASSERT_EQ(put(1, 1, 1), QE_OK);
    ASSERT_EQ(put(2, 1, 9), QE_OK);
    // Sealing after both puts places timestamps 1 and 9 in one segment, so removing document 2
    // forces a rewrite instead of dropping a whole segment.
    ASSERT_EQ(seal(handle_), QE_OK);
    // Document 2 leaves the sealed segment, which is written anew with
    // document 1 alone.
    ASSERT_EQ(by_delete ? test::delete_c_documents(handle_, {2}) : put(2, 2, 40), QE_OK) << test::last_error(handle_);
    qe_partition_result result{48, 0, 0, 0, 0, 0, 0, 0};
    qe_apply_retention_request retention{24, 0, 10, 27};  // drops what is older than 17
    ASSERT_EQ(qe_apply_retention(handle_, &retention, &result), QE_OK) << test::last_error(handle_);
    // The rewritten segment holds only timestamp 1, which is below 17. Had it lost its time
    // bounds, retention would pass it over and report nothing dropped.
    EXPECT_EQ(result.dropped_segments, 1u);
    EXPECT_EQ(result.nothing_dropped, 0u);
    qe_get_result got{};
    ASSERT_EQ(test::get_whole_documents(handle_, {0, 1, 0, 2}, got), QE_OK);
    EXPECT_EQ(got.documents[0].found, 0u);
    // In the upsert round document 2 now has timestamp 40, past the cutoff, and must survive; in
    // the delete round it was gone before retention ran.
    EXPECT_EQ(got.documents[1].found, by_delete ? 0u : 1u);
    qe_get_result_free(&got);
  }
}

// Re-indexing a segment without any text gives it a lexical region without
// postings; re-indexing it again, and merging it with a segment that has
// text, must still work.
TEST_F(MaintenanceExportsTest, ASegmentWithoutTextIsReindexedAndMergedAgain) {
  ASSERT_EQ(upsert(1), QE_OK);  // no text
  ASSERT_EQ(seal(handle_), QE_OK);
  // Round 0 produces the lexical region without postings, and round 1 has to read that region as
  // its input.
  for (int round = 0; round < 2; ++round) {
    alignas(8) qe_reindex_result reindexed{};
    reindexed.abi_size = sizeof reindexed;
    ASSERT_EQ(qe_reindex_text(handle_, &reindexed), QE_OK) << round << ": " << test::last_error(handle_);
  }
  ASSERT_EQ(test::upsert_unit_document(handle_, 0, 2, 1, 0, "apple"), QE_OK);
  // This second seal gives the merge two segments, one without text and one with "apple".
  ASSERT_EQ(seal(handle_), QE_OK);
  qe_merge_sealed_request merge{16, 0, 0};
  qe_merge_sealed_result merged{16, 0, 0};
  ASSERT_EQ(qe_merge_sealed(handle_, &merge, &merged), QE_OK) << test::last_error(handle_);
  qe_get_result got{};
  ASSERT_EQ(test::get_whole_documents(handle_, {0, 1, 0, 2}, got), QE_OK);
  EXPECT_EQ(got.documents[0].found, 1u);
  EXPECT_EQ(got.documents[0].text_length, 0u);
  // The string is built from pointer and length, so the check does not rely on a terminating zero.
  EXPECT_EQ(std::string(got.documents[1].text, got.documents[1].text_length), "apple");
  qe_get_result_free(&got);
}

}  // namespace
}  // namespace qe
