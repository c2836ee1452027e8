// qe_purge and qe_await_physical_purge through the C interface.
#include <xxhash.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c_store_fixture.h"
#include "ffi_test_support.h"
#include "handle_registry.h"
#include "qe.h"
#include "store/store.h"

namespace qe {
namespace {

// Recomputes a purge token without the code under test: the generation, then each id's low and
// high word, all as 8 little-endian bytes, hashed with XXH3. Generation 1 with the id {0x0A0B,
// 0x0C0D} gives 24 bytes, starting 01 00, then 0D 0C from offset 8 and 0B 0A from offset 16. The
// caller passes just the ids expected to count, as nothing is filtered here.
uint64_t token_by_hand(uint64_t generation, const std::vector<std::pair<uint64_t, uint64_t>>& high_low) {
  std::vector<uint8_t> bytes;
  auto put = [&](uint64_t v) {
    // Shifting puts the lowest byte first whatever the byte order of the host, so the hash input
    // does not depend on the machine.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(generation);
  for (auto [high, low] : high_low) {
    put(low);  // an id's 128-bit value, low half first
    put(high);
  }
  return XXH3_64bits(bytes.data(), bytes.size());
}

class PurgeExportsTest : public test::CStoreFixture {
 protected:
  // words holds ids as pairs, high word first, so {0, 1, 0, 2} means ids 1 and 2 and the count is
  // half the number of words. The result is cleared on each call, which keeps fields of an earlier
  // purge from passing for new ones.
  qe_status purge(const std::vector<uint64_t>& words, qe_purge_result* result) {
    qe_purge_request request{};
    request.abi_size = sizeof request;
    request.doc_ids = words.data();
    request.doc_id_count = words.size() / 2;
    *result = qe_purge_result{};
    result->abi_size = sizeof *result;
    return qe_purge(handle_, &request, result);
  }
  // The file stands for an admitted purge that has not been carried out. The tests use it to tell
  // pending from finished.
  bool intent_exists() const { return std::filesystem::exists(path_ + "/purge.qe"); }
  // Reaches past the C interface to the object behind handle_. The reference owns nothing, so use
  // it only while the handle is open.
  Store& store() {
    auto resolved = resolve_handle(handle_);
    EXPECT_TRUE(resolved.ok());
    return *dynamic_cast<Store*>(resolved.value().store.get());
  }
};

TEST_F(PurgeExportsTest, TheTokenHashesTheGenerationAndTheIdsHighWordFirstInC) {
  ASSERT_EQ(upsert_id(handle_, 0x0A0B, 0x0C0D, 1), QE_OK);  // generation 1
  qe_purge_result result{};
  // Three ids go in, but the token covers one: the repeated id counts once, and the id {7, 8},
  // which matches no document, is left out of the hash and reported as unmatched.
  const std::vector<uint64_t> words = {0x0A0B, 0x0C0D, 0x0A0B, 0x0C0D, 7, 8};
  ASSERT_EQ(purge(words, &result), QE_OK) << test::last_error(handle_);
  EXPECT_EQ(result.abi_size, sizeof result);
  EXPECT_EQ(result.generation, 1u);
  EXPECT_EQ(result.purge_token, token_by_hand(1, {{0x0A0B, 0x0C0D}}));
  EXPECT_EQ(result.unmatched_count, 1u);
  EXPECT_EQ(result.nothing_to_purge, 0u);
  EXPECT_TRUE(intent_exists());
}

TEST_F(PurgeExportsTest, RecordChecksAndRefusals) {
  qe_purge_result result{};
  result.abi_size = sizeof result;
  const uint64_t words[2] = {0, 1};
  qe_purge_request request{24, 0, words, 1};
  EXPECT_EQ(qe_purge(handle_, nullptr, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "request pointer is null");
  EXPECT_EQ(qe_purge(handle_, &request, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "result pointer is null");
  qe_purge_result small{};
  small.abi_size = 32;
  EXPECT_EQ(qe_purge(handle_, &request, &small), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "abi_size is smaller than the ABI v1 prefix");
  qe_purge_request empty{24, 0, words, 0};
  EXPECT_EQ(qe_purge(handle_, &empty, &result), QE_ERR_EMPTY_BATCH);
  EXPECT_EQ(test::last_error(handle_), "purge id batch is empty");
  qe_purge_request null_ids{24, 0, nullptr, 1};
  EXPECT_EQ(qe_purge(handle_, &null_ids, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "nonempty input buffer pointer is null");
  // An id takes two 8-byte words, so 2^60 ids need 2^64 bytes, one more than a 64-bit size can
  // express. The refusal has to come before any id is read, because the array holds a single one.
  qe_purge_request huge{24, 0, words, uint64_t{1} << 60};
  EXPECT_EQ(qe_purge(handle_, &huge, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "element count overflows address space");
}

TEST_F(PurgeExportsTest, PendingIntentAndOpenFrozenViewsAreRefused) {
  ASSERT_EQ(upsert(1), QE_OK);
  qe_purge_result result{};
  ASSERT_EQ(purge({0, 1}, &result), QE_OK);
  // Asking for a different id does not help: a store takes one pending purge at a time.
  EXPECT_EQ(purge({0, 2}, &result), QE_ERR_BUSY);
  EXPECT_EQ(test::last_error(handle_), "a physical purge is already pending");

  // Raises the counter by hand to stand for an open view. The first intent is still pending, so
  // both grounds for refusal apply, and getting QE_ERR_STORE_BUSY shows that open views are
  // checked first.
  store().open_view_counter->fetch_add(1);
  EXPECT_EQ(purge({0, 2}, &result), QE_ERR_STORE_BUSY);
  EXPECT_EQ(test::last_error(handle_), "close open snapshots before physical removal");
  store().open_view_counter->fetch_sub(1);
}

TEST_F(PurgeExportsTest, NothingMatchedAndReadOnlyHandles) {
  ASSERT_EQ(upsert(1), QE_OK);
  qe_purge_result result{};
  // The ids are 5, 6 and 5 again. Neither exists and the repeat is dropped, so the unmatched count
  // is 2 and no intent is written.
  ASSERT_EQ(purge({0, 5, 0, 6, 0, 5}, &result), QE_OK);
  EXPECT_EQ(result.nothing_to_purge, 1u);
  EXPECT_EQ(result.unmatched_count, 2u);
  EXPECT_FALSE(intent_exists());

  reopen(1);
  ASSERT_NE(handle_, 0u);
  // Document 1 does exist, so the refusal is due to the read-only handle and not to a lack of
  // matches.
  EXPECT_EQ(purge({0, 1}, &result), QE_ERR_ACCESS_MODE);
  EXPECT_EQ(test::last_error(handle_), "store handle is read-only");
}

TEST_F(PurgeExportsTest, AwaitRunsThePurgeOnceAndForgetsTheToken) {
  ASSERT_EQ(upsert(1), QE_OK);
  ASSERT_EQ(upsert(2), QE_OK);
  qe_purge_result admitted{};
  ASSERT_EQ(purge({0, 2, 0, 9}, &admitted), QE_OK);
  qe_await_physical_purge_request request{16, 0, admitted.purge_token};
  qe_await_physical_purge_result result{};
  result.abi_size = sizeof result;
  // The failed call must not use up the token, since the next call passes the same one and has to
  // succeed.
  EXPECT_EQ(qe_await_physical_purge(handle_, &request, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "result pointer is null");
  ASSERT_EQ(qe_await_physical_purge(handle_, &request, &result), QE_OK) << test::last_error(handle_);
  // Carrying out the purge commits a new generation. No segment is rewritten because neither
  // document was sealed; compare the sealed case in the last test.
  EXPECT_EQ(result.generation, admitted.generation + 1);
  EXPECT_EQ(result.rewritten_segments, 0u);
  EXPECT_EQ(result.unmatched_count, 1u);
  EXPECT_EQ(result.purged, 1u);
  EXPECT_EQ(result.nothing_to_purge, 0u);
  EXPECT_FALSE(intent_exists());
  EXPECT_EQ(qe_await_physical_purge(handle_, &request, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "purge token is unknown for this handle");

  // An admission without targets completes at once, even beside a pending intent.
  qe_purge_result nothing{};
  // Document 77 does not exist, so this admission writes no intent and leaves room for the next
  // one. Awaiting it later neither advances the generation nor touches the other purge's file.
  ASSERT_EQ(purge({0, 77}, &nothing), QE_OK);
  qe_purge_result pending{};
  ASSERT_EQ(purge({0, 1}, &pending), QE_OK);
  qe_await_physical_purge_request empty_request{16, 0, nothing.purge_token};
  ASSERT_EQ(qe_await_physical_purge(handle_, &empty_request, &result), QE_OK);
  EXPECT_EQ(result.purged, 0u);
  EXPECT_EQ(result.nothing_to_purge, 1u);
  EXPECT_EQ(result.generation, nothing.generation);
  EXPECT_TRUE(intent_exists());
}

// A failed await keeps its token: one refused for an open frozen view runs
// once the view is closed; one whose intent was replaced by a later
// admission is refused by digest, and stays refused, until it is forgotten.
TEST_F(PurgeExportsTest, AFailedAwaitKeepsItsToken) {
  ASSERT_EQ(upsert(1), QE_OK);
  ASSERT_EQ(upsert(2), QE_OK);
  qe_purge_result first{};
  ASSERT_EQ(purge({0, 1}, &first), QE_OK);
  // The first intent finished by other means, then a second admission.
  ASSERT_TRUE(std::filesystem::remove(path_ + "/purge.qe"));
  qe_purge_result second{};
  ASSERT_EQ(purge({0, 2}, &second), QE_OK);
  // The two tokens differ because the ids they hash differ; the steps below need to tell them
  // apart.
  ASSERT_NE(first.purge_token, second.purge_token);

  qe_await_physical_purge_result result{};
  result.abi_size = sizeof result;
  const qe_await_physical_purge_request stale{16, 0, first.purge_token};
  // The second attempt shows that the first did not drop the token. A forgotten token would give
  // the other message, "purge token is unknown for this handle".
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(qe_await_physical_purge(handle_, &stale, &result), QE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(test::last_error(handle_), "purge token " + std::to_string(first.purge_token) + " is unknown");
  }

  // Here the view is a real snapshot, not a raised counter. While it is open the await is refused
  // and the intent stays, and after qe_close the same request goes through.
  uint64_t view = 0;
  ASSERT_EQ(qe_open_snapshot(handle_, &view), QE_OK) << test::last_error(handle_);
  const qe_await_physical_purge_request current{16, 0, second.purge_token};
  EXPECT_EQ(qe_await_physical_purge(handle_, &current, &result), QE_ERR_STORE_BUSY);
  EXPECT_EQ(test::last_error(handle_), "close open snapshots before physical removal");
  EXPECT_TRUE(intent_exists());
  ASSERT_EQ(qe_close(view), QE_OK);
  ASSERT_EQ(qe_await_physical_purge(handle_, &current, &result), QE_OK) << test::last_error(handle_);
  EXPECT_EQ(result.purged, 1u);
  EXPECT_FALSE(intent_exists());
}

TEST_F(PurgeExportsTest, APendingPurgeIsFinishedByAWriterAndRefusedToReaders) {
  ASSERT_EQ(upsert(1), QE_OK);
  ASSERT_EQ(upsert(2), QE_OK);
  qe_purge_result admitted{};
  ASSERT_EQ(purge({0, 1}, &admitted), QE_OK);
  // Closing without an await leaves the intent on disk for the next open to deal with.
  qe_close(handle_);
  handle_ = 0;

  // Readers never write: the pending purge keeps them out.
  EXPECT_EQ(open_c(1, QE_ERR_ACCESS_MODE), 0u);
  EXPECT_EQ(test::last_error(0), "store handle is read-only");
  uint64_t reader = 0;
  EXPECT_EQ(qe_open_inspection(path_.c_str(), path_.size(), &reader), QE_ERR_ACCESS_MODE);
  EXPECT_TRUE(intent_exists());

  // A writable open finishes the purge by itself, so the intent is gone before any await is made.
  handle_ = open_c(0);
  ASSERT_NE(handle_, 0u);
  EXPECT_FALSE(intent_exists());
  // The old token died with its handle.
  qe_await_physical_purge_request await{16, 0, admitted.purge_token};
  qe_await_physical_purge_result result{};
  result.abi_size = sizeof result;
  EXPECT_EQ(qe_await_physical_purge(handle_, &await, &result), QE_ERR_INVALID_ARGUMENT);
  qe_purge_result again{};
  // Of the two ids just one is unmatched: document 2 survived the purge, and document 1 can no
  // longer be found.
  ASSERT_EQ(purge({0, 1, 0, 2}, &again), QE_OK);
  EXPECT_EQ(again.unmatched_count, 1u) << "document 1 is gone from every file";
}

// The rewrite of a segment whose every row was purged keeps it listed, with
// no rows, until a merge: vector reads still answer from the other rows.
TEST_F(PurgeExportsTest, ASealedSegmentEmptiedByAPurgeLeavesVectorReadsAnswering) {
  // Sealing after each upsert puts the two documents in separate segments, so purging document 1
  // empties one segment and leaves the other alone.
  ASSERT_EQ(upsert(1), QE_OK);
  ASSERT_EQ(seal(handle_), QE_OK);
  ASSERT_EQ(upsert(3), QE_OK);
  ASSERT_EQ(seal(handle_), QE_OK);
  qe_purge_result admitted{};
  ASSERT_EQ(purge({0, 1}, &admitted), QE_OK);
  qe_await_physical_purge_request await{16, 0, admitted.purge_token};
  qe_await_physical_purge_result purged{};
  purged.abi_size = sizeof purged;
  ASSERT_EQ(qe_await_physical_purge(handle_, &await, &purged), QE_OK) << test::last_error(handle_);
  ASSERT_EQ(purged.rewritten_segments, 1u);

  const float query[2] = {0.5f, 0.5f};
  // The first pass reads through the handle that ran the purge. The reopen at the end of the loop
  // body makes the second pass read what was stored on disk.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "after the purge" : "after a reopen");
    qe_search_request search{};
    search.abi_size = sizeof search;
    search.vector = query;
    search.vector_len = search.dimension = 2;
    search.k = 3;
    search.has_tier = 1;
    search.tier = 1;
    qe_search_result hits{};
    hits.abi_size = sizeof hits;
    ASSERT_EQ(qe_search(handle_, &search, &hits), QE_OK) << test::last_error(handle_);
    // k is 3, yet one hit comes back: document 3 is the only one left, and the emptied segment
    // must add neither a hit nor an error.
    ASSERT_EQ(hits.hit_count, 1u);
    EXPECT_EQ(static_cast<const qe_search_hit*>(hits.hits)[0].doc_id_low, 3u);
    // The hits belong to the result until it is freed, so they are read before this call.
    EXPECT_EQ(qe_search_result_free(&hits), QE_OK);

    qe_query_request vector_query{};
    vector_query.abi_size = sizeof vector_query;
    vector_query.vector = query;
    vector_query.vector_len = vector_query.dimension = 2;
    vector_query.k = 3;
    qe_query_result answered{};
    answered.abi_size = sizeof answered;
    ASSERT_EQ(qe_query(handle_, &vector_query, &answered), QE_OK) << test::last_error(handle_);
    EXPECT_EQ(answered.hit_count, 1u);
    EXPECT_EQ(qe_query_result_free(&answered), QE_OK);
    reopen();
  }
}

}  // namespace
}  // namespace qe
