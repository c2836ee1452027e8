// Consolidation's recovery paths: a leftover checkpoint that does not belong
// to the current input set, or whose staged file changed, is discarded with
// its files and the merge runs again; inputs whose layouts a merge cannot
// carry are left alone.
#include "tier/tier_consolidation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "graph/graph_build_request.h"
#include "graph/graph_test_support.h"
#include "tier/consolidation_checkpoint.h"
#include "segment/segment_layout.h"
#include "tier/maintenance_publication.h"
#include "tier/text_reindex.h"
#include "tier/tier_test_support.h"

namespace qe {
namespace {

class ConsolidationRecoveryTest : public tier_testing::StoreFixture {
 protected:
  // Two sealed segments without text of 20,000 and 10,000 rows: enough rows
  // without a graph to be consolidated.
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = open();
    ASSERT_NE(store_, nullptr);
    seal_documents(1, 20000, false);
    seal_documents(20001, 10000, false);
    for (const auto& s : segments()) input_bytes_ += s->meta.file_size;
  }
  // A call whose budget pays for the merge (by default) and no graph row.
  TierMaintenanceReport consolidate(std::optional<uint64_t> budget = std::nullopt) {
    TierMaintenanceReport report;
    auto ran = run_tier_consolidation(*store_, budget.value_or(input_bytes_),
                                      make_undeadlined_context(create_cancel_state()), report);
    EXPECT_TRUE(ran.ok()) << ran.error().message();
    return report;
  }
  std::optional<ConsolidationCheckpoint> checkpoint() const {
    auto read = read_consolidation_checkpoint(*store_->file_system, path_);
    EXPECT_TRUE(read.ok());
    return read.ok() ? read.value() : std::nullopt;
  }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << bytes;
  }

  uint64_t input_bytes_ = 0;
};

TEST_F(ConsolidationRecoveryTest, ForeignOrChangedCheckpointIsDiscardedAndTheMergeRunsAgain) {
  const TierMaintenanceReport first = consolidate();
  EXPECT_EQ(first.outcome, MaintenanceOutcome::Incomplete);  // no budget left for the graph
  EXPECT_EQ(first.work_bytes, input_bytes_);
  const std::optional<ConsolidationCheckpoint> merged = checkpoint();
  ASSERT_TRUE(merged);
  const std::string staged = format_segment_file_name(merged->staged_id);
  ASSERT_TRUE(exists(staged));

  // Reused as it stands: the merge is skipped, even without budget for it.
  const TierMaintenanceReport reused = consolidate(0);
  EXPECT_EQ(reused.checkpoints_resumed, 1u);
  EXPECT_EQ(reused.work_bytes, 0u);

  const SegmentId other = graph_testing::make_segment_id(7);
  struct Case {
    const char* name;
    std::function<void(ConsolidationCheckpoint&)> change;
  };
  const Case cases[] = {
      {"one input fewer", [](ConsolidationCheckpoint& c) { c.inputs.pop_back(); }},
      {"another input id", [&](ConsolidationCheckpoint& c) { c.inputs.back() = other; }},
      {"another staged id", [&](ConsolidationCheckpoint& c) { c.staged_id = other; }},
      {"another output id", [&](ConsolidationCheckpoint& c) { c.output_id = other; }},
      {"a staged file that changed", [](ConsolidationCheckpoint& c) { c.staged_digest ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsolidationCheckpoint leftover = *merged;
    c.change(leftover);
    ASSERT_TRUE(write_consolidation_checkpoint(*store_->file_system, path_, leftover, SyncMode::None, SyncMode::None)
                    .ok());
    // The files the leftover names go with it.
    const std::string leftover_staged = format_segment_file_name(leftover.staged_id);
    const std::string leftover_build = graph_checkpoint_file_name(leftover.staged_id.hex());
    if (leftover.staged_id != merged->staged_id) put(leftover_staged, "staged");
    put(leftover_build, "build");

    const TierMaintenanceReport again = consolidate();
    EXPECT_EQ(again.checkpoints_resumed, 0u);
    EXPECT_EQ(again.work_bytes, input_bytes_);
    EXPECT_EQ(exists(leftover_staged), leftover.staged_id == merged->staged_id);
    EXPECT_FALSE(exists(leftover_build));
    EXPECT_EQ(checkpoint(), merged);
    EXPECT_TRUE(exists(staged));
  }

  // A truncated checkpoint is removed and the merge runs again.
  put(".consolidate.checkpoint", std::string(95, 'x'));
  const TierMaintenanceReport after_truncation = consolidate();
  EXPECT_EQ(after_truncation.checkpoints_resumed, 0u);
  EXPECT_EQ(after_truncation.work_bytes, input_bytes_);
  EXPECT_EQ(checkpoint(), merged);
  EXPECT_EQ(segments().size(), 2u);
}

// One input without document identities beside one with them: no
// consolidation, no error, nothing written.
TEST_F(ConsolidationRecoveryTest, InputsWithoutCommonIdentitiesAreLeftAlone) {
  const auto replaced = segments()[1];
  const SegmentId id = graph_testing::make_segment_id(9);
  auto without = graph_testing::write_bit4_segment(path_, id, graph_testing::clustered_vectors(10000, dims_, 8, 3),
                                                   dims_, /*with_versions=*/false);
  ASSERT_NE(without, nullptr);
  auto published = publish_maintenance_result(*store_, replaced->meta.id, without->meta);
  ASSERT_TRUE(published.ok() && published.value());
  const auto before = files();

  const TierMaintenanceReport report = consolidate();
  EXPECT_EQ(report.outcome, MaintenanceOutcome::Complete);
  EXPECT_EQ(report.work_bytes, 0u);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(segments().size(), 2u);
}

// Re-indexing segments without text gives them a Postings region without
// terms and without stored text: nothing a merge has to rebuild, so they
// are still consolidated.
TEST_F(ConsolidationRecoveryTest, ReindexedSegmentsWithoutTextAreStillConsolidated) {
  ASSERT_TRUE(reindex_store_text(*store_).ok());
  input_bytes_ = 0;
  for (const auto& s : segments()) {
    ASSERT_NE(find_region_entry(s->header(), RegionKind::Postings), nullptr);
    ASSERT_EQ(find_region_entry(s->header(), RegionKind::StoredText), nullptr);
    input_bytes_ += s->meta.file_size;
  }
  const TierMaintenanceReport report = consolidate();
  EXPECT_EQ(report.work_bytes, input_bytes_);
  EXPECT_TRUE(checkpoint().has_value());
}

}  // namespace
}  // namespace qe
