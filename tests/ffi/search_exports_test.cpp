// qe_search and qe_search_filtered through the C interface over a real store.
#include <cstring>
#include <functional>

#include "read_store_fixture.h"

namespace qe::test {
namespace {

// Searches run through the C interface over 80 documents, 1 to 60 in a sealed segment and 61 to 80
// in the active one, so expected hits, rows and scores follow from the document numbers. The tests
// build a valid request and a garbage-filled result record, make the call, decode the hits from
// raw bytes and free the result. Refused requests show which check runs first. A separate test at
// the end uses a fake store without vectors.
class SearchExportsTest : public ReadStoreFixture {
 protected:
  void SetUp() override {
    ReadStoreFixture::SetUp();
    // Vectors {low, 1, -2, 0.25}: the distance between two documents is the
    // square of the difference of their numbers.
    std::vector<WriteDocument> sealed, active;
    for (uint64_t low = 1; low <= 60; ++low) sealed.push_back(doc(low, int64_t(low)));
    for (uint64_t low = 61; low <= 80; ++low) active.push_back(doc(low, int64_t(low)));
    write(std::move(sealed));
    // The seal must stand between the two writes, as it is what splits the documents over two
    // segments. Rows count from 0 in each, so document 60 has row 59 and document 61 has row 0.
    seal();
    write(std::move(active));
  }

  // Only the first component varies, so a query at 60 is at squared distance 1 from document 59.
  // The record points into query_, so a later call changes the vector that an earlier record sees.
  qe_search_request request(float at, uint64_t k = 3) {
    query_ = {at, 1.0f, -2.0f, 0.25f};
    qe_search_request r{};
    r.abi_size = sizeof r;
    r.vector = query_.data();
    r.vector_len = r.dimension = query_.size();
    r.k = k;
    return r;
  }
  // The 0xab fill makes any field that the call fails to write show up as garbage. Only the two
  // header fields are set, because the call checks them on input.
  qe_search_result fresh() {
    qe_search_result r;
    std::memset(&r, 0xab, sizeof r);
    r.abi_size = sizeof r;
    r.abi_reserved = 0;
    return r;
  }
  // Kept as a member because the search reads it after request() has returned.
  std::vector<float> query_;
};

struct Hit {
  uint32_t has_segment, row, has_version;
  uint8_t segment[16];
  uint64_t high, low, revision;
  float score;
};

// Reads each hit at fixed offsets in a 64-byte record, which pins the binary layout itself. For
// example, the score of hit 2 is at byte 2 * 64 + 56 = 184. Nothing checks the index, so i must be
// below hit_count.
Hit hit_at(const qe_search_result& result, size_t i) {
  const auto* b = static_cast<const uint8_t*>(result.hits) + 64 * i;
  Hit h{};
  std::memcpy(&h.has_segment, b, 4);
  std::memcpy(h.segment, b + 8, 16);
  std::memcpy(&h.row, b + 24, 4);
  std::memcpy(&h.has_version, b + 28, 4);
  std::memcpy(&h.high, b + 32, 8);
  std::memcpy(&h.low, b + 40, 8);
  std::memcpy(&h.revision, b + 48, 8);
  std::memcpy(&h.score, b + 56, 4);
  return h;
}

TEST_F(SearchExportsTest, ExactHitsAndStatistics) {
  qe_search_request r = request(60.0f, 3);
  r.has_tier = 1;
  r.tier = 1;
  qe_search_result result = fresh();
  ASSERT_EQ(qe_search(handle_, &r, &result), QE_OK) << error();
  ASSERT_EQ(result.hit_count, 3u);
  // fresh() passed 0 in, so a nonzero value was written by the call.
  EXPECT_NE(result.abi_reserved, 0u);
  // 60 is sealed, 59 sealed, 61 active (ties by document id: 59 first).
  const uint64_t lows[] = {60, 59, 61};
  // Scores are negated squared distances: 59 and 61 both lie 1 away from 60. Negative and positive
  // zero compare equal, so the sign of the first is not tested.
  const float scores[] = {-0.0f, -1.0f, -1.0f};
  for (size_t i = 0; i < 3; ++i) {
    const Hit h = hit_at(result, i);
    EXPECT_EQ(h.has_version, 1u);
    EXPECT_EQ(h.low, lows[i]);
    EXPECT_EQ(h.high, 0u);
    EXPECT_EQ(h.revision, 1u);
    EXPECT_EQ(h.score, scores[i]);
    EXPECT_EQ(h.has_segment, lows[i] <= 60 ? 1u : 0u);
    EXPECT_EQ(h.row, lows[i] <= 60 ? lows[i] - 1 : lows[i] - 61);
    const uint8_t zero[16] = {};
    // A sealed hit carries a nonzero segment id, while an active hit leaves all 16 bytes zero.
    EXPECT_EQ(std::memcmp(h.segment, zero, 16) != 0, lows[i] <= 60);
  }
  // Generation, then the plan words: 80 rows of 4 dimensions scored, 4 bytes
  // each; no graph work.
  EXPECT_EQ(result.figures[0], store_->active_generation);
  EXPECT_EQ(result.figures[1], 80u * 4);
  EXPECT_EQ(result.figures[2], 80u * 16);
  EXPECT_GE(result.figures[3], 1u);
  for (size_t i = 4; i < 11; ++i) EXPECT_EQ(result.figures[i], 0u) << i;
  EXPECT_EQ(qe_search_result_free(&result), QE_OK);

  // Without a tier the codes are scanned: the same nearest document.
  qe_search_request coded = request(20.0f, 1);
  // Refilling the record overwrites its hits pointer, so the first result had to be freed before
  // this.
  result = fresh();
  ASSERT_EQ(qe_search(handle_, &coded, &result), QE_OK) << error();
  ASSERT_EQ(result.hit_count, 1u);
  EXPECT_EQ(hit_at(result, 0).low, 20u);
  EXPECT_EQ(qe_search_result_free(&result), QE_OK);
}

TEST_F(SearchExportsTest, RecordChecksInOrder) {
  struct Case {
    std::function<void(qe_search_request&)> change;
    qe_status status;
    std::string message;
  };
  // Several cases break more than one field, and the expected message tells which check comes
  // first. With k and dimension both 0 the error is about k, so k is checked before the dimension.
  const std::vector<Case> cases = {
      {[](auto& r) { r.abi_size = 95; }, QE_ERR_INVALID_ARGUMENT, ""},
      {[](auto& r) { r.abi_reserved = 1; }, QE_ERR_INVALID_ARGUMENT, "abi_reserved must be zero"},
      {[](auto& r) { r.k = 0; r.dimension = 0; }, QE_ERR_INVALID_ARGUMENT, "search k must be nonzero"},
      {[](auto& r) { r.k = QE_MAX_K + 1; }, QE_ERR_INVALID_ARGUMENT, "search k exceeds QE_MAX_K"},
      {[](auto& r) { r.dimension = 0; r.vector_len = 0; r.reserved = 1; }, QE_ERR_DIMENSION_MISMATCH,
       "search vector length does not match a nonzero dimension"},
      {[](auto& r) { r.dimension = 3; }, QE_ERR_DIMENSION_MISMATCH,
       "search vector length does not match a nonzero dimension"},
      {[](auto& r) { r.reserved = 1; r.cancel_token = 5; r.deadline_ns = 5; }, QE_ERR_INVALID_ARGUMENT,
       "search reserved field must be zero"},
      {[](auto& r) { r.graph_profile = 2; r.tier = 9; }, QE_ERR_INVALID_ARGUMENT,
       "graph_profile discriminant is out of range"},
      {[](auto& r) { r.tier = 2; }, QE_ERR_INVALID_ARGUMENT, "tier must be zero when has_tier expresses no preference"},
      {[](auto& r) { r.has_tier = 1; r.tier = 4; }, QE_ERR_INVALID_ARGUMENT, "tier discriminant is out of range"},
      {[](auto& r) { r.has_tier = 2; }, QE_ERR_INVALID_ARGUMENT, "has_tier must be zero or one"},
      {[](auto& r) { r.cancel_token = 5; r.deadline_ns = 5; }, QE_ERR_INVALID_ARGUMENT,
       "search accepts either a cancel token or a deadline, not both"},
      {[](auto& r) { r.has_tier = 1; r.tier = 3; }, QE_ERR_UNSUPPORTED, "has no graph region"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    qe_search_request r = request(1.0f);
    // Each case starts from a valid request, so its own change is the only cause of the refusal.
    cases[i].change(r);
    qe_search_result result = fresh();
    EXPECT_EQ(qe_search(handle_, &r, &result), cases[i].status);
    EXPECT_NE(error().find(cases[i].message), std::string::npos) << error();
    // The bound depends on the table's order: a case added near the front must move it.
    if (i >= 2) {  // the result record is checked and cleared after the request's head
      EXPECT_EQ(result.hits, nullptr);
      EXPECT_EQ(result.figures[0], 0u);
    }
  }
  // A store whose dimension is 4 refuses a query of 3 values after decoding.
  std::vector<float> three{1, 2, 3};
  qe_search_request r = request(1.0f);
  r.vector = three.data();
  // Length and dimension agree at 3, so the record itself passes and only the store's dimension
  // can refuse it.
  r.vector_len = r.dimension = 3;
  qe_search_result result = fresh();
  EXPECT_EQ(qe_search(handle_, &r, &result), QE_ERR_DIMENSION_MISMATCH) << error();
  EXPECT_EQ(qe_search(handle_, nullptr, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "request pointer is null");
  // Rebuilt to be valid again, leaving the null output as the only fault.
  r = request(1.0f);
  EXPECT_EQ(qe_search(handle_, &r, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "output pointer is null");
}

TEST_F(SearchExportsTest, FilteredSearch) {
  // required == low: an In filter over four documents, two sealed, two active.
  qe_attribute_value values[4]{};
  const uint64_t lows[] = {10, 30, 65, 70};
  for (int i = 0; i < 4; ++i) {
    values[i].column_id = kRequired;
    values[i].value_type = 1;
    values[i].u64_value = lows[i];
  }
  qe_filter_node node{};
  node.op = QE_FILTER_IN;
  node.column = kRequired;
  node.values = values;
  node.value_count = 4;
  qe_filter filter{};
  filter.abi_size = sizeof filter;
  // The filter points to the node and the node to the values, so all three must outlive the calls,
  // and later edits to them take effect without rebuilding the request.
  filter.nodes = &node;
  filter.node_count = 1;
  qe_search_filtered_request r{};
  r.abi_size = sizeof r;
  r.search = request(66.0f, 3);
  r.filter = &filter;
  qe_search_result result = fresh();
  ASSERT_EQ(qe_search_filtered(handle_, &r, &result), QE_OK) << error();
  ASSERT_EQ(result.hit_count, 3u) << error();
  // From 66 the squared distances are 1 for 65, 16 for 70, 1296 for 30 and 3136 for 10, so k = 3
  // cuts off document 10.
  EXPECT_EQ(hit_at(result, 0).low, 65u);
  EXPECT_EQ(hit_at(result, 1).low, 70u);
  EXPECT_EQ(hit_at(result, 2).low, 30u);
  EXPECT_EQ(result.figures[0], store_->active_generation);
  EXPECT_GT(result.figures[1], 0u);
  EXPECT_EQ(qe_search_result_free(&result), QE_OK);

  // The records are checked before the handle is resolved.
  result = fresh();
  EXPECT_EQ(qe_search_filtered(12345, nullptr, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "request pointer is null");
  r.filter = nullptr;
  EXPECT_EQ(qe_search_filtered(handle_, &r, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "filtered search requires a non-null filter");
  r.filter = &filter;
  r.search.abi_reserved = 1;
  EXPECT_EQ(qe_search_filtered(handle_, &r, &result), QE_ERR_INVALID_ARGUMENT);
  // Restored so that this earlier refusal cannot hide the column error tested next.
  r.search.abi_reserved = 0;
  values[0].column_id = 99;
  node.column = 99;
  EXPECT_EQ(qe_search_filtered(handle_, &r, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_NE(error().find("99"), std::string::npos) << error();
}

}  // namespace
}  // namespace qe::test

namespace qe::test {
namespace {

// A record-only store is refused before the request is looked at (qe_search)
// or after the records were checked (qe_search_filtered).
TEST(SearchExportsRecordOnly, NoVectorSpace) {
  auto fake = std::make_shared<FakeStore>();
  fake->record_only = true;
  const uint64_t handle = open_fake(fake);
  qe_search_result result{};
  result.abi_size = sizeof result;
  // The null request gives both calls two reasons to fail, so the differing statuses reveal which
  // check each runs first.
  EXPECT_EQ(qe_search(handle, nullptr, &result), QE_ERR_NO_VECTOR_SPACE);
  EXPECT_EQ(last_error(handle), "record-only namespace has no vector space");
  EXPECT_EQ(qe_search_filtered(handle, nullptr, &result), QE_ERR_INVALID_ARGUMENT);
  // No fixture owns this handle, so the test closes it itself.
  EXPECT_EQ(qe_close(handle), QE_OK);
}

}  // namespace
}  // namespace qe::test
