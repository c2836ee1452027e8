// Query records from a host that are wrong or at the edge of what the
// interface accepts: deadlines at the edge of the clock's range on every
// search tier and on the text and hybrid drivers. None may hang or come back
// as an internal, panic or corruption status.
#include <gtest/gtest.h>

#include <cstring>

#include "read_store_fixture.h"

namespace qe::test {
namespace {

constexpr uint64_t kTwo63 = uint64_t{1} << 63;

class MalformedQueryRecords : public ReadStoreFixture {
 protected:
  // Sealed rows 1-40 and active rows 41-60, every one with a vector, a text
  // and attributes of every type on most rows.
  void SetUp() override {
    ReadStoreFixture::SetUp();
    std::vector<WriteDocument> sealed, active;
    const char* words[] = {"apple", "pear", "plum", "fig"};
    for (uint64_t low = 1; low <= 60; ++low) {
      std::vector<AttributeValue> attributes;
      if (low % 5 != 0) {
        attributes = {{kU64, TypedValue(uint64_t{low})},
                      {kI64, TypedValue(int64_t(low) - 30)},
                      {kF64, TypedValue(double(low) / 4)},
                      {kBool, TypedValue(low % 2 == 0)},
                      {kDict, TypedValue(std::string(words[low % 4]))},
                      {kRaw, TypedValue(std::string(words[(low + 1) % 4]))}};
      }
      WriteDocument d = doc(low, int64_t(low), std::move(attributes));
      const std::string text = std::string(words[low % 4]) + " " + words[(low / 4) % 4] + " tart";
      d.record.text = std::vector<uint8_t>(text.begin(), text.end());
      (low <= 40 ? sealed : active).push_back(std::move(d));
    }
    write(std::move(sealed));
    seal();
    write(std::move(active));
  }
};

qe_search_request search_request(const float* vector, uint64_t dimension, uint64_t k) {
  qe_search_request r{};
  r.abi_size = sizeof r;
  r.vector = vector;
  r.vector_len = r.dimension = dimension;
  r.k = k;
  return r;
}

TEST_F(MalformedQueryRecords, DeadlinesAtTheEdgeOfTheClockRangeOnEveryTierAndDriver) {
  const float vector[kReadDims] = {20.0f, 1.0f, -2.0f, 0.25f};
  const std::string text = "apple tart";
  // Up to 2^63 ns the deadline lies within the clock's range; UINT64_MAX - 1
  // ns from now does not.
  const struct {
    uint64_t deadline_ns;
    qe_status expected;
  } deadlines[] = {{kTwo63 - 2, QE_OK}, {kTwo63 - 1, QE_OK}, {kTwo63, QE_OK},
                   {UINT64_MAX - 1, QE_ERR_INVALID_ARGUMENT}};
  for (const auto& d : deadlines) {
    SCOPED_TRACE(d.deadline_ns);
    // No tier preference, then tiers 1 to 3 (this store has no graph).
    for (uint32_t tier = 0; tier <= 3; ++tier) {
      SCOPED_TRACE(tier);
      qe_search_request r = search_request(vector, kReadDims, 3);
      r.has_tier = tier != 0;
      r.tier = tier;
      r.deadline_ns = d.deadline_ns;
      qe_search_result result{};
      result.abi_size = sizeof result;
      const qe_status status = qe_search(handle_, &r, &result);
      EXPECT_EQ(status, tier == 3 && d.expected == QE_OK ? QE_ERR_UNSUPPORTED : d.expected) << error();
      if (status == QE_OK) {
        EXPECT_EQ(result.hit_count, 3u);
        EXPECT_EQ(qe_search_result_free(&result), QE_OK);
      }
    }
    // The text driver, then the hybrid one.
    for (bool hybrid : {false, true}) {
      SCOPED_TRACE(hybrid);
      qe_query_request r = text_request(text, 4);
      if (hybrid) {
        r.vector = vector;
        r.vector_len = r.dimension = kReadDims;
      }
      r.deadline_ns = d.deadline_ns;
      qe_query_result result{};
      result.abi_size = sizeof result;
      const qe_status status = qe_query(handle_, &r, &result);
      EXPECT_EQ(status, d.expected) << error();
      if (status == QE_OK) {
        EXPECT_EQ(result.hit_count, 4u);
        EXPECT_EQ(qe_query_result_free(&result), QE_OK);
      }
    }
  }
}

}  // namespace
}  // namespace qe::test
