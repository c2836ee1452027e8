// The exact scan of the active segment gives the same hits, ties, sums and
// lowest score on the calling thread and split over the query pool, and both
// equal a brute-force ranking. Vectors have small integer coordinates, so
// every squared distance is exact in any summation order and many rows tie.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "query/active_exact_scan.h"
#include "query/query_pool.h"
#include "query/row_selection.h"
#include "segment/file_system.h"
#include "store/deletes.h"
#include "store/store.h"
#include "store/upsert.h"

namespace qe {
namespace {

namespace fs = std::filesystem;

// 64 values a row: the segment reads its vectors in blocks of 256 rows, and
// 4,100 rows (17 blocks, the last of 4 rows) pass the parallel thresholds.
constexpr uint64_t kDims = 64, kRows = 4100, kShapes = 40;

class ActiveExactScan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qe-active-exact-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto opened = open_store(root_ + "/store", OpenOptions{}, shared_os_file_system(), create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
    // Rows share one of kShapes vectors: equal vectors tie, and so do many
    // different ones at equal integer distances.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> coordinate(-2, 2);
    std::vector<std::vector<float>> shapes(kShapes, std::vector<float>(kDims));
    for (auto& shape : shapes)
      for (float& x : shape) x = static_cast<float>(coordinate(rng));
    WriteRequest request;
    request.documents.resize(kRows);
    for (uint64_t r = 0; r < kRows; ++r) {
      DocumentRecord& record = request.documents[r].record;
      record.id = doc_id_from_halves(0, r + 1);
      record.revision = 1;
      record.vector = shapes[std::uniform_int_distribution<uint64_t>(0, kShapes - 1)(rng)];
      vectors_.insert(vectors_.end(), record.vector.begin(), record.vector.end());
    }
    ASSERT_TRUE(upsert_documents(*store_, std::move(request)).ok());
    std::vector<DocId> deleted;
    for (uint64_t r = 5; r < kRows; r += 7) deleted.push_back(doc_id_from_halves(0, r + 1));
    ASSERT_TRUE(delete_documents(*store_, deleted, {}).ok());
    query_.resize(kDims);
    for (float& x : query_) x = static_cast<float>(coordinate(rng));
  }
  void TearDown() override {
    if (store_) (void)store_->close_store();
    store_.reset();
    fs::remove_all(root_);
  }

  // The selected rows ranked by distance (then row), cut after n keeping
  // every row tied with the n-th.
  std::vector<ScoredRow> ranked(const ::Roaring& selection, uint64_t n) const {
    std::vector<ScoredRow> all;
    for (uint32_t row : selection) {
      double distance = 0;
      for (uint64_t i = 0; i < kDims; ++i) {
        const double diff = double{vectors_[row * kDims + i]} - double{query_[i]};
        distance += diff * diff;
      }
      all.push_back(ScoredRow{row, static_cast<float>(-distance)});
    }
    std::sort(all.begin(), all.end(), [](const ScoredRow& a, const ScoredRow& b) {
      return a.score != b.score ? a.score > b.score : a.row < b.row;
    });
    uint64_t keep = std::min<uint64_t>(n, all.size());
    while (keep > 0 && keep < all.size() && all[keep].score == all[keep - 1].score) ++keep;
    all.resize(keep);
    return all;
  }

  std::string root_;
  std::unique_ptr<Store> store_;
  std::vector<float> vectors_;
  std::vector<float> query_;
};

TEST_F(ActiveExactScan, PooledScansMatchTheCallingThreadAndABruteForceRanking) {
  const ActiveSegmentRef active = store_->active_slot().value().segment;
  auto alive_or = select_active_segment_rows(*active, store_->schema, nullptr);
  ASSERT_TRUE(alive_or.ok());
  const ::Roaring& alive = alive_or.value();
  // The deleted rows are exactly the ones the alive rows leave out.
  for (uint64_t r = 0; r < kRows; ++r) ASSERT_EQ(alive.contains(static_cast<uint32_t>(r)), r % 7 != 5) << r;

  auto alive_where = [&](const std::function<bool(uint32_t)>& keep) {
    ::Roaring out;
    for (uint32_t row : alive)
      if (keep(row)) out.add(row);
    return out;
  };
  struct Case {
    const char* name;
    ::Roaring selection;
    uint64_t n;
    bool parallel;  // large enough to be split over the pool
  };
  const std::vector<Case> cases = {
      {"all alive rows, top 10", alive, 10, true},
      {"all alive rows, top 1", alive, 1, true},
      {"all alive rows, top 300 (more than a block holds)", alive, 300, true},
      {"every third row", alive_where([](uint32_t r) { return r % 3 == 0; }), 25, true},
      {"rows 200 to 4049, blocks cut at both ends", alive_where([](uint32_t r) { return r >= 200 && r < 4050; }), 10,
       true},
      {"the last block alone", alive_where([](uint32_t r) { return r >= 4096; }), 10, false},
      {"one block", alive_where([](uint32_t r) { return r >= 512 && r < 768; }), 10, false},
      {"scattered rows, fewer than n", alive_where([](uint32_t r) { return r == 3 || r == 700 || r == 4099; }), 10,
       false},
      {"no rows", ::Roaring(), 10, false},
  };

  auto pool = start_query_pool(4, store_->accountant).value();
  const QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  struct Config {
    bool pooled;
    uint64_t max_scan_workers;
    uint64_t ranges;  // when the case is parallel
  };
  const Config configs[] = {{false, 0, 1}, {true, 1, 1}, {true, 2, 2}, {true, 3, 3}, {true, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ScoredRow> expected = ranked(c.selection, c.n);
    std::optional<float> lowest;
    for (const ScoredRow& hit : ranked(c.selection, kRows)) lowest = lowest ? std::min(*lowest, hit.score) : hit.score;
    for (const Config& config : configs) {
      SCOPED_TRACE(::testing::Message() << "pooled " << config.pooled << ", max_scan_workers " << config.max_scan_workers);
      const ExactDispatchContext context{store_->accountant, &deadline, nullptr,
                                         config.pooled ? pool.get() : nullptr, config.max_scan_workers,
                                         pool->take_exact_worker_tickets(4)};
      auto reservation = MemoryReservation::create(store_->accountant, MemoryComponent::Temporary).value();
      auto scanned = scan_active_segment_exact(*active, c.selection, query_, c.n, context, reservation);
      ASSERT_TRUE(scanned.ok()) << scanned.error().message();
      const ExactQueryResult& r = scanned.value();
      ASSERT_EQ(r.hits.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.hits[i].row, expected[i].row) << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(r.hits[i].score), std::bit_cast<uint32_t>(expected[i].score)) << i;
      }
      EXPECT_EQ(r.scanned_elements, c.selection.cardinality() * kDims);
      EXPECT_EQ(r.scanned_bytes, c.selection.cardinality() * kDims * 4);
      EXPECT_EQ(r.lowest_score, lowest);
      const uint64_t workers = c.selection.isEmpty() ? 0 : c.parallel ? config.ranges : 1;
      EXPECT_EQ(r.worker_count, workers);
      EXPECT_EQ(r.worker_ids.size(), workers);
    }
  }
}

}  // namespace
}  // namespace qe
