// Queries on pinned read views while writers publish and while the store
// closes: the query pool, row selection and exact scans of the active
// segment under real concurrency (run these under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "query/active_exact_scan.h"
#include "query/query_pool.h"
#include "query/row_selection.h"
#include "segment/file_system.h"
#include "store/read_view.h"
#include "store/store.h"
#include "store/upsert.h"
#include "store/write_document.h"

namespace qe {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kDims = 16;

// Gives each test a fresh store in its own temporary directory. Writes and closing happen on the
// test's thread, while run_query may be called from several reader threads at once; they share
// only the store and the atomic counter.
class ConcurrentReads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qe-concurrent-reads-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so root_ can be set only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto opened = open_store(root_ + "/store", OpenOptions{}, shared_os_file_system(), create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when store_ may be null. The result is ignored
    // because a test may have closed the store already. Closing and releasing come before the
    // directory is removed.
    if (store_) (void)store_->close_store();
    store_.reset();
    fs::remove_all(root_);
  }

  // Ids and timestamps both come from the key, so a time range picks known documents. Coordinates
  // are drawn in key order, so two generators in the same state produce the same vectors. A failed
  // ASSERT here leaves only this helper, not the calling test.
  void write_batch(uint64_t first_key, uint64_t count, std::mt19937& rng) {
    std::vector<WriteDocument> batch;
    for (uint64_t key = first_key; key < first_key + count; ++key) {
      WriteDocument d;
      d.record.id = doc_id_from_halves(0, key);
      d.record.revision = 1;
      d.record.timestamp = static_cast<int64_t>(key);
      d.record.vector.resize(kDims);
      for (float& x : d.record.vector) x = std::uniform_real_distribution<float>(-1, 1)(rng);
      batch.push_back(std::move(d));
    }
    auto written = upsert_documents(*store_, WriteRequest{std::nullopt, std::move(batch)});
    ASSERT_TRUE(written.ok()) << written.error().message();
  }

  // One query: pin, select the alive rows, scan them exactly on the pool.
  // False once the store refuses new pins (closing or closed).
  bool run_query(const std::vector<float>& query, std::atomic<uint64_t>& queries) {
    // The view stays in scope until the return, because the segment, the schema and the
    // close_cancel pointer used below are reached through it.
    auto view = pin_read_view(*store_);
    if (!view.ok()) return false;
    auto pool = get_or_start_query_pool(*store_);
    // Having no pool also ends the caller's loop, and the attempt is not counted as a query.
    if (!pool.ok()) return false;
    const ReadView& v = view.value();
    auto rows = select_active_segment_rows(*v.active, v.snapshot->schema, nullptr);
    // EXPECT and not ASSERT, since a fatal assertion returns void and this method returns bool.
    EXPECT_TRUE(rows.ok());
    QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
    // The deadline has a cancel state of its own that nobody triggers, so close_cancel is the one
    // signal that can stop this scan. A worker limit of 0 sets no cap.
    ExactDispatchContext ctx{store_->accountant, &deadline, &v.snapshot->close_cancel, pool.value().get(), 0,
                             pool.value()->take_exact_worker_tickets(4)};
    auto reservation = MemoryReservation::create(store_->accountant, MemoryComponent::Temporary);
    EXPECT_TRUE(reservation.ok());
    auto hits = scan_active_segment_exact(*v.active, rows.value(), query, 10, ctx, reservation.value());
    if (hits.ok()) {
      // Compared with the rows selected from the same view, so documents published after the pin
      // cannot change the expected count.
      EXPECT_EQ(hits.value().hits.size(), std::min<uint64_t>(10, rows.value().cardinality()));
    } else {
      // Only a closing store may stop a query.
      EXPECT_EQ(hits.error().kind(), QueryError::Kind::StoreClose) << hits.error().message();
    }
    // Counts scans stopped by closing as well as finished ones.
    ++queries;
    return true;
  }

  std::string root_;
  std::unique_ptr<Store> store_;
};

TEST_F(ConcurrentReads, ReadViewsDuringWrites) {
  std::mt19937 rng(5);
  // Written before any reader starts, so the first pinned view already has rows to scan.
  write_batch(0, 50, rng);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> queries{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      // t is captured by value because the loop variable changes while the threads start. Each
      // reader gets a different query; that of reader 0 is all zeros.
      const std::vector<float> query(kDims, 0.1f * static_cast<float>(t));
      while (!done.load()) ASSERT_TRUE(run_query(query, queries));
    });
  // Batch b covers keys 50b to 50b + 49, so no write touches an existing document.
  for (uint64_t batch = 1; batch <= 30; ++batch) write_batch(batch * 50, 50, rng);
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(queries.load(), 0u);
}

TEST_F(ConcurrentReads, CloseRacesQueries) {
  std::mt19937 rng(6);
  write_batch(0, 400, rng);
  std::atomic<uint64_t> queries{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      const std::vector<float> query(kDims, 0.5f);
      while (run_query(query, queries)) {
      }
    });
  while (queries.load() < 8) std::this_thread::yield();
  // The readers have no stop flag: the joins below return only because run_query gives false once
  // the store has begun to close. Waiting for 8 queries first makes the close meet readers that
  // are already running.
  EXPECT_TRUE(store_->close_store().ok());
  for (auto& r : readers) r.join();
}

TEST_F(ConcurrentReads, ActiveRowSelectionHonoursFilters) {
  std::mt19937 rng(7);
  write_batch(0, 50, rng);
  auto view = pin_read_view(*store_);
  ASSERT_TRUE(view.ok());
  const ReadView& v = view.value();
  // The flags say whether a bound is included: 10 <= time < 20 keeps keys 10 to 19. The single
  // batch was written in key order, so row 10 is the lowest match.
  const FilterExpr by_time =
      FilterExpr::range(0, FilterBound{int64_t{10}, true}, FilterBound{int64_t{20}, false});
  auto rows = select_active_segment_rows(*v.active, v.snapshot->schema, &by_time);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows.value().cardinality(), 10u);
  EXPECT_EQ(rows.value().minimum(), 10u);
  auto unfiltered = select_active_segment_rows(*v.active, v.snapshot->schema, nullptr);
  EXPECT_EQ(unfiltered.value().cardinality(), 50u);
  // A filter on a column the schema lacks must fail with an error, not select zero rows.
  const FilterExpr unknown = FilterExpr::present(42);
  auto bad = select_active_segment_rows(*v.active, v.snapshot->schema, &unknown);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().variant(), StoreError::Variant::Segment);
  EXPECT_NE(bad.error().message().find("unknown column 42"), std::string::npos);
}

TEST_F(ConcurrentReads, PooledActiveScanMatchesTheCallingThreadsScan) {
  // Past the parallel thresholds, the second half repeating the first half's
  // vectors (ties between blocks), every 7th row left out; a pool scan gives
  // the calling thread's hits and work words, and a cancelled query fails
  // alike either way.
  constexpr uint64_t kHalf = 8500;
  // Equal seeds make row r + 8500 a copy of row r, so their scores tie and only a fixed tie order
  // gives equal hits.
  std::mt19937 first(9), second(9);
  write_batch(0, kHalf, first);
  write_batch(kHalf, kHalf, second);
  auto view = pin_read_view(*store_);
  ASSERT_TRUE(view.ok());
  auto pool = get_or_start_query_pool(*store_);
  ASSERT_TRUE(pool.ok());
  const ReadView& v = view.value();
  ::Roaring rows;
  // Since 8500 % 7 is 2, a row and its copy are never both left out: row 3 is dropped, but row
  // 8503 stays.
  for (uint32_t r = 0; r < 2 * kHalf; ++r)
    if (r % 7 != 3) rows.add(r);
  const std::vector<float> query(kDims, 0.25f);
  // Only the pool, the worker limit and the deadline vary between calls, so a difference in
  // results can come only from those. A null pool scans on the calling thread.
  auto scan = [&](QueryPool* on, uint64_t workers, const QueryDeadline& deadline) {
    ExactDispatchContext ctx{store_->accountant, &deadline, &v.snapshot->close_cancel, on, workers,
                             pool.value()->take_exact_worker_tickets(4)};
    auto reservation = MemoryReservation::create(store_->accountant, MemoryComponent::Temporary);
    EXPECT_TRUE(reservation.ok());
    return scan_active_segment_exact(*v.active, rows, query, 25, ctx, reservation.value());
  };
  const QueryDeadline live = make_undeadlined_context(create_cancel_state());
  auto serial = scan(nullptr, 0, live);
  ASSERT_TRUE(serial.ok()) << serial.error().message();
  ASSERT_EQ(serial.value().worker_count, 1u);
  for (uint64_t workers : {0u, 2u, 3u}) {
    auto pooled = scan(pool.value().get(), workers, live);
    ASSERT_TRUE(pooled.ok()) << pooled.error().message();
    EXPECT_EQ(pooled.value().hits, serial.value().hits);
    EXPECT_EQ(pooled.value().scanned_elements, serial.value().scanned_elements);
    EXPECT_EQ(pooled.value().scanned_bytes, serial.value().scanned_bytes);
    EXPECT_EQ(pooled.value().lowest_score, serial.value().lowest_score);
    // A pool with a single worker cannot split the scan, so more than one range is required only
    // from two workers up.
    if (pool.value()->worker_count() >= 2) {
      EXPECT_GT(pooled.value().worker_count, 1u);
    }
  }
  const QueryDeadline cancelled = make_undeadlined_context(create_cancel_state());
  // Cancelled before any scan starts, so the outcome does not depend on timing. The deadline is
  // const, but the state it points to can still change.
  cancelled.cancel_state->cancel();
  // The cast gives both list elements the type QueryPool*; a bare nullptr beside a pointer would
  // leave the list without a single element type.
  for (QueryPool* on : {static_cast<QueryPool*>(nullptr), pool.value().get()}) {
    auto stopped = scan(on, 0, cancelled);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().kind(), QueryError::Kind::Cancelled) << stopped.error().message();
  }
}

}  // namespace
}  // namespace qe
