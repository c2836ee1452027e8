/*
 * Runs the lexical postings support through the segment layer: postings are rebuilt from stored
 * text, read back through the query cache, and rewritten when rows are dropped. Each test installs
 * the support itself, so neither depends on the other having run. Expected bytes come from calling
 * the same builder directly on the fixture's texts, so these tests check which rows reach the
 * builder and in what order, not the byte format.
 */
#include "fts/lexical_region_support.h"

#include <gtest/gtest.h>

#include "segment/query_caches.h"
#include "segment/rewriter_fixture.h"
#include "segment/row_subset_rewriter.h"
#include "segment/segment_reader.h"

namespace qe {
namespace {

using rewriter_testing::RichSegment;
using rewriter_testing::rewrite_test_id;
using rewriter_testing::StoreDir;

std::shared_ptr<const Tokenizer> default_tokenizer() {
  return std::make_shared<const Tokenizer>(make_tokenizer(builtin_tokenizer_config(0)));
}

// The fixture's text: even rows carry "text of row {r}", odd rows none.
std::vector<std::optional<std::string_view>> fixture_texts(const std::vector<std::string>& storage) {
  // The views point into storage, so its strings must stay alive and unmoved while the result is
  // in use.
  std::vector<std::optional<std::string_view>> rows;
  for (size_t r = 0; r < storage.size(); ++r) {
    // A row without text still takes a slot as nullopt, which keeps each index equal to its row
    // number.
    if (r % 2 == 0) rows.emplace_back(storage[r]); else rows.emplace_back();
  }
  return rows;
}

Bytes postings_of(const SealedSegment& segment) {
  const ByteView region = read_verified_region(segment, RegionKind::Postings).value();
  return Bytes(region.begin(), region.end());
}

TEST(LexicalRegionSupport, ReindexedSegmentsRewriteTheirPostingsForSurvivors) {
  install_lexical_region_support();
  StoreDir dir;
  // The third argument is the row count; the 9 in the text loop and in the row_count check must
  // follow it.
  RichSegment layout(3, QuantizationScheme::Bit4, 9, 4);
  auto plain = layout.write(dir.path());
  ASSERT_NE(plain, nullptr);
  const LexicalRegionBuilder builder = make_lexical_region_builder(default_tokenizer());

  // Re-indexing builds the Postings region from the stored text.
  const SegmentId indexed_id = rewrite_test_id(30);
  auto indexed_meta = rebuild_segment_postings_from_stored_text(os_file_system(), dir.path(), *plain, indexed_id,
                                                                builder, SyncMode::None, SyncMode::None);
  ASSERT_TRUE(indexed_meta.ok()) << indexed_meta.error().message();
  auto indexed = RichSegment::open(dir.path(), indexed_id);
  ASSERT_NE(indexed, nullptr);
  std::vector<std::string> texts;
  for (uint32_t r = 0; r < 9; ++r) texts.push_back("text of row " + std::to_string(r));
  EXPECT_EQ(postings_of(*indexed), builder(fixture_texts(texts)).value());

  // The reader parses it once into the postings cache.
  auto cached = load_postings_query_cache(*indexed);
  ASSERT_TRUE(cached.ok()) << cached.error().message();
  ASSERT_TRUE(cached->has_value());
  // The three dereferences unwrap the result, the optional inside it and the pointer that holds
  // the cache.
  const std::shared_ptr<const LexicalRegion> region = parsed_lexical_region(***cached);
  EXPECT_EQ(region->row_count, 9u);
  // The range is half-open, so equal ends would mean the term is absent.
  EXPECT_NE(find_term_entry_range(*region, "row").first, find_term_entry_range(*region, "row").second);

  // Deleting rows rewrites the region for the survivors, renumbered.
  const std::vector<uint64_t> kept{1, 2, 6, 8};
  auto rewritten = rewrite_segment_row_subset(os_file_system(), dir.path(), *indexed, kept, {}, rewrite_test_id(31),
                                              {SyncMode::None, SyncMode::None});
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().message();
  auto survivor_segment = RichSegment::open(dir.path(), rewrite_test_id(31));
  ASSERT_NE(survivor_segment, nullptr);
  std::vector<std::optional<std::string_view>> kept_texts;
  const auto all = fixture_texts(texts);
  // The position in kept becomes the new row number: {1, 2, 6, 8} gives no text for row 0, then
  // the texts of old rows 2, 6 and 8 as rows 1 to 3.
  for (uint64_t r : kept) kept_texts.push_back(all[r]);
  EXPECT_EQ(postings_of(*survivor_segment), builder(kept_texts).value());
}

TEST(LexicalRegionSupport, DamagedRegionsAreRefusedByTheSegmentWriter) {
  install_lexical_region_support();
  StoreDir dir;
  RichSegment layout(4, QuantizationScheme::Bit4, 3, 4);
  auto plain = layout.write(dir.path());
  ASSERT_NE(plain, nullptr);
  // Two rows of postings for a segment of three.
  const LexicalRegionBuilder short_builder = [](std::span<const std::optional<std::string_view>>) {
    // The rows passed in are ignored. The region is well formed in itself and disagrees with the
    // segment only in its row count.
    return make_lexical_region_builder(default_tokenizer())(
        std::vector<std::optional<std::string_view>>{std::string_view("a b"), std::nullopt});
  };
  auto refused = rebuild_segment_postings_from_stored_text(os_file_system(), dir.path(), *plain, rewrite_test_id(40),
                                                           short_builder, SyncMode::None, SyncMode::None);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "segment geometry is invalid: postings rows 2, segment rows 3");
  // A refused rebuild must leave no file under the new segment's name, so asking for its length
  // has to fail.
  EXPECT_FALSE(os_file_system().file_len(dir.file(format_segment_file_name(rewrite_test_id(40)))).ok());
}

}  // namespace
}  // namespace qe
