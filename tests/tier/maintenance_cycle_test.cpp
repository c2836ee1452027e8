#include "tier/maintenance_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "graph/graph_node_region.h"
#include "graph/graph_search_support.h"
#include "graph/refinement_driver.h"
#include "graph/renumbered_rewrite.h"
#include "graph/segment_graph_attach.h"
#include "tier/maintenance_publication.h"
#include "tier/refinement_step.h"
#include "support/fault_file_system.h"
#include "support/power_cut_file_system.h"
#include "segment/segment_layout.h"
#include "store/physical_purge.h"
#include "store/read_view.h"
#include "tier/partition_drop.h"
#include "tier/tier_consolidation.h"
#include "tier/tier_ids.h"
#include "tier/tier_test_support.h"

namespace qe {
namespace {

using tier_testing::make_doc;
using tier_testing::StoreFixture;
namespace stdfs = std::filesystem;

class MaintenanceCycleTest : public StoreFixture {
 protected:
  // `rows` documents in one sealed segment, vectors of `dims_` values in
  // Gaussian clusters.
  void seal_clustered(uint64_t first, uint32_t rows) {
    auto vectors = graph_testing::clustered_vectors(rows, dims_, 64, first);
    if (normalization_ == 1) {  // the store takes unit vectors only
      for (uint32_t r = 0; r < rows; ++r) {
        double norm = 0;
        for (uint32_t i = 0; i < dims_; ++i) norm += double{vectors[size_t{r} * dims_ + i]} * vectors[size_t{r} * dims_ + i];
        for (uint32_t i = 0; i < dims_; ++i) vectors[size_t{r} * dims_ + i] = static_cast<float>(vectors[size_t{r} * dims_ + i] / std::sqrt(norm));
      }
    }
    for (uint32_t start = 0; start < rows; start += 5000) {
      std::vector<WriteDocument> docs;
      for (uint32_t r = start; r < std::min(rows, start + 5000); ++r)
        docs.push_back(make_doc(first + r, std::vector<float>(vectors.begin() + size_t{r} * dims_,
                                                              vectors.begin() + size_t{r + 1} * dims_),
                                static_cast<int64_t>(first + r)));
      write(std::move(docs));
    }
    ASSERT_TRUE(seal_active_segment(*store_, nullptr, *store_->file_system).ok());
  }
  // Two sealed segments of 15,000 rows, which together reach the rows a
  // graph needs; returns their file bytes.
  uint64_t seal_two_halves_of_a_graph() {
    seal_clustered(1, 15000);
    seal_clustered(100000, 15000);
    uint64_t bytes = 0;
    for (const auto& s : segments()) bytes += s->meta.file_size;
    return bytes;
  }
  uint64_t low_degree_stride() const {
    const uint32_t padded = (dims_ + 127) / 128 * 128;
    return compute_graph_node_geometry(dims_, padded, 44).value().stride;
  }
  Result<TierMaintenanceReport, TierMaintenanceError> maintain(uint64_t work, uint64_t seconds = 600) {
    return run_tier_maintenance_cycle(*store_, seconds, 0, work);
  }
};

TEST_F(MaintenanceCycleTest, ZeroBudgetsDoNothing) {
  store_ = open();
  for (auto [seconds, work] : {std::pair<uint64_t, uint64_t>{0, 1000}, {10, 0}}) {
    auto report = maintain(work, seconds);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->outcome, MaintenanceOutcome::Incomplete);
    EXPECT_EQ(report->graphs_built + report->work_bytes + report->checkpoints_resumed, 0u);
  }
}

// Every cycle leaves its outcome and counters, or its error, in the store's
// health record; a poisoned record fails the call.
TEST_F(MaintenanceCycleTest, TheHealthRecordKeepsTheLastCycle) {
  store_ = open();
  seal_documents(1, 3);
  auto last = [this] {
    PoisonGuard guard(store_->health_mutex);
    return store_->health.last_maintenance;
  };
  EXPECT_FALSE(last().has_value());

  ASSERT_TRUE(maintain(1000, 0).ok());
  ASSERT_TRUE(last().has_value());
  EXPECT_EQ(last()->error, std::nullopt);
  EXPECT_EQ(last()->outcome, 1u);

  auto report = maintain(1u << 30);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(last()->outcome, 0u);
  EXPECT_EQ(last()->work_bytes, report->work_bytes);
  EXPECT_EQ(last()->graphs_built, report->graphs_built);
  EXPECT_EQ(last()->checkpoints_resumed, report->checkpoints_resumed);

  store_->maintenance_mutex.mark_poisoned();
  auto failed = maintain(1u << 30);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(last()->error, failed.error().message());
  EXPECT_EQ(last()->work_bytes, 0u);

  store_->health_mutex.mark_poisoned();
  for (uint64_t work : {0u, 1u << 30}) {
    auto refused = maintain(work);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "tier maintenance store: store lifecycle synchronization poisoned: health state");
  }
}

TEST_F(MaintenanceCycleTest, RowThresholdAndWorkBudgetRule) {
  store_ = open();
  seal_clustered(1, 29999);
  const uint64_t stride = low_degree_stride();
  // 29,999 rows: no graph, nothing charged.
  auto small = maintain(64 * stride);
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(small->outcome, MaintenanceOutcome::Complete);
  EXPECT_EQ(small->work_bytes, 0u);
  EXPECT_EQ(small->graphs_built, 0u);

  seal_clustered(100000, 30000);
  const SegmentId big = segments()[1]->meta.id;
  const std::string checkpoint = ".tier-" + big.hex() + ".graph.checkpoint";
  // Below 64 rows' worth: Incomplete before any work.
  auto starved = maintain(64 * stride - 1);
  ASSERT_TRUE(starved.ok()) << starved.error().message();
  EXPECT_EQ(starved->outcome, MaintenanceOutcome::Incomplete);
  EXPECT_EQ(starved->work_bytes, 0u);
  EXPECT_FALSE(exists(checkpoint));
  // 64 rows' worth: 64 rows built and checkpointed, then resumed.
  auto first = maintain(64 * stride + 5);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->outcome, MaintenanceOutcome::Incomplete);
  EXPECT_EQ(first->work_bytes, 64 * stride);
  EXPECT_EQ(first->checkpoints_resumed, 0u);
  EXPECT_TRUE(exists(checkpoint));
  auto second = maintain(64 * stride);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->outcome, MaintenanceOutcome::Incomplete);
  EXPECT_EQ(second->work_bytes, 64 * stride);
  EXPECT_EQ(second->checkpoints_resumed, 1u);
}

TEST_F(MaintenanceCycleTest, UnstampedStoreCannotBuild) {
  store_ = open(nullptr, /*declare=*/false);
  seal_clustered(1, 30000);
  auto report = maintain(UINT64_MAX);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(),
            "tier maintenance graph: graph build graph profile requires a persisted epoch registry, but the store is "
            "unstamped");
}

TEST_F(MaintenanceCycleTest, ReadOnlyStoreIsRefused) {
  store_ = open();
  seal_documents(1, 2);
  (void)store_->close_store();
  store_ = open(nullptr, true, AccessMode::ReadOnly);
  auto report = maintain(1000);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(), "tier maintenance store: store handle is read-only");
}

// Two graph-less halves of 15,000 rows: the cycle merges them (resuming the
// merge's checkpoint across calls), builds the merged segment's graph,
// refines it with every low-degree pass, and graph search over it finds the
// true nearest neighbours.
TEST_F(MaintenanceCycleTest, ConsolidatesResumesRefinesAndSearches) {
  dims_ = 16;
  store_ = open();
  const uint64_t input_bytes = seal_two_halves_of_a_graph();
  const uint64_t stride = low_degree_stride();

  // The merge and 64 rows of the graph.
  auto first = maintain(input_bytes + 64 * stride);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->outcome, MaintenanceOutcome::Incomplete);
  EXPECT_EQ(first->work_bytes, input_bytes + 64 * stride);
  EXPECT_TRUE(exists(".consolidate.checkpoint"));
  EXPECT_EQ(segments().size(), 2u);

  // The rest: the merge is reused, the build resumed.
  auto second = maintain(UINT64_MAX);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->outcome, MaintenanceOutcome::Complete);
  EXPECT_EQ(second->checkpoints_resumed, 2u);
  EXPECT_EQ(second->graphs_built, 0u);  // consolidation's graph is not a phase-1 build
  EXPECT_FALSE(exists(".consolidate.checkpoint"));
  ASSERT_EQ(segments().size(), 1u);
  auto segment = segments()[0];
  EXPECT_EQ(segment->meta.row_count, 30000u);
  auto region = read_verified_region(*segment, RegionKind::GraphNodeBlocks);
  ASSERT_TRUE(region.ok());
  auto graph = validate_graph_node_blocks(region.value());
  ASSERT_TRUE(graph.ok());
  EXPECT_EQ(graph->refinement_bits, 0x0Fu);  // low-degree profile: passes 0 to 3
  for (const std::string& name : files()) EXPECT_EQ(name.find(".checkpoint"), std::string::npos) << name;

  // Nothing is left to do.
  auto third = maintain(UINT64_MAX);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->outcome, MaintenanceOutcome::Complete);
  EXPECT_EQ(third->work_bytes, 0u);

  // Recall@10 of graph search against exact order.
  const std::span<const float> rows = graph_search_testing::rescore_rows(*segment);
  const auto queries = graph_testing::clustered_vectors(20, dims_, 64, 1);
  double found = 0;
  for (uint32_t q = 0; q < 20; ++q) {
    const std::span<const float> query(queries.data() + size_t{q} * dims_, dims_);
    auto outcome = graph_search_testing::search_segment(*segment, graph_search_testing::options_for(query, 10, 100));
    ASSERT_TRUE(outcome.ok());
    const auto& result = std::get<RescoredGraphResult>(*outcome);
    const auto truth = graph_search_testing::exact_order(rows, dims_, query);
    for (const auto& hit : result.rows) found += std::count(truth.begin(), truth.begin() + 10, hit.row);
  }
  EXPECT_GE(found / 200.0, 0.95);
}

// A clock that moves 10 ms per reading and a file system that moves it 100 s
// whenever a checkpoint is read back: every resumed build or pass has spent
// far more than its call's budget before its first batch.
class SlowResumeClock final : public Clock {
 public:
  Instant now() const override {
    nanos_ += 10'000'000;
    return Instant{nanos_ / 1'000'000'000, static_cast<uint32_t>(nanos_ % 1'000'000'000)};
  }
  void jump() { nanos_ += 100'000'000'000ull; }

 private:
  mutable uint64_t nanos_ = 0;
};

class SlowResumeFileSystem final : public ForwardingFileSystem {
 public:
  explicit SlowResumeFileSystem(std::shared_ptr<SlowResumeClock> clock) : clock_(std::move(clock)) {}
  Result<Bytes, IoError> read_file(std::string_view path) override {
    auto read = in.read_file(path);
    if (read.ok() && path.ends_with("checkpoint")) clock_->jump();
    return read;
  }

 private:
  std::shared_ptr<SlowResumeClock> clock_;
};

// 100 ms budgets, each far smaller than one build and than every resume:
// each call keeps what it did, the calls converge, and the published graph
// is the one an uninterrupted build makes.
TEST_F(MaintenanceCycleTest, BudgetsSmallerThanAResumeConverge) {
  auto clock = std::make_shared<SlowResumeClock>();
  clock_ = clock;
  store_ = open(std::make_shared<SlowResumeFileSystem>(clock));
  seal_clustered(1, 30000);

  // The uninterrupted build of the sealed segment.
  graph_testing::ScratchDirectory scratch;
  GraphBuildRequest request = graph_testing::test_request(scratch.path(), segments()[0]->meta.id);
  auto whole = build_flat_vamana_graph(graph_testing::test_environment(), *segments()[0], request);
  ASSERT_TRUE(whole.ok()) << whole.error().message();

  uint64_t resumed = 0;
  int calls = 0;
  for (bool built = false; !built; ++calls) {
    ASSERT_LT(calls, 5) << "the graph was not built";
    auto report = run_tier_maintenance_cycle(*store_, 0, 100'000'000, UINT64_MAX);
    ASSERT_TRUE(report.ok()) << report.error().message();
    resumed += report->checkpoints_resumed;
    built = report->graphs_built == 1;
  }
  EXPECT_GE(resumed, 1u);
  auto region = read_verified_region(*segments()[0], RegionKind::GraphNodeBlocks);
  ASSERT_TRUE(region.ok());
  auto graph = validate_graph_node_blocks(region.value());
  ASSERT_TRUE(graph.ok());
  EXPECT_EQ(graph->refinement_bits, 0u);
  EXPECT_TRUE(std::ranges::equal(region.value(), whole->region.bytes));

  // Every refinement pass converges the same way.
  for (;; ++calls) {
    ASSERT_LT(calls, 60) << "refinement did not finish";
    auto report = run_tier_maintenance_cycle(*store_, 0, 100'000'000, UINT64_MAX);
    ASSERT_TRUE(report.ok()) << report.error().message();
    if (report->outcome == MaintenanceOutcome::Complete) break;
  }
  auto refined = read_verified_region(*segments()[0], RegionKind::GraphNodeBlocks);
  ASSERT_TRUE(refined.ok());
  EXPECT_EQ(validate_graph_node_blocks(refined.value())->refinement_bits, 0x0Fu);
  for (const std::string& name : files()) EXPECT_EQ(name.find(".checkpoint"), std::string::npos) << name;
}

class RefinementStepTest : public MaintenanceCycleTest {
 protected:
  // One segment of `rows` clustered rows with a graph built here with the
  // maintenance build's parameters, published in place of the sealed one.
  void seal_with_graph(uint32_t rows) {
    seal_clustered(1, rows);
    const auto sealed = segments()[0];
    GraphBuildRequest request = graph_testing::test_request(root_, sealed->meta.id);
    request.target_degree = target();
    request.max_degree = max_degree();
    auto built = build_flat_vamana_graph(graph_testing::test_environment(), *sealed, request);
    ASSERT_TRUE(built.ok()) << built.error().message();
    SegmentId id = sealed->meta.id;
    id.bytes[0] ^= 0x80;
    auto meta = rewrite_segment_with_graph_region(built->region.bytes, *store_->file_system, path_, *sealed, id,
                                                  SyncMode::None, SyncMode::None);
    ASSERT_TRUE(meta.ok());
    auto published = publish_maintenance_result(*store_, sealed->meta.id, *meta);
    ASSERT_TRUE(published.ok() && *published);
  }
  uint8_t target() const { return normalization_ == 1 ? 48 : 32; }
  uint8_t max_degree() const { return normalization_ == 1 ? 64 : 44; }
  Result<TierMaintenanceReport, TierMaintenanceError> refine(uint64_t work) {
    TierMaintenanceReport report;
    QE_TRY_VOID(run_tier_refinement_step(*store_, work, make_undeadlined_context(create_cancel_state()), report));
    return report;
  }
  static std::vector<uint8_t> graph_of(const SealedSegment& segment) {
    auto region = read_verified_region(segment, RegionKind::GraphNodeBlocks);
    EXPECT_TRUE(region.ok());
    return region.ok() ? std::vector<uint8_t>(region->begin(), region->end()) : std::vector<uint8_t>();
  }
  uint16_t graph_bits() const { return validate_graph_node_blocks(graph_of(*segments()[0])).value().refinement_bits; }
};

// The passes of one call follow each other in memory and the segment is
// published once, with the graph that separate passes, each reading the
// segment the one before wrote, give.
TEST_F(RefinementStepTest, OneCallPublishesItsPassesOnceWithTheGraphOfSeparatePasses) {
  store_ = open();
  seal_with_graph(600);
  graph_testing::ScratchDirectory scratch;
  std::shared_ptr<SealedSegment> step = segments()[0];
  for (uint8_t pass = 0; pass <= 3; ++pass) {
    RefinementRequest request;
    request.checkpoint_path = scratch.file("pass.checkpoint");
    request.deadline = make_undeadlined_context(create_cancel_state());
    request.target_degree = target();
    request.max_degree = max_degree();
    request.work_budget = UINT64_MAX;
    request.pass = static_cast<RefinementPass>(pass);
    auto refined = run_graph_refinement_pass(graph_testing::test_environment(), *step, request);
    ASSERT_TRUE(refined.ok()) << refined.error().message();
    const SegmentId id = graph_testing::make_segment_id(static_cast<uint8_t>(200 + pass));
    auto meta = rewrite_segment_in_renumbered_order(refined->region.bytes, refined->order ? &*refined->order : nullptr,
                                                    os_file_system(), scratch.path(), SyncMode::None, SyncMode::None,
                                                    *step, id, nullptr);
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    step = open_segment_file(os_file_system(), scratch.file(format_segment_file_name(id)), id).value();
  }

  const uint64_t generation = manifest().generation;
  auto report = refine(UINT64_MAX);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->outcome, MaintenanceOutcome::Complete);
  EXPECT_EQ(manifest().generation, generation + 1);
  EXPECT_EQ(graph_bits(), 0x0Fu);
  EXPECT_TRUE(graph_of(*segments()[0]) == graph_of(*step));
}

// A budget that pays for part of the first pass stops it after whole
// batches of 64 rows, charged and checkpointed; one that pays for fewer than
// 64 rows does nothing; the next call resumes and finishes every pass.
TEST_F(RefinementStepTest, BudgetStoppedPassResumes) {
  store_ = open();
  seal_with_graph(600);
  const auto segment = segments()[0];
  const uint64_t stride = validate_graph_node_blocks(graph_of(*segment)).value().geometry.stride;
  auto cost = refinement_pass_cost(RefinementPass::Renumber, 600, dims_, stride, segment->meta.file_size);
  ASSERT_TRUE(cost.ok());
  const uint64_t generation = manifest().generation;

  auto stopped = refine(100 * cost->unit_cost);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_EQ(stopped->outcome, MaintenanceOutcome::Incomplete);
  EXPECT_EQ(stopped->work_bytes, 64 * cost->unit_cost);
  EXPECT_TRUE(exists(refinement_checkpoint_file_name(segment->meta.id.hex(), RefinementPass::Renumber)));
  auto starved = refine(63 * cost->unit_cost);
  ASSERT_TRUE(starved.ok());
  EXPECT_EQ(starved->outcome, MaintenanceOutcome::Incomplete);
  EXPECT_EQ(starved->work_bytes, 0u);
  EXPECT_EQ(manifest().generation, generation);

  auto finished = refine(UINT64_MAX);
  ASSERT_TRUE(finished.ok()) << finished.error().message();
  EXPECT_EQ(finished->outcome, MaintenanceOutcome::Complete);
  EXPECT_EQ(finished->checkpoints_resumed, 1u);
  EXPECT_EQ(graph_bits(), 0x0Fu);
  for (const std::string& name : files()) EXPECT_EQ(name.find(".checkpoint"), std::string::npos) << name;
}

// The high-degree profile adds connectivity repair.
TEST_F(RefinementStepTest, HighDegreeProfileAlsoRepairsConnectivity) {
  normalization_ = 1;
  store_ = open();
  seal_with_graph(300);
  auto report = refine(UINT64_MAX);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->outcome, MaintenanceOutcome::Complete);
  EXPECT_EQ(graph_bits(), 0x1Fu);
}

// Seed refit costs dimensions × 4 × rows per unit and needs four units per
// row: a budget of 1,000 units stops it after 960 (whole batches of 64),
// not after the rows' count.
TEST_F(RefinementStepTest, SeedRefitIsBudgetedInItsOwnUnits) {
  store_ = open();
  seal_with_graph(600);
  const auto segment = segments()[0];
  const uint64_t stride = validate_graph_node_blocks(graph_of(*segment)).value().geometry.stride;
  auto cost = [&](RefinementPass pass) {
    return refinement_pass_cost(pass, 600, dims_, stride, segment->meta.file_size).value();
  };
  const RefinementCost renumber = cost(RefinementPass::Renumber), reprune = cost(RefinementPass::AlphaReprune);
  const RefinementCost refit = cost(RefinementPass::SeedRefit);
  EXPECT_EQ(refit.unit_cost, uint64_t{dims_} * 4 * 600);
  EXPECT_EQ(refit.units, 4u * 600);

  auto first_two = refine(renumber.unit_cost * renumber.units + reprune.unit_cost * reprune.units);
  ASSERT_TRUE(first_two.ok()) << first_two.error().message();
  ASSERT_EQ(graph_bits(), 0x03u);
  const auto refined = segments()[0];

  auto stopped = refine(1000 * refit.unit_cost);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_EQ(stopped->outcome, MaintenanceOutcome::Incomplete);
  EXPECT_EQ(stopped->work_bytes, 960 * refit.unit_cost);
  EXPECT_EQ(graph_bits(), 0x03u);
  EXPECT_TRUE(exists(refinement_checkpoint_file_name(refined->meta.id.hex(), RefinementPass::SeedRefit)));

  auto finished = refine(UINT64_MAX);
  ASSERT_TRUE(finished.ok()) << finished.error().message();
  EXPECT_EQ(finished->checkpoints_resumed, 1u);
  EXPECT_EQ(graph_bits(), 0x0Fu);
}

// A refused publication ends the step without error and without charge,
// and removes the refined file.
TEST_F(RefinementStepTest, RefusedPublicationRemovesTheRefinedFile) {
  auto fs = std::make_shared<FaultFileSystem>();
  store_ = open(fs);
  seal_with_graph(300);
  const auto segment = segments()[0];
  SegmentId racing_id = segment->meta.id;
  racing_id.bytes[1] ^= 0x55;
  auto racing = rewrite_segment_with_graph_region(graph_of(*segment), os_file_system(), path_, *segment, racing_id,
                                                  SyncMode::None, SyncMode::None);
  ASSERT_TRUE(racing.ok());
  // As the refined file is renamed into place, another rewrite replaces the
  // segment under refinement.
  bool raced = false, armed = true;
  fs->fault = [&](std::string_view op, std::string_view path) {
    if (armed && op == "rename" && path.find("segment-") != std::string_view::npos) {
      armed = false;
      auto published = publish_maintenance_result(*store_, segment->meta.id, racing.value());
      raced = published.ok() && published.value();
    }
    return false;
  };

  auto report = refine(UINT64_MAX);
  ASSERT_TRUE(report.ok()) << report.error().message();
  ASSERT_TRUE(raced);
  EXPECT_EQ(report->outcome, MaintenanceOutcome::Complete);
  EXPECT_EQ(report->work_bytes, 0u);
  ASSERT_EQ(manifest().segments.size(), 1u);
  EXPECT_EQ(manifest().segments[0].id, racing_id);
  std::vector<std::string> segment_files;
  for (const std::string& name : files())
    if (name.ends_with(".qseg")) segment_files.push_back(name);
  EXPECT_EQ(segment_files, std::vector<std::string>{format_segment_file_name(racing_id)});
}

// A cancellation or a close arriving between two passes stops the chain as
// the deadline does: the pass that finished is published and charged, and
// the next call goes on from it to the graph one uninterrupted call makes.
TEST_F(RefinementStepTest, InterruptionBetweenPassesKeepsTheFinishedPass) {
  store_ = open();
  seal_with_graph(300);
  ASSERT_TRUE(refine(UINT64_MAX).ok());
  const std::vector<uint8_t> uninterrupted = graph_of(*segments()[0]);
  ASSERT_TRUE(store_->close_store().ok());
  store_.reset();

  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "cancellation");
    std::filesystem::remove_all(path_);
    auto fs = std::make_shared<FaultFileSystem>();
    store_ = open(fs);
    seal_with_graph(300);
    const auto segment = segments()[0];
    const uint64_t stride = validate_graph_node_blocks(graph_of(*segment)).value().geometry.stride;
    const RefinementCost renumber =
        refinement_pass_cost(RefinementPass::Renumber, 300, dims_, stride, segment->meta.file_size).value();
    const uint64_t generation = manifest().generation;
    const std::string renumber_checkpoint =
        refinement_checkpoint_file_name(segment->meta.id.hex(), RefinementPass::Renumber);

    // The renumbering removes its checkpoint as it completes: the next pass
    // has not started yet.
    const CancelStateRef cancel = create_cancel_state();
    bool interrupted = false;
    fs->fault = [&](std::string_view op, std::string_view path) {
      if (!interrupted && op == "remove" && path.find(renumber_checkpoint) != std::string_view::npos) {
        interrupted = true;
        if (close) {
          cancel_snapshot_readers(*store_->published_snapshot().value());
        } else {
          cancel->cancel();
        }
      }
      return false;
    };
    TierMaintenanceReport report;
    auto stopped = run_tier_refinement_step(*store_, UINT64_MAX, make_undeadlined_context(cancel), report);
    fs->fault = nullptr;
    ASSERT_TRUE(stopped.ok()) << stopped.error().message();
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(report.outcome, MaintenanceOutcome::Incomplete);
    EXPECT_EQ(report.work_bytes, renumber.unit_cost * renumber.units);
    EXPECT_EQ(manifest().generation, generation + 1);
    EXPECT_EQ(graph_bits(), 0x01u);
    for (const std::string& name : files()) EXPECT_EQ(name.find(".checkpoint"), std::string::npos) << name;

    auto finished = refine(UINT64_MAX);
    ASSERT_TRUE(finished.ok()) << finished.error().message();
    EXPECT_EQ(finished->outcome, MaintenanceOutcome::Complete);
    EXPECT_EQ(graph_bits(), 0x0Fu);
    EXPECT_TRUE(graph_of(*segments()[0]) == uninterrupted);
    ASSERT_TRUE(store_->close_store().ok());
    store_.reset();
  }
}

TEST(ConsolidationTrigger, Table) {
  struct Case {
    ConsolidationCounts counts;
    ConsolidationChoice expected;
  };
  using C = ConsolidationChoice;
  const std::vector<Case> cases = {
      {{3, 300, 100, 0, 0}, C::GraphSegments},               // three graph segments of any size
      {{2, 100000, 70000, 0, 0}, C::Nothing},                // 700,000 is not below 700,000
      {{2, 100000, 69999, 0, 0}, C::GraphSegments},          // 69,999 and 30,001
      {{0, 0, 0, 2, 30000}, C::PlainSegments},               // 20,000 and 10,000 without graph
      {{0, 0, 0, 2, 29999}, C::Nothing},                     // 20,000 and 9,999
      {{1, 50000, 50000, 1, 40000}, C::Nothing},             // one of each
      {{2, 100000, 70000, 2, 30000}, C::PlainSegments},      // graphs balanced enough, plain ones due
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_consolidation_inputs(c.counts), c.expected)
        << c.counts.graph_segments << " " << c.counts.largest_graph << " " << c.counts.plain_rows;
}

// Segments of two embedding epochs (a store being re-embedded) are never
// consolidated together, and their mix is no error.
TEST(ConsolidationInputs, ChosenWithinOneEpoch) {
  graph_testing::ScratchDirectory dir;
  const auto vectors = graph_testing::clustered_vectors(8, 4, 2, 1);
  auto make = [&](uint8_t seed, uint32_t rows, std::optional<uint64_t> epoch) {
    auto segment = graph_testing::write_bit4_segment(dir.path(), graph_testing::make_segment_id(seed), vectors, 4);
    segment->meta.row_count = rows;  // the trigger reads the manifest's counts only
    segment->meta.epoch_id = epoch;
    return segment;
  };
  auto snapshot_of = [](std::vector<std::shared_ptr<SealedSegment>> list) {
    auto snapshot = std::make_shared<StoreSnapshot>();
    auto segments = std::make_shared<SnapshotSegmentList>();
    segments->segments = std::move(list);
    snapshot->segments = segments;
    return snapshot;
  };
  // 20,000 + 10,000 rows, but of two epochs: nothing is due.
  auto mixed = select_consolidation_inputs(*snapshot_of({make(1, 20000, 7), make(2, 10000, 8)}));
  ASSERT_TRUE(mixed.ok());
  EXPECT_TRUE(mixed->empty());
  // The epoch with enough rows is consolidated on its own.
  auto a = make(3, 20000, 7), b = make(4, 5000, 8), c = make(5, 10000, 7);
  auto chosen = select_consolidation_inputs(*snapshot_of({a, b, c}));
  ASSERT_TRUE(chosen.ok());
  ASSERT_EQ(chosen->size(), 2u);
  EXPECT_EQ((*chosen)[0], a);
  EXPECT_EQ((*chosen)[1], c);
}

// The system clock, except that its first reading after arm() waits until
// release(): a maintenance cycle reads it for its deadline while it holds
// the maintenance lock.
class HoldingClock final : public Clock {
 public:
  void arm() { armed_.store(true); }
  Instant now() const override {
    if (armed_.exchange(false)) {
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    return system_->now();
  }
  void wait_until_held() const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  ClockRef system_ = create_system_clock();
  mutable std::atomic<bool> armed_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool held_ = false;
  bool released_ = false;
};

Result<PurgeOutcome, PurgeError> purge_document(Store& store, uint64_t id) {
  const DocId ids[] = {doc_id_from_halves(0, id)};
  auto admitted = admit_purge_request(store, ids);
  if (!admitted.ok()) return Err(std::move(admitted).error());
  return await_physical_purge(store, admitted.value());
}

// Purges, retention and partition drops have a mutex of their own: a cycle
// holding the maintenance lock does not hold them up, and the purge's sweep
// leaves alone the files a running cycle may not have published yet.
TEST_F(MaintenanceCycleTest, PurgesAndDropsDoNotWaitForARunningCycle) {
  auto clock = std::make_shared<HoldingClock>();
  clock_ = clock;
  store_ = open();
  seal_documents(1, 4);
  seal_documents(10, 4);
  // A segment file no manifest names, as a cycle's unpublished rewrite is.
  const std::string unpublished = format_segment_file_name(next_generation_rewrite_id(99, segments()[0]->meta.id, 0));
  std::ofstream(path_ + "/" + unpublished) << "unpublished";

  clock->arm();
  std::thread cycle([this] { (void)run_tier_maintenance_cycle(*store_, 600, 0, 1u << 30); });
  clock->wait_until_held();
  auto work = std::async(std::launch::async, [this] {
    auto purged = purge_document(*store_, 2);
    ASSERT_TRUE(purged.ok()) << purged.error().message();
    EXPECT_EQ(purged->rewritten_segments, 1u);
    auto dropped = drop_partition_segments(*store_, 10, 14);
    ASSERT_TRUE(dropped.ok()) << dropped.error().message();
    EXPECT_EQ(dropped->dropped.size(), 1u);
  });
  // Only a watchdog: the work finishes at once unless it waits for the cycle.
  const bool finished = work.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(exists(unpublished));
  clock->release();
  cycle.join();
  work.get();
  EXPECT_TRUE(finished) << "the purge waited for the maintenance cycle";

  // With no cycle running, the next purge sweeps the file away.
  auto purged = purge_document(*store_, 3);
  ASSERT_TRUE(purged.ok()) << purged.error().message();
  EXPECT_FALSE(exists(unpublished));
}

// Consolidation and the graph build it ends with, in calls of small budgets
// that leave checkpoints, with the power cut before a random file call
// (support/power_cut_file_system.h): the store left opens with every
// document in exactly one row, and maintenance then finishes the graph.
// Each round builds a 30,000-row graph, so one runs by default; set
// QE_POWER_CUT_ROUNDS for more.
TEST_F(MaintenanceCycleTest, APowerCutDuringConsolidationLeavesEveryRowAndTheBuildFinishes) {
  dims_ = 4;
  durability_mode_ = 1;
  commit_tier_ = 2;
  store_ = open();
  const uint64_t input_bytes = seal_two_halves_of_a_graph();
  ASSERT_TRUE(store_->close_store().ok());
  store_.reset();
  const std::string pristine = root_ + "/pristine", image = root_ + "/image";
  stdfs::copy(path_, pristine, stdfs::copy_options::recursive);

  run_power_cut_rounds(1, [&](std::mt19937& rng) {
    stdfs::remove_all(path_);
    stdfs::remove_all(image);
    stdfs::copy(pristine, path_, stdfs::copy_options::recursive);
    auto fs = std::make_shared<PowerCutFileSystem>(path_);
    const uint64_t cut_at = 1 + rng() % 250;
    fs->cut_power_at(cut_at, image);
    SCOPED_TRACE("cut before call " + std::to_string(cut_at));
    store_ = open(fs);
    ASSERT_TRUE(store_);
    // Budgets of a quarter of the input up to the whole: the merge, then
    // the build in pieces, each leaving its checkpoint.
    for (int call = 0; call < 64 && !fs->cut(); ++call) {
      const uint64_t budget = input_bytes / 4 + rng() % input_bytes;
      auto done = maintain(budget);
      if (fs->cut()) break;
      ASSERT_TRUE(done.ok()) << done.error().message();
      if (done->outcome == MaintenanceOutcome::Complete) break;
    }
    const bool closed = store_->close_store().ok();
    ASSERT_TRUE(closed || fs->cut());
    store_.reset();
    if (!fs->cut()) fs->cut_power_now(image);
    ASSERT_EQ(fs->unsupported(), "");

    stdfs::remove_all(path_);
    stdfs::copy(image, path_, stdfs::copy_options::recursive);
    store_ = open();
    ASSERT_TRUE(store_);
    const auto live_rows = [&] {
      uint64_t rows = 0;
      for (const auto& s : segments()) {
        auto alive = read_alive_region(*s);
        EXPECT_TRUE(alive.ok());
        if (alive.ok()) rows += alive.value().alive.cardinality();
      }
      return rows;
    };
    EXPECT_EQ(live_rows(), 30000u);
    auto finished = maintain(UINT64_MAX);
    ASSERT_TRUE(finished.ok()) << finished.error().message();
    EXPECT_EQ(finished->outcome, MaintenanceOutcome::Complete);
    ASSERT_EQ(segments().size(), 1u);
    EXPECT_EQ(live_rows(), 30000u);
    auto region = read_verified_region(*segments()[0], RegionKind::GraphNodeBlocks);
    ASSERT_TRUE(region.ok());
    EXPECT_TRUE(validate_graph_node_blocks(region.value()).ok());
    for (const std::string& name : files()) EXPECT_EQ(name.find(".checkpoint"), std::string::npos) << name;
    ASSERT_TRUE(store_->close_store().ok());
    store_.reset();
  });
}

}  // namespace
}  // namespace qe
