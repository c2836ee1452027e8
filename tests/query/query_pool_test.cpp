/*
 * Exercises the query thread pool from the posting of a range to the collection of its slot, and
 * then the exact scans that run on it. Probe jobs are posted range by range, a worker fills the
 * slot it was given, and the caller waits on the job's completion before it takes the slots. Other
 * tests cover starting and closing the pool through a store, waiting under a deadline, splitting
 * rows, and agreement of pooled results with serial ones. Jobs live on the test's stack and are
 * posted by reference, so a test waits for its ranges before the job goes out of scope.
 */
#include "query/query_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include "query/exact_query.h"
#include "query/pool_job_completion.h"
#include "query/pooled_segment_scan.h"
#include "segment/file_system.h"
#include "store/store.h"

namespace qe {
namespace {

std::shared_ptr<MemoryAccountant> unlimited() { return MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget); }

std::shared_ptr<QueryPool> pool_of(uint64_t n) {
  auto pool = start_query_pool(n, unlimited());
  EXPECT_TRUE(pool.ok());
  return pool.value();
}

// A clock the test moves by hand.
class ManualClock final : public Clock {
 public:
  Instant now() const override { return Instant{seconds.load(), 0}; }
  // Atomic, so a thread that waits on a deadline may read the time while the test changes it.
  std::atomic<uint64_t> seconds{100};
};

// A job whose ranges run test code on the workers.
class ProbeJob final : public QueryPoolJob {
 public:
  // Tests post exactly this many ranges, each with its own slot, because the wait expects one
  // report per range.
  explicit ProbeJob(uint64_t ranges) : completion(ranges, ranges) {}
  std::function<std::string(uint64_t slot)> body = [](uint64_t) { return std::string("done"); };
  // body runs before fill is entered. If it throws, the slot is still open, and the pool's call to
  // fill_worker_fault can complete it and release the waiter.
  void run_range(uint64_t slot, uint64_t, uint64_t) override { completion.fill(slot, body(slot)); }
  void fill_worker_fault(uint64_t slot) noexcept override { completion.fill(slot, "fault"); }
  PoolJobCompletion<std::string> completion;
};

// A slot that nobody filled shows up as "<empty>", so a lost report appears as a readable
// difference in the comparison.
std::vector<std::string> values(std::vector<std::optional<std::string>> slots) {
  std::vector<std::string> out;
  for (auto& s : slots) out.push_back(s.value_or("<empty>"));
  return out;
}

// Posts one range per listed worker and numbers the slots in list order: {2, 0} would give slot 0
// to worker 2 and slot 1 to worker 0. Both row bounds are 0 because a probe job ignores them. The
// posting object ends with this function, before a caller starts to wait.
void post(QueryPool& pool, ProbeJob& job, std::initializer_list<uint64_t> workers) {
  auto posting = pool.begin_posting();
  ASSERT_TRUE(posting.ok());
  uint64_t slot = 0;
  for (uint64_t w : workers) ASSERT_TRUE(posting.value().send(w, job, slot++, 0, 0));
}

TEST(QueryPool, FaultInOneRangeFillsItsSlotAndKeepsTheWorker) {
  auto pool = pool_of(2);
  ProbeJob job(2);
  // The exception must not end the worker thread. The pool turns it into a fault report for slot
  // 0, while slot 1 finishes normally on the other worker.
  job.body = [](uint64_t slot) -> std::string {
    if (slot == 0) throw std::runtime_error("injected");
    return "done";
  };
  post(*pool, job, {0, 1});
  job.completion.wait_until_all_reported();
  EXPECT_EQ(values(job.completion.take_slots()), (std::vector<std::string>{"fault", "done"}));

  // The same worker still serves, and the pool stops cleanly (twice).
  ProbeJob again(1);
  post(*pool, again, {0});
  again.completion.wait_until_all_reported();
  EXPECT_EQ(values(again.completion.take_slots()), (std::vector<std::string>{"done"}));
  EXPECT_TRUE(pool->stop().ok());
  EXPECT_TRUE(pool->stop().ok());
  // Once the pool is stopped, a new posting is refused with an error value, so no range can be
  // queued that no worker would run.
  auto late = pool->begin_posting();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "store lifecycle synchronization poisoned: stopped query pool");
}

TEST(QueryPool, WorkersCarryTruncatedNames) {
  // Read before the pool starts, because starting it uses up this serial; the last check expects
  // the next one to be exactly one higher.
  const uint64_t serial = peek_next_query_pool_serial();
  auto pool = pool_of(3);
  ProbeJob job(3);
  job.body = [](uint64_t) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  post(*pool, job, {0, 1, 2});
  job.completion.wait_until_all_reported();
  const auto names = values(job.completion.take_slots());
  for (uint64_t j = 0; j < 3; ++j) {
    const std::string full = "qe-query-" + std::to_string(serial) + "-" + std::to_string(j);
    // Linux keeps at most 15 characters of a thread name. With serial 12 the name "qe-query-12-0"
    // has 13 and fits; with serial 12345 the worker number would be cut off, leaving
    // "qe-query-12345-".
    EXPECT_EQ(names[j], full.substr(0, 15));
  }
  EXPECT_EQ(peek_next_query_pool_serial(), serial + 1);
}

TEST(QueryPool, StoreStartsOnePoolUnderConcurrentFirstQueries) {
  std::string dir = (std::filesystem::temp_directory_path() / "qe-query-pool-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so dir holds the real path from here on. The store
  // lives in the inner scope so that it is destroyed before the directory is removed.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  {
    auto store = open_store(dir, OpenOptions{}, shared_os_file_system(), create_system_clock());
    ASSERT_TRUE(store.ok()) << store.error().message();
    const uint64_t serial = peek_next_query_pool_serial();
    std::vector<std::future<std::shared_ptr<QueryPool>>> callers;
    for (int i = 0; i < 8; ++i)
      callers.push_back(std::async(std::launch::async, [&] {
        auto pool = get_or_start_query_pool(*store.value());
        return pool.ok() ? pool.value() : nullptr;
      }));
    std::shared_ptr<QueryPool> first = callers[0].get();
    ASSERT_NE(first, nullptr);
    for (size_t i = 1; i < callers.size(); ++i) EXPECT_EQ(callers[i].get(), first);
    // Equal pointers alone would not reveal a second pool that was started in the race and then
    // thrown away. The serial would, since it would have moved by two.
    EXPECT_EQ(peek_next_query_pool_serial(), serial + 1);
    auto counters = store.value()->accountant->read_counters();
    // The pool's memory is charged to the store's accountant at a fixed size per worker, so one
    // pool must account for the whole amount.
    EXPECT_EQ(counters.value().component_bytes[static_cast<size_t>(MemoryComponent::QueryPool)],
              first->worker_count() * kQueryPoolWorkerBytes);
  }
  std::filesystem::remove_all(dir);
}

TEST(QueryPool, CloseStopsThePoolAndReportsAWorkerThatEndedByAFault) {
  std::string dir = (std::filesystem::temp_directory_path() / "qe-query-pool-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  {
    auto store = open_store(dir, OpenOptions{}, shared_os_file_system(), create_system_clock());
    ASSERT_TRUE(store.ok()) << store.error().message();
    // One worker whose loop already ended by a fault (no thread left to join).
    std::vector<QueryPoolWorker> workers(1);
    workers[0].channel = std::make_shared<QueryPoolChannel>();
    workers[0].faulted = std::make_shared<std::atomic<bool>>(true);
    auto reservation = MemoryReservation::create(store.value()->accountant, MemoryComponent::QueryPool);
    ASSERT_TRUE(reservation.ok());
    auto pool = std::make_shared<QueryPool>(1, std::move(workers), std::move(reservation).value());
    // Installing a hand-built pool means that close_store meets a known worker state: a channel, a
    // raised fault flag and no thread.
    store.value()->query_pool = pool;
    auto closed = store.value()->close_store();
    // The fault is reported but does not interrupt the shutdown. The pool is stopped, the store
    // reaches Closed, and a second close succeeds without repeating the error.
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "store query worker panicked");
    EXPECT_TRUE(pool->stopped());
    EXPECT_EQ(store.value()->state(), StoreState::Closed);
    EXPECT_TRUE(store.value()->close_store().ok());
  }
  std::filesystem::remove_all(dir);
}

TEST(QueryPool, DeadlineIsReportedOnlyAfterEveryRange) {
  auto pool = pool_of(2);
  auto clock = std::make_shared<ManualClock>();
  // The clock starts at 100, so this deadline of 150 is still open when the ranges are posted and
  // has passed once the clock is set to 200.
  QueryDeadline deadline{clock, create_cancel_state(), Instant{150, 0}};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Lets the test see that slot 1 has begun on a worker before it measures the wait.
  std::atomic<int> running{0};
  ProbeJob job(2);
  job.body = [&](uint64_t slot) {
    if (slot == 1) {
      ++running;
      released.wait();
    }
    return std::string("done");
  };
  post(*pool, job, {0, 1});
  clock->seconds = 200;  // the deadline has passed
  auto waiter = std::async(std::launch::async, [&] { return job.completion.wait_all(deadline); });
  while (running.load() == 0) std::this_thread::yield();
  // The deadline is already over, but slot 1 is still running and uses the job and the captured
  // locals. Returning now would let the caller destroy them under the worker, so the wait must go
  // on until the range reports.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(waiter.get());
  // The wait records the passed deadline in the shared cancel state, from which the interruption
  // is then derived.
  EXPECT_EQ(deadline.cancel_state->load(), CancelValue::DeadlineExpired);
  auto stop = pool_job_interruption(deadline, nullptr);
  ASSERT_TRUE(stop.has_value());
  ASSERT_EQ(stop->kind(), QueryError::Kind::DeadlineExpired);
  EXPECT_FALSE(stop->as<QueryError::DeadlineExpired>()->partial);

  // Cancelled before the wait: a deadline passing later does not change it.
  QueryDeadline cancelled{clock, create_cancel_state(), Instant{250, 0}};
  cancelled.cancel_state->cancel();
  ProbeJob second(1);
  post(*pool, second, {1});
  clock->seconds = 300;
  EXPECT_TRUE(second.completion.wait_all(cancelled));
  EXPECT_EQ(pool_job_interruption(cancelled, nullptr)->kind(), QueryError::Kind::Cancelled);
  std::atomic<bool> closing{true};
  // A closing store takes precedence: the same cancelled deadline gives StoreClose as soon as the
  // closing flag is supplied and set.
  EXPECT_EQ(pool_job_interruption(cancelled, &closing)->kind(), QueryError::Kind::StoreClose);
}

TEST(QueryPool, RangeSplits) {
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  // The bounds match i × 10 / 4 rounded down, which gives 0, 2, 5, 7 and 10. Each range starts
  // where the previous one ends, and sizes differ by at most one row.
  EXPECT_EQ(split_row_ranges(10, 4).value(), (R{{0, 2}, {2, 5}, {5, 7}, {7, 10}}));
  // Zero rows still give one empty range, so a job has something to post and to wait for.
  EXPECT_EQ(split_row_ranges(0, 1).value(), (R{{0, 0}}));
  // Twice the largest 64-bit count does not fit, and the split returns no value instead of wrapped
  // bounds.
  EXPECT_FALSE(split_row_ranges(std::numeric_limits<uint64_t>::max(), 2).has_value());
}

// The caller's fixed seed makes the values repeat from run to run, so a mismatch can be
// reproduced.
std::vector<float> random_rows(uint64_t rows, uint64_t d, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(rows * d);
  for (float& x : v) x = u(rng);
  return v;
}

TEST(QueryPool, SegmentScanMergesRangesLikeOneScan) {
  auto pool = pool_of(4);
  const uint64_t d = 8;
  QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  for (uint64_t rows : {0u, 1u, 10u, 333u}) {
    const auto block = random_rows(rows, d, 7);
    const auto query = random_rows(1, d, 8);
    ExactScanInput input{ExactScanQuery::of_f32(query), ExactScanRows::of_f32(block), nullptr};
    for (uint64_t requested : {0u, 2u}) {
      auto pooled = run_segment_scan_on_query_pool(*pool, input, 5, requested, deadline, nullptr);
      ASSERT_TRUE(pooled.ok()) << pooled.error().message();
      // A request of 0 uses all four workers and a request of 2 uses two, but there are no more
      // ranges than rows and at least one. So 0 rows or 1 row give 1 range, and 10 rows give 4 or
      // 2.
      const uint64_t expected_ranges = std::min<uint64_t>(std::max<uint64_t>(rows, 1), requested == 0 ? 4 : 2);
      EXPECT_EQ(pooled.value().range_count, expected_ranges);
      auto serial = scan_row_range_exact(input, std::min<uint64_t>(rows, 5), 0, rows, nullptr);
      ASSERT_TRUE(serial.ok());
      EXPECT_EQ(pooled.value().hits, serial.value().hits) << rows;
      EXPECT_LE(pooled.value().worker_ids.size(), expected_ranges);
      EXPECT_EQ(pooled.value().scanned_elements, rows * d);
    }
  }
}

// The context stores the address of the deadline, so the caller's deadline has to outlive it.
ExactDispatchContext context_for(QueryPool* pool, const QueryDeadline& deadline, uint64_t ticket = 0) {
  return ExactDispatchContext{unlimited(), &deadline, nullptr, pool, 0, ticket};
}

TEST(QueryPool, ExactQueryChunkingAndTicketRotation) {
  auto pool = pool_of(8);
  QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  ExactDispatchContext ctx = context_for(pool.get(), deadline);
  // 255 rows stay in one chunk although 255 × 2,000 is 510,000 values, so rows have a minimum of
  // their own. 256 × 1,024 = 262,144 values gives 4 chunks, fewer than the pool's 8 workers, while
  // 256 × 1,023 = 261,888 falls short and gives 1.
  EXPECT_EQ(exact_query_chunk_count(255, 2000, ctx), 1u);
  EXPECT_EQ(exact_query_chunk_count(256, 1024, ctx), 4u);
  EXPECT_EQ(exact_query_chunk_count(256, 1023, ctx), 1u);
  // A worker limit lowers the 4 chunks to 1 or 3, and without a pool even 100,000 rows stay in one
  // chunk.
  ctx.max_scan_workers = 1;
  EXPECT_EQ(exact_query_chunk_count(256, 1024, ctx), 1u);
  ctx.max_scan_workers = 3;
  EXPECT_EQ(exact_query_chunk_count(256, 1024, ctx), 3u);
  ctx.pool = nullptr;
  EXPECT_EQ(exact_query_chunk_count(100000, 1024, ctx), 1u);
  // The worker is (ticket + chunk) modulo the worker count: ticket 5 with chunks 0 to 3 on 4
  // workers gives 1, 2, 3, 0. Different tickets therefore start on different workers.
  EXPECT_EQ((std::vector<uint64_t>{exact_chunk_worker(5, 0, 4), exact_chunk_worker(5, 1, 4),
                                   exact_chunk_worker(5, 2, 4), exact_chunk_worker(5, 3, 4)}),
            (std::vector<uint64_t>{1, 2, 3, 0}));
}

TEST(QueryPool, ParallelExactQueryEqualsSerial) {
  auto pool = pool_of(4);
  QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  // 3,000 × 96 = 288,000 values is enough to split the work. The 2,000 rows selected below make up
  // just 192,000, so the four workers expected later rest on the size of the block, not of the
  // selection.
  const uint64_t rows = 3000, d = 96;
  const auto block = random_rows(rows, d, 11);
  const auto query = random_rows(1, d, 12);
  ::Roaring selection;
  for (uint32_t r = 0; r < rows; ++r)
    if (r % 3 != 1) selection.add(r);
  auto accountant = unlimited();
  auto run = [&](QueryPool* p, uint64_t ticket) {
    ExactDispatchContext ctx{accountant, &deadline, nullptr, p, 0, ticket};
    // The reservation is local to each run, so its bytes go back when the lambda returns. The zero
    // check at the end of the test depends on that.
    auto reservation = MemoryReservation::create(accountant, MemoryComponent::Temporary).value();
    auto r = dispatch_exact_vector_query(block, rows, selection, query, d, 10, ctx, reservation);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
  };
  const ExactQueryResult serial = run(nullptr, 0);
  const ExactQueryResult parallel = run(pool.get(), pool->take_exact_worker_tickets(4));
  EXPECT_EQ(parallel.hits, serial.hits);
  EXPECT_EQ(parallel.scanned_elements, serial.scanned_elements);
  EXPECT_EQ(parallel.scanned_elements, selection.cardinality() * d);
  EXPECT_EQ(parallel.lowest_score, serial.lowest_score);
  EXPECT_EQ(serial.worker_count, 1u);
  EXPECT_EQ(parallel.worker_count, 4u);
  EXPECT_EQ(parallel.hits.size(), 10u);
  // Everything the query charged to "temporary" came back.
  EXPECT_EQ(accountant->read_counters().value().component_bytes[static_cast<size_t>(MemoryComponent::Temporary)], 0u);
}

TEST(QueryPool, ExactQueryGeometryErrors) {
  QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  ExactDispatchContext ctx = context_for(nullptr, deadline);
  auto reservation = MemoryReservation::create(ctx.accountant, MemoryComponent::Temporary).value();
  ::Roaring all;
  all.addRange(0, 3);
  std::vector<float> block(10), query(4);
  auto bad = dispatch_exact_vector_query(block, 3, all, query, 4, 1, ctx, reservation);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "scan row data length 10 is not divisible by dimension 4");
  // The block still has 10 values, but a zero dimension must be caught before the divisibility
  // test, because a remainder by zero is undefined.
  auto zero = dispatch_exact_vector_query(block, 3, all, query, 0, 1, ctx, reservation);
  EXPECT_EQ(zero.error().message(), "scan dimension must not be zero");
}

TEST(QueryPool, NonFiniteChunksReportTheGreatestDistance) {
  QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  ExactDispatchContext ctx = context_for(nullptr, deadline);
  std::vector<float> block;
  std::vector<float> query;
  ::Roaring none;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint64_t row_a;
    double a;
    uint64_t row_b;
    double b;
    uint64_t expected_row;
  };
  // Row 3 is reported whether its NaN sits in slot 0 or slot 1, so the slot order does not decide.
  // Two equal infinities at rows 9 and 4 resolve to the lower row, 4.
  for (const Case& c : {Case{7, inf, 3, nan, 3}, Case{3, nan, 7, inf, 3}, Case{9, inf, 4, inf, 4}}) {
    ExactQueryJob job(block, 0, none, query, 1, 5, ctx, 2);
    // No chunk is posted to a pool here, so the test registers the two expected reports itself. Of
    // the four fills below, just the first for slot 0 and the one for slot 1 may count.
    ASSERT_TRUE(job.completion.add_pending());
    ASSERT_TRUE(job.completion.add_pending());
    fill_exact_query_slot(job, 5, ExactChunkOutcome(ExactChunkResult{}));  // beyond the slots: dropped
    fill_exact_query_slot(job, 0, ExactChunkOutcome(Err(ExactChunkError::non_finite(c.row_a, c.a))));
    fill_exact_query_slot(job, 0, ExactChunkOutcome(ExactChunkResult{}));  // second fill: dropped
    fill_exact_query_slot(job, 1, ExactChunkOutcome(Err(ExactChunkError::non_finite(c.row_b, c.b))));
    auto reservation = MemoryReservation::create(ctx.accountant, MemoryComponent::Temporary).value();
    auto r = await_exact_query_completion(job, 5, reservation);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "scan score is non-finite at row " + std::to_string(c.expected_row));
  }
}

}  // namespace
}  // namespace qe
