// The text of documents reaches the sealed segments' Postings regions and
// stays consistent with the stored text through seals, supersessions and
// deletes (which rewrite sealed segments for their surviving rows).
#include <gtest/gtest.h>

#include <filesystem>

#include "fts/lexical_region.h"
#include "fts/lexical_region_support.h"
#include "fts/posting_stream.h"
#include "segment/query_caches.h"
#include "segment/segment_reader.h"
#include "segment/stored_text_region.h"
#include "store/deletes.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"

namespace qe {
namespace {

namespace stdfs = std::filesystem;

WriteDocument doc(uint64_t id, uint64_t revision, std::optional<std::string> text) {
  WriteDocument d;
  d.record.id = doc_id_from_halves(0, id);
  d.record.revision = revision;
  d.record.vector = {1.0f, 0.5f, -0.25f, 0.125f};
  d.record.timestamp = static_cast<int64_t>(id);
  if (text) d.record.text = Bytes(text->begin(), text->end());
  return d;
}

class LexicalPostingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qe-postings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    auto opened = open_store(root_ + "/store", OpenOptions{}, fs_, create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
  }
  void TearDown() override {
    if (store_) (void)store_->close_store();
    stdfs::remove_all(root_);
  }
  void write(std::vector<WriteDocument> docs) {
    WriteRequest request;
    request.documents = std::move(docs);
    auto written = upsert_documents(*store_, std::move(request));
    ASSERT_TRUE(written.ok()) << written.error().message();
  }
  void seal() { ASSERT_TRUE(seal_active_segment(*store_, nullptr, *fs_).ok()); }
  void remove(uint64_t id) {
    const DocId ids[] = {doc_id_from_halves(0, id)};
    ASSERT_TRUE(delete_documents(*store_, ids, {}).ok());
  }

  // Every published segment's parsed postings equal a fresh index of its
  // stored text; returns the number of segments with postings.
  int check_postings_match_text() {
    int with_postings = 0;
    const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
    StoreSnapshotRef snapshot = store_->published_snapshot().value();
    for (const std::shared_ptr<SealedSegment>& segment : snapshot->segments->segments) {
      auto cached = load_postings_query_cache(*segment);
      EXPECT_TRUE(cached.ok()) << cached.error().message();
      if (!cached.ok() || !cached->has_value()) continue;
      ++with_postings;
      const std::shared_ptr<const LexicalRegion> region = parsed_lexical_region(***cached);
      auto text = read_stored_text_region(segment->image());
      EXPECT_TRUE(text.ok() && text->has_value());
      std::vector<std::optional<std::string_view>> rows;
      for (uint32_t r = 0; r < segment->meta.row_count; ++r) {
        const StoredTextRow row = read_stored_text_row(**text, r);
        rows.push_back(row.status == StoredTextRow::Status::Text ? std::optional<std::string_view>(row.text)
                                                                 : std::nullopt);
      }
      const Bytes expected = encode_lexical_region_of_texts(tokenizer, rows).value();
      EXPECT_EQ(encode_lexical_region(*region).value(), expected) << segment->meta.id.hex();
    }
    return with_postings;
  }
  // Postings of `term` on alive rows, over every published segment.
  size_t postings_for(std::string_view term) {
    size_t n = 0;
    StoreSnapshotRef snapshot = store_->published_snapshot().value();
    for (const std::shared_ptr<SealedSegment>& segment : snapshot->segments->segments) {
      auto cached = load_postings_query_cache(*segment);
      if (!cached.ok() || !cached->has_value()) continue;
      const std::shared_ptr<const LexicalRegion> region = parsed_lexical_region(***cached);
      const DecodedAlive alive = read_alive_region(*segment).value();
      const auto [first, end] = find_term_entry_range(*region, term);
      for (size_t i = first; i < end; ++i) {
        const DecodedPostingStream stream = decode_qpst_stream(locate_posting_list(*region, i).value()).value();
        const PostingList list = decode_qpst_postings(stream).value();
        for (const LexicalPosting& p : list) n += alive.alive.contains(p.row);
      }
    }
    return n;
  }

  std::string root_;
  std::shared_ptr<StoreFileSystem> fs_ = std::shared_ptr<StoreFileSystem>(&os_file_system(), [](auto*) {});
  std::unique_ptr<Store> store_;
};

TEST_F(LexicalPostingsTest, WrittenSealedSupersededAndDeleted) {
  write({doc(1, 1, "granite quarry"), doc(2, 1, std::nullopt), doc(3, 1, "quarry road granite granite")});
  seal();
  EXPECT_EQ(check_postings_match_text(), 1);
  EXPECT_EQ(postings_for("granit"), 2u);

  // Superseding document 1 rewrites the sealed segment without its row; the
  // new version is sealed into a segment of its own.
  write({doc(1, 2, "marble")});
  seal();
  EXPECT_EQ(check_postings_match_text(), 2);
  EXPECT_EQ(postings_for("granit"), 1u);
  EXPECT_EQ(postings_for("marbl"), 1u);

  // Deleting document 3 leaves the first segment with a row without text.
  remove(3);
  EXPECT_EQ(check_postings_match_text(), 2);
  EXPECT_EQ(postings_for("granit"), 0u);
  EXPECT_EQ(postings_for("quarri"), 0u);
}

TEST_F(LexicalPostingsTest, SegmentsWithoutTextHaveNoPostings) {
  write({doc(1, 1, std::nullopt), doc(2, 1, std::nullopt)});
  seal();
  EXPECT_EQ(check_postings_match_text(), 0);
}

}  // namespace
}  // namespace qe
