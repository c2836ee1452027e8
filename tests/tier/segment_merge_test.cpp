/*
 * Runs merge_segments_for_consolidation on segment files in a scratch directory and checks both
 * its refusals and the file it writes. Inputs come from two sources: small Bit4 files written
 * directly for the geometry checks, and segments sealed through a real store where deletes and
 * text matter. Every call goes through merge(), which writes under path_ with the id output_. The
 * tests therefore look for that one file name to tell whether anything was written.
 */
#include "tier/segment_merge.h"

#include <gtest/gtest.h>

#include "fts/lexical_region_support.h"
#include "graph/graph_test_support.h"
#include "segment/row_subset_rewriter.h"
#include "segment/segment_layout.h"
#include "store/active_lexical_map.h"
#include "store/deletes.h"
#include "sys/checksum.h"
#include "tier/tier_ids.h"
#include "tier/tier_test_support.h"

namespace qe {
namespace {

using tier_testing::StoreFixture;

class SegmentMergeTest : public StoreFixture {
 protected:
  Result<SegmentMergeOutcome, ConsolidationError> merge(std::vector<std::shared_ptr<SealedSegment>> inputs,
                                                        const SegmentId& output) {
    return merge_segments_for_consolidation(os_file_system(), path_, active_tokenizer(nullptr), SyncMode::None,
                                            SyncMode::None, inputs, output);
  }
  SegmentId output_ = graph_testing::make_segment_id(200);
};

TEST_F(SegmentMergeTest, ChecksInOrder) {
  install_lexical_region_support();
  // A sibling of the store directory but still under root_, so TearDown removes it too. The merge
  // writes to path_, which keeps the inputs apart from where the output would appear.
  const std::string dir = path_ + "-raw";
  std::filesystem::create_directories(dir);
  using graph_testing::make_segment_id;
  using graph_testing::write_bit4_segment;
  const auto v4 = graph_testing::clustered_vectors(8, 4, 2, 1);
  const auto v8 = graph_testing::clustered_vectors(8, 8, 2, 2);
  // a and b hold the same eight rows under different ids, which makes them compatible in geometry
  // and in conflict over documents. wide differs in dimensions, and bare is written without
  // document versions.
  auto a = write_bit4_segment(dir, make_segment_id(1), v4, 4);
  auto b = write_bit4_segment(dir, make_segment_id(2), v4, 4);
  auto wide = write_bit4_segment(dir, make_segment_id(3), v8, 8);
  auto bare = write_bit4_segment(dir, make_segment_id(4), v4, 4, false);
  ASSERT_TRUE(a && b && wide && bare);
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<SealedSegment>> inputs;
    std::string message;
  };
  // Each input set passes the checks listed before its own. {b, a} also shares live documents, yet
  // reports the ordering, so the geometry checks must run before the duplicate search.
  const std::vector<Case> cases = {
      {"one input", {a}, "consolidation geometry: consolidation requires at least two inputs, got 1"},
      {"descending", {b, a}, "consolidation geometry: consolidation inputs are not strictly ascending by segment id"},
      {"dims", {a, wide}, "consolidation geometry: consolidation inputs disagree on vector dimensions"},
      {"identities", {a, bare}, "consolidation geometry: consolidation inputs disagree on region kind 12 presence"},
      // Both carry document ids 0..7: the first one met again is id 0.
      {"duplicate live", {a, b}, "consolidation found document 0 live in more than one input segment"},
  };
  for (const Case& c : cases) {
    auto merged = merge(c.inputs, output_);
    ASSERT_FALSE(merged.ok()) << c.name;
    EXPECT_EQ(merged.error().message(), c.message) << c.name;
    EXPECT_FALSE(exists(format_segment_file_name(output_))) << c.name;
  }
}

TEST_F(SegmentMergeTest, AliveRowsInInputThenRowOrderWithRebuiltPostings) {
  store_ = open();
  seal_documents(1, 3);
  seal_documents(4, 3);
  // make_doc puts the number in the low half and leaves the high half 0, so this names document 5,
  // the middle row of the second segment.
  const DocId gone = doc_id_from_halves(0, 5);
  ASSERT_TRUE(delete_documents(*store_, std::span<const DocId>(&gone, 1), {}).ok());
  // The delete brings no new document, so sealing after it must not add a third segment; the count
  // below relies on that.
  ASSERT_TRUE(seal_active_segment(*store_, nullptr, *store_->file_system).ok());
  auto inputs = segments();
  ASSERT_EQ(inputs.size(), 2u);

  auto merged = merge(inputs, output_);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  ASSERT_TRUE(merged->merged);
  EXPECT_EQ(merged->row_count, 5u);
  auto bytes = os_file_system().read_file(path_ + "/" + format_segment_file_name(output_));
  ASSERT_TRUE(bytes.ok());
  // The digest covers the whole file as it lies on disk, so it is compared with a hash of the
  // bytes read back.
  EXPECT_EQ(merged->digest, xxh3_64(*bytes));

  auto out = open_segment_file(os_file_system(), path_ + "/" + format_segment_file_name(output_), output_);
  ASSERT_TRUE(out.ok());
  // Six rows went in and one was deleted, so the output has rows 0 to 4. Document 6 moves up into
  // row 4 behind document 4.
  const std::vector<uint64_t> rows = {0, 1, 2, 3, 4};
  auto versions = collect_document_versions_for_rows(**out, rows);
  ASSERT_TRUE(versions.ok());
  std::vector<uint64_t> ids;
  for (const DocId& id : versions->doc_ids) ids.push_back(doc_id_low(id));
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 6}));
  auto text = copy_text_rows_for_rewrite(**out, rows);
  ASSERT_TRUE(text.ok() && text->has_value());
  const std::string all((*text)->bytes.begin(), (*text)->bytes.end());
  // Row texts lie back to back without a separator, which is why "common" runs into the next
  // "word". The text of document 5 is not carried over.
  EXPECT_EQ(all, "word1 commonword2 commonword3 commonword4 commonword6 common");
  EXPECT_NE(find_region_entry((*out)->header(), RegionKind::Postings), nullptr);
  // The merged file has its lexical index but no graph yet.
  EXPECT_EQ(find_region_entry((*out)->header(), RegionKind::GraphNodeBlocks), nullptr);
  auto alive = read_alive_region(**out);
  ASSERT_TRUE(alive.ok());
  // Five alive out of five rows: the deleted row is dropped, not copied and marked dead.
  EXPECT_EQ(alive->alive.cardinality(), 5u);
}

// Nothing left to merge counts as success with merged false, so callers must test that flag before
// they use the output file.
TEST_F(SegmentMergeTest, AllRowsDeadWritesNothing) {
  store_ = open();
  seal_documents(1, 2);
  seal_documents(3, 2);
  std::vector<DocId> ids;
  for (uint64_t id = 1; id <= 4; ++id) ids.push_back(doc_id_from_halves(0, id));
  ASSERT_TRUE(delete_documents(*store_, ids, {}).ok());
  auto inputs = segments();
  ASSERT_EQ(inputs.size(), 2u);
  // The merge refuses inputs that are not strictly ascending by segment id.
  std::sort(inputs.begin(), inputs.end(),
            [](const auto& a, const auto& b) { return segment_id_less(a->meta.id, b->meta.id); });
  auto merged = merge(inputs, output_);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  EXPECT_FALSE(merged->merged);
  EXPECT_FALSE(exists(format_segment_file_name(output_)));
}

// Every input must be Bit4, also one whose rows are all deleted.
TEST_F(SegmentMergeTest, ANonBit4InputIsRefusedEvenWithoutAliveRows) {
  store_ = open();
  seal_documents(1, 2);
  seal_documents(3, 2);
  std::vector<DocId> ids = {doc_id_from_halves(0, 1), doc_id_from_halves(0, 2)};
  ASSERT_TRUE(delete_documents(*store_, ids, {}).ok());
  std::vector<std::shared_ptr<SealedSegment>> inputs;
  for (const auto& segment : segments()) {
    // Opens separate objects from the files, because the scheme of one is overwritten below and
    // segments() hands out pointers shared with the store.
    auto opened = open_segment_file(os_file_system(), path_ + "/" + format_segment_file_name(segment->meta.id),
                                    segment->meta.id);
    ASSERT_TRUE(opened.ok());
    inputs.push_back(std::move(opened).value());
  }
  std::sort(inputs.begin(), inputs.end(),
            [](const auto& a, const auto& b) { return segment_id_less(a->meta.id, b->meta.id); });
  std::shared_ptr<SealedSegment> dead;
  // Documents 1 and 2 were sealed together, so exactly one input has an alive count of 0.
  for (const auto& input : inputs)
    if (read_alive_region(*input).value().alive.cardinality() == 0) dead = input;
  ASSERT_NE(dead, nullptr);
  // Changes only the metadata in memory; the file stays as it was. The refusal must therefore come
  // from meta.scheme, where Int8 shows up as 2 in the message.
  dead->meta.scheme = QuantizationScheme::Int8;
  auto merged = merge(inputs, output_);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().message(),
            "consolidation geometry: consolidation requires Bit4 scheme 4, segment " + dead->meta.id.hex() + " has 2");
  EXPECT_FALSE(exists(format_segment_file_name(output_)));
}

}  // namespace
}  // namespace qe
