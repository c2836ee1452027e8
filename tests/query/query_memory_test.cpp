// Query-time copies of the active segment's rows and the exact-query jobs on
// the pool are charged to "temporary" before they are made: a budget too
// small for them refuses the query with the accountant's message, and a query
// that runs gives every byte back.
#include <gtest/gtest.h>

#include <functional>
#include <algorithm>

#include "query/active_exact_scan.h"
#include "query/filtered_vector_search.h"
#include "query/row_selection.h"
#include "query/vector_query.h"
#include "tier/tier_test_support.h"

namespace qe {
namespace {

class QueryMemory : public tier_testing::StoreFixture {
 protected:
  // A store with `rows` documents of dims_ in its active segment.
  void fill(uint64_t rows) {
    store_ = open();
    ASSERT_NE(store_, nullptr);
    std::vector<WriteDocument> docs;
    for (uint64_t id = 0; id < rows; ++id)
      docs.push_back(tier_testing::make_doc(id, vector_of(id), static_cast<int64_t>(id)));
    write(std::move(docs));
  }
  void reset() {
    (void)store_->close_store();
    store_.reset();
    tier_testing::stdfs::remove_all(path_);
  }
  MemoryCounters counters() const { return store_->accountant->read_counters().value(); }
  static uint64_t temporary(const MemoryCounters& c) {
    return c.component_bytes[static_cast<size_t>(MemoryComponent::Temporary)];
  }
};

// Expects "store temporary allocation needs {n} bytes, budget is {budget}
// bytes" with n of at least `at_least`.
void expect_refusal(const std::string& message, uint64_t at_least, uint64_t budget) {
  const std::string head = "store temporary allocation needs ";
  const std::string tail = " bytes, budget is " + std::to_string(budget) + " bytes";
  ASSERT_TRUE(message.starts_with(head) && message.ends_with(tail)) << message;
  const std::string needed = message.substr(head.size(), message.size() - head.size() - tail.size());
  ASSERT_FALSE(needed.empty());
  ASSERT_TRUE(std::all_of(needed.begin(), needed.end(), [](char c) { return c >= '0' && c <= '9'; })) << message;
  EXPECT_GE(std::stoull(needed), at_least);
}

// The flat copies of active rows: the rows a rescoring reads, and the whole
// segment for a filtered exact scan.
TEST_F(QueryMemory, ActiveRowCopiesAreChargedAndGivenBack) {
  dims_ = 64;
  constexpr uint64_t kRows = 300;
  constexpr uint64_t kCopyBytes = kRows * 64 * 4;
  const FilterExpr any_time = FilterExpr::range(0, FilterBound{FilterValue(int64_t{0}), true}, std::nullopt);
  struct Case {
    const char* name;
    std::function<Result<void, std::string>(Store&, std::span<const float>)> query;
  };
  const Case cases[] = {
      {"rescored vector query",
       [](Store& store, std::span<const float> q) -> Result<void, std::string> {
         VectorSearchOptions options;
         options.tier.kind = SearchTierKind::Tier1;
         options.rescore = RescoreOptions{30, UINT64_MAX};  // 10 × 30 = every row
         auto out = run_vector_query(store, q, nullptr, 10, options, make_undeadlined_context(create_cancel_state()));
         if (!out.ok()) return Err(out.error().message());
         return Ok{};
       }},
      {"filtered vector query",
       [&any_time](Store& store, std::span<const float> q) -> Result<void, std::string> {
         VectorSearchOptions options;
         options.tier.kind = SearchTierKind::Tier1;
         auto out = run_filtered_vector_search(store, q, any_time, 10, options,
                                               make_undeadlined_context(create_cancel_state()));
         if (!out.ok()) return Err(out.error().message());
         return Ok{};
       }},
  };
  const std::vector<float> q = vector_of(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    temporary_budget_ = kUnlimitedBudget;
    fill(kRows);
    const MemoryCounters before = counters();
    auto ran = c.query(*store_, q);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(temporary(counters()), 0u);
    EXPECT_GE(counters().high_water_bytes, before.total_bytes + kCopyBytes);
    reset();

    temporary_budget_ = kCopyBytes - 1;
    fill(kRows);
    auto refused = c.query(*store_, q);
    ASSERT_FALSE(refused.ok());
    expect_refusal(refused.error(), kCopyBytes, kCopyBytes - 1);
    EXPECT_EQ(temporary(counters()), 0u);
    reset();
  }
}

// An exact scan of the active segment split over the pool charges the job,
// then one slot per range, before it posts anything.
TEST_F(QueryMemory, PooledActiveScanChargesItsJobAndSlots) {
  dims_ = 1024;  // 256 rows of 1,024 values: large enough for the pool, four blocks
  fill(256);
  const ActiveSegmentRef active = store_->active_slot().value().segment;
  auto rows = select_active_segment_rows(*active, store_->schema, nullptr);
  ASSERT_TRUE(rows.ok());
  const std::vector<float> q = vector_of(3);
  auto pool = start_query_pool(2, MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget)).value();
  const QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  const uint64_t job = kExactQueryJobBytes, slots = 2 * kExactQuerySlotBytes;
  for (const uint64_t budget : {job - 1, job + slots - 1, kUnlimitedBudget}) {
    SCOPED_TRACE(budget);
    auto accountant = MemoryAccountant::create(kUnlimitedBudget, budget);
    const ExactDispatchContext context{accountant, &deadline, nullptr, pool.get(), 0, 0};
    auto reservation = MemoryReservation::create(accountant, MemoryComponent::Temporary).value();
    auto hits = scan_active_segment_exact(*active, rows.value(), q, 1, context, reservation);
    if (budget == kUnlimitedBudget) {
      ASSERT_TRUE(hits.ok()) << hits.error().message();
      EXPECT_EQ(hits.value().worker_count, 2u);
    } else {
      ASSERT_FALSE(hits.ok());
      EXPECT_EQ(hits.error().message(), "store temporary allocation needs " + std::to_string(budget + 1) +
                                            " bytes, budget is " + std::to_string(budget) + " bytes");
    }
    EXPECT_EQ(temporary(accountant->read_counters().value()), reservation.bytes());
  }
}

}  // namespace
}  // namespace qe
