/*
 * Checks that rewriting a segment after a refinement pass carries every part of a row to its new
 * place. A payload segment is written, given a graph and reopened; the pass supplies a new graph
 * region and, when renumbering, an order; the rewrite combines both with the source into a new
 * file, which is opened and compared. Throughout, new row j must hold what old row order[j] held.
 * The remaining tests cover postings, a rewrite without an order, and payloads that lack document
 * identities.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "fts/lexical_region_support.h"
#include "graph/renumbered_rewrite.h"
#include "refinement_support.h"
#include "segment/row_subset_rewriter.h"

namespace qe {
namespace {

using graph_testing::clustered_vectors;
using graph_testing::make_segment_id;
using refinement_testing::attach_graph;
using refinement_testing::refinement_request;
using refinement_testing::ScratchDirectory;

// The source's postings, the rewrite and the expected bytes each use a builder from here. All of
// them share one tokenizer configuration, so a difference in the bytes can't come from different
// tokenizing.
LexicalRegionBuilder default_lexical_builder() {
  return make_lexical_region_builder(std::make_shared<const Tokenizer>(make_tokenizer(builtin_tokenizer_config(0))));
}

// The text of a payload row, none for row 4.
std::optional<std::string> payload_text(uint32_t r) {
  // A missing text, which is not the same as an empty one: it reaches the segment as presence 0
  // and the lexical builder as nullopt.
  if (r == 4) return std::nullopt;
  // The number makes each text unique, so a misplaced row shows up. The words shared between rows
  // give terms that occur in several rows, and their postings depend on the row order.
  return "text of row " + std::to_string(r) + (r % 2 ? " odd" : " even");
}

// Six rows with versions, metadata and text (row 4 without text), and
// postings of that text when asked; row 2 dead.
std::shared_ptr<SealedSegment> payload_segment(const ScratchDirectory& dir, const std::vector<float>& vectors,
                                               uint32_t d, bool with_postings = false) {
  // The count follows from the vectors, but the graph attached at the end has six lists, so
  // callers have to pass exactly six vectors of d values.
  const uint32_t n = static_cast<uint32_t>(vectors.size() / d);
  auto schema = validate_column_definitions({});
  ColumnBuilders builders = new_column_builders(std::move(schema).value());
  // The schema has no columns, yet each row is still appended once, so that the columns have the
  // same number of rows as the other parts.
  for (uint32_t r = 0; r < n; ++r) (void)append_document_attributes(builders, 500 + r, {});
  auto columns = std::make_shared<EncodedColumns>(finish_column_builders(std::move(builders)).value());
  auto alive = std::make_shared<AliveSet>();
  alive->row_count = n;
  for (uint32_t r = 0; r < n; ++r)
    if (r != 2) alive->alive.add(r);
  const uint64_t stride = bit4_code_bytes(d);
  Bytes codes(n * stride);
  std::vector<Bit4FactorWords> factors(n);
  for (uint32_t r = 0; r < n; ++r) {
    // Writes the code straight into row r's slice of the shared buffer and returns the factors.
    // The slices lie stride bytes apart without gaps, the packed layout that attach_graph later
    // reads.
    auto f = encode_bit4_controlled(std::span<const float>(vectors.data() + size_t{r} * d, d),
                                    std::span<uint8_t>(codes.data() + r * stride, stride));
    factors[r] = {f->f0, f->f1, f->f2};
  }
  std::vector<DocId> ids(n);
  std::vector<uint64_t> revisions(n);
  std::vector<uint64_t> meta_ends, text_ends;
  std::vector<uint8_t> presence;
  Bytes meta_bytes, text_bytes;
  for (uint32_t r = 0; r < n; ++r) {
    // Ids differ in their last byte alone, 1 to 6, and revisions run from 10 to 15. Neither equals
    // the row number, so a check can't pass by comparing against positions.
    ids[r][15] = static_cast<uint8_t>(r + 1);
    revisions[r] = 10 + r;
    const std::string m = "m" + std::to_string(r);
    meta_bytes.insert(meta_bytes.end(), m.begin(), m.end());
    // Ends are running totals: "m0" and "m1" give 2 and 4. Row r occupies the bytes from the
    // previous end up to its own.
    meta_ends.push_back(meta_bytes.size());
    presence.push_back(r == 4 ? 0 : 1);
    if (const std::optional<std::string> t = payload_text(r)) text_bytes.insert(text_bytes.end(), t->begin(), t->end());
    // Pushed for row 4 as well, which adds no bytes. The ends are 18, 35, 53, 70, 70, 87: row 4
    // repeats the end of row 3 and the later rows stay aligned.
    text_ends.push_back(text_bytes.size());
  }
  SegmentParts parts;
  parts.id = make_segment_id(40);
  parts.columns = columns;
  parts.alive = alive;
  // The factors and codes are passed as views of local buffers, which must stay unchanged until
  // write_segment_file has returned.
  parts.factors = std::span<const Bit4FactorWords>(factors);
  parts.codes = ByteView(codes);
  parts.rescore = vectors;
  parts.dims = d;
  parts.scheme = scheme_number(QuantizationScheme::Bit4);
  SegmentTextParts text;
  text.document_versions = SegmentTextParts::Versions{ids, revisions};
  text.stored_metadata = SegmentTextParts::Metadata{meta_ends, meta_bytes};
  text.stored_text = SegmentTextParts::Text{presence, text_ends, text_bytes};
  // Declared outside the branch because text.lexical_region refers to these bytes when the file is
  // written, after the branch has ended.
  Bytes postings;
  if (with_postings) {
    install_lexical_region_support();
    std::vector<std::optional<std::string>> texts;
    for (uint32_t r = 0; r < n; ++r) texts.push_back(payload_text(r));
    // The views point into the strings of texts, so that vector must be complete first; growing it
    // afterwards could move the strings and leave the views dangling. A missing text stays
    // nullopt.
    std::vector<std::optional<std::string_view>> views(texts.begin(), texts.end());
    postings = default_lexical_builder()(views).value();
    text.lexical_region = ByteView(postings);
  }
  auto meta = write_segment_file(os_file_system(), dir.path(), parts, text, SyncMode::None, SyncMode::None);
  if (!meta.ok()) {
    // An ASSERT macro can't be used in a function that returns a value. The failure is recorded
    // with its message here, and the null result stops the caller at its own ASSERT_NE.
    ADD_FAILURE() << meta.error().message();
    return nullptr;
  }
  auto plain = open_segment_file(os_file_system(), dir.file(format_segment_file_name(parts.id)), parts.id);
  if (!plain.ok()) return nullptr;
  // 3 is the seed: 3 -> {5, 0}, 0 -> {1}, 5 -> {4}; 2 alone.
  return attach_graph(dir, **plain, {{1}, {0}, {}, {5, 0}, {5}, {3, 4}}, {0, 0, 0, 1, 0, 0}, 4, make_segment_id(41));
}

// Passing 0 to n - 1 to the copy functions reads a segment in its own row order, so entry r of
// what they return belongs to row r.
std::vector<uint64_t> all_rows(uint32_t n) {
  std::vector<uint64_t> rows(n);
  for (uint32_t i = 0; i < n; ++i) rows[i] = i;
  return rows;
}

TEST(RenumberedRewrite, RowsFollowTheOrderAndDeadRowsStayDead) {
  ScratchDirectory dir;
  const uint32_t d = 5;
  const auto vectors = clustered_vectors(6, d, 2, 17);
  auto source = payload_segment(dir, vectors, d);
  ASSERT_NE(source, nullptr);
  auto request = refinement_request(dir, *source, RefinementPass::Renumber, 4, 2, 100);
  auto result = run_graph_refinement_pass(graph_testing::test_environment(), *source, request);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const std::vector<uint32_t>& order = *result->order;
  // From seed 3 the queue gets 5 and 0; 5 then adds 4, and 0 adds 1. No list leads to row 2, so it
  // is placed last as the lowest id left.
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 5, 0, 4, 1, 2}));  // 5 (degree 2) before 0

  const SegmentId final_id = make_segment_id(42);
  const auto files = [&] {
    return std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
  };
  // Counted after the pass has finished, so a checkpoint file that came or went during it doesn't
  // affect the difference.
  const auto files_before = files();
  // The order is passed by pointer because it is optional. The closing nullptr means no lexical
  // builder, which is accepted here as this source was written without postings.
  auto meta = rewrite_segment_in_renumbered_order(result->region.bytes, &order, os_file_system(), dir.path(),
                                                  SyncMode::None, SyncMode::None, *source, final_id, nullptr);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_EQ(files(), files_before + 1);  // the final file alone: no file of the renumbered rows first
  auto opened = open_segment_file(os_file_system(), dir.file(format_segment_file_name(final_id)), final_id);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const SealedSegment& out = **opened;

  const uint64_t stride = bit4_code_bytes(d);
  ByteView old_codes = *view_bit4_codes(*source), new_codes = *view_bit4_codes(out);
  auto old_rescore = *view_f32_rescore(*source), new_rescore = *view_f32_rescore(out);
  auto old_versions = *collect_document_versions_for_rows(*source, all_rows(6));
  auto new_versions = *collect_document_versions_for_rows(out, all_rows(6));
  auto old_text = **copy_text_rows_for_rewrite(*source, all_rows(6));
  auto new_text = **copy_text_rows_for_rewrite(out, all_rows(6));
  auto old_meta = **copy_metadata_rows_for_rewrite(*source, all_rows(6));
  auto new_meta = **copy_metadata_rows_for_rewrite(out, all_rows(6));
  auto alive = *read_alive_region(out);
  // The start of a row is the end of the one before it, and row 0 has none, so it starts at 0.
  auto text_of = [](const CopiedTextRows& t, uint32_t r) {
    const uint64_t start = r == 0 ? 0 : t.end_offsets[r - 1];
    return std::string(t.bytes.begin() + start, t.bytes.begin() + t.end_offsets[r]);
  };
  auto meta_of = [](const CopiedMetadataRows& m, uint32_t r) {
    const uint64_t start = r == 0 ? 0 : m.end_offsets[r - 1];
    return std::string(m.bytes.begin() + start, m.bytes.begin() + m.end_offsets[r]);
  };
  for (uint32_t j = 0; j < 6; ++j) {
    const uint32_t old = order[j];
    // The source is read at order[j] and the new file at j: new row 0 must carry the code of old
    // row 3, byte for byte.
    EXPECT_TRUE(std::equal(new_codes.begin() + j * stride, new_codes.begin() + (j + 1) * stride,
                           old_codes.begin() + old * stride));
    EXPECT_TRUE(std::equal(new_rescore.begin() + j * d, new_rescore.begin() + (j + 1) * d,
                           old_rescore.begin() + old * d));
    EXPECT_EQ(new_versions.doc_ids[j], old_versions.doc_ids[old]);
    EXPECT_EQ(new_versions.revisions[j], old_versions.revisions[old]);
    // Compared apart from the bytes, since a missing text and an empty one both read as "". New
    // row 3 is old row 4, the one without text.
    EXPECT_EQ(new_text.presence[j], old_text.presence[old]);
    EXPECT_EQ(text_of(new_text, j), text_of(old_text, old));
    EXPECT_EQ(meta_of(new_meta, j), meta_of(old_meta, old));
    // The dead row is moved, not dropped: old row 2 becomes new row 5 and is still absent from the
    // alive set, so the row count stays at six.
    EXPECT_EQ(alive.alive.contains(j), old != 2) << j;
  }
  auto region = read_refinement_region(out);
  ASSERT_TRUE(region.ok()) << region.error().message();
  EXPECT_EQ(region->refinement_bits, 1u);
  EXPECT_EQ(view_node_block(*region, 0)->flags, 1);  // the seed is new row 0
}

TEST(RenumberedRewrite, PostingsAreRebuiltInTheNewOrder) {
  ScratchDirectory dir;
  const uint32_t d = 5;
  auto source = payload_segment(dir, clustered_vectors(6, d, 2, 17), d, true);
  ASSERT_NE(source, nullptr);
  auto result = run_graph_refinement_pass(graph_testing::test_environment(), *source,
                                          refinement_request(dir, *source, RefinementPass::Renumber, 4, 2, 100));
  ASSERT_TRUE(result.ok()) << result.error().message();
  const std::vector<uint32_t>& order = *result->order;

  // Postings refer to rows by number, so a new order makes the stored ones useless and they must
  // be built again from the text. Without a builder the rewrite has to refuse instead of writing a
  // file with stale postings.
  auto refused = rewrite_segment_in_renumbered_order(result->region.bytes, &order, os_file_system(), dir.path(),
                                                     SyncMode::None, SyncMode::None, *source, make_segment_id(60),
                                                     nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "refinement geometry: renumber cannot rebuild postings without a tokenizer");

  const LexicalRegionBuilder builder = default_lexical_builder();
  auto meta = rewrite_segment_in_renumbered_order(result->region.bytes, &order, os_file_system(), dir.path(),
                                                  SyncMode::None, SyncMode::None, *source, make_segment_id(61),
                                                  &builder);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  auto out = open_segment_file(os_file_system(), dir.file(format_segment_file_name(make_segment_id(61))),
                               make_segment_id(61));
  ASSERT_TRUE(out.ok());
  std::vector<std::optional<std::string>> texts;
  // The expected postings come from the texts laid out in the new order. Entry 3 is the missing
  // text of old row 4.
  for (uint32_t j = 0; j < 6; ++j) texts.push_back(payload_text(order[j]));
  std::vector<std::optional<std::string_view>> views(texts.begin(), texts.end());
  const ByteView region = read_verified_region(**out, RegionKind::Postings).value();
  // Comparing whole regions byte for byte relies on the builder giving the same output for the
  // same texts.
  EXPECT_EQ(Bytes(region.begin(), region.end()), builder(views).value());
}

// A repair pass leaves row numbers alone, so the order is null and the new region goes onto the
// rows as they stand. No list names row 2 or 3, so seed 0 can't reach them in the source graph.
TEST(RenumberedRewrite, WithoutAnOrderTheGraphIsAttached) {
  ScratchDirectory dir;
  auto source = refinement_testing::segment_with_graph(dir, 3, clustered_vectors(4, 3, 1, 2), 3,
                                                      {{1}, {0}, {1}, {0}}, {1, 0, 0, 0}, 4);
  ASSERT_NE(source, nullptr);
  auto result = run_graph_refinement_pass(
      graph_testing::test_environment(), *source,
      refinement_request(dir, *source, RefinementPass::ConnectivityRepair, 4, 2, 100));
  ASSERT_TRUE(result.ok()) << result.error().message();
  auto meta = rewrite_segment_in_renumbered_order(result->region.bytes, nullptr, os_file_system(), dir.path(),
                                                  SyncMode::None, SyncMode::None, *source, make_segment_id(77),
                                                  nullptr);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  auto out = open_segment_file(os_file_system(), dir.file(format_segment_file_name(make_segment_id(77))),
                               make_segment_id(77));
  ASSERT_TRUE(out.ok());
  // Each pass records its own bit in the region: bit 4 for the connectivity repair, where
  // renumbering sets bit 0.
  EXPECT_EQ(read_refinement_region(**out)->refinement_bits, 1u << 4);
}

}  // namespace
}  // namespace qe

namespace qe {
namespace {

TEST(RenumberedRewrite, RefusesPayloadsWithoutDocumentIdentities) {
  ScratchDirectory dir;
  const uint32_t d = 3, n = 3;
  const auto vectors = clustered_vectors(n, d, 1, 4);
  auto schema = validate_column_definitions({});
  ColumnBuilders builders = new_column_builders(std::move(schema).value());
  for (uint32_t r = 0; r < n; ++r) (void)append_document_attributes(builders, 500 + r, {});
  auto columns = std::make_shared<EncodedColumns>(finish_column_builders(std::move(builders)).value());
  auto alive = std::make_shared<AliveSet>();
  alive->row_count = n;
  alive->alive.addRange(0, n);
  Bytes codes(n * bit4_code_bytes(d));
  std::vector<Bit4FactorWords> factors(n);
  for (uint32_t r = 0; r < n; ++r) {
    auto f = encode_bit4_controlled(std::span<const float>(vectors.data() + r * d, d),
                                    std::span<uint8_t>(codes.data() + r * bit4_code_bytes(d), bit4_code_bytes(d)));
    factors[r] = {f->f0, f->f1, f->f2};
  }
  // One byte of metadata per row: the ends 1, 2, 3 give "a", "b" and "c".
  std::vector<uint64_t> ends = {1, 2, 3};
  Bytes bytes = {'a', 'b', 'c'};
  SegmentParts parts;
  parts.id = make_segment_id(50);
  parts.columns = columns;
  parts.alive = alive;
  parts.factors = std::span<const Bit4FactorWords>(factors);
  parts.codes = ByteView(codes);
  parts.rescore = vectors;
  parts.dims = d;
  parts.scheme = scheme_number(QuantizationScheme::Bit4);
  SegmentTextParts text;
  // Metadata is set while document_versions is left out. That combination is what the rewrite must
  // refuse.
  text.stored_metadata = SegmentTextParts::Metadata{ends, bytes};
  auto written = write_segment_file(os_file_system(), dir.path(), parts, text, SyncMode::None, SyncMode::None);
  // If the writer itself turns the combination down, there is no source to rewrite, so the test is
  // skipped and not failed.
  if (!written.ok()) GTEST_SKIP() << "the writer refuses metadata without versions: " << written.error().message();
  auto plain = open_segment_file(os_file_system(), dir.file(format_segment_file_name(parts.id)), parts.id);
  ASSERT_TRUE(plain.ok());
  auto source = attach_graph(dir, **plain, {{1}, {0}, {0}}, {1, 0, 0}, 4, make_segment_id(51));
  ASSERT_NE(source, nullptr);
  auto result = run_graph_refinement_pass(graph_testing::test_environment(), *source,
                                          refinement_request(dir, *source, RefinementPass::Renumber, 4, 2, 100));
  ASSERT_TRUE(result.ok()) << result.error().message();
  // The pass accepts this segment; the refusal belongs to the rewrite. From seed 0 the order comes
  // out as 0, 1, 2, so the payloads are refused even though no row would move.
  auto refused = rewrite_segment_in_renumbered_order(result->region.bytes, &*result->order, os_file_system(),
                                                     dir.path(), SyncMode::None, SyncMode::None, *source,
                                                     make_segment_id(52), nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "refinement geometry: row payloads require document identities");
}

}  // namespace
}  // namespace qe
