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
#include "store/active_lexical_map.h"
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

  // The active segment's map covers its rows, is charged at its estimate,
  // and gives the same region bytes as a fresh index of the rows' stored
  // text (deleted rows keep theirs).
  void check_active_map_matches_text() {
    const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
    const ActiveSegmentRef active = store_->active;
    const LexicalMap& map = active->lexical_map;
    std::vector<std::optional<std::string_view>> rows;
    for (uint64_t r = 0; r < active->row_count(); ++r) rows.push_back(read_active_row_text(*active, r).value());
    if (active->text_present.empty()) {
      EXPECT_EQ(map.row_count(), 0u);
      EXPECT_FALSE(active->lexical_reservation);
      return;
    }
    ASSERT_EQ(map.row_count(), active->row_count());
    EXPECT_EQ(map.estimated_bytes(), estimate_lexical_map_bytes(map));
    ASSERT_TRUE(active->lexical_reservation);
    EXPECT_EQ(active->lexical_reservation->bytes(), map.estimated_bytes());
    const Bytes expected = encode_lexical_region_of_texts(tokenizer, rows).value();
    EXPECT_EQ(encode_lexical_region(build_lexical_region(map).value()).value(), expected);
    EXPECT_EQ(encode_active_lexical_region(*active, tokenizer).value(), expected);
  }
  void reopen() {
    ASSERT_TRUE(store_->close_store().ok());
    store_.reset();
    auto opened = open_store(root_ + "/store", OpenOptions{}, fs_, create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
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

TEST_F(LexicalPostingsTest, ActiveMapFollowsWritesReplacementsDeletesAndReplay) {
  // Rows without text first: the map appears with the first text, padded.
  write({doc(1, 1, std::nullopt), doc(2, 1, std::nullopt)});
  check_active_map_matches_text();
  write({doc(3, 1, "granite quarry road"), doc(4, 1, std::nullopt), doc(5, 1, "the quarry the road")});
  check_active_map_matches_text();
  // Replacements: new text, text gone, text added, and one batch replacing
  // a row twice.
  write({doc(3, 2, "marble road")});
  write({doc(5, 2, std::nullopt), doc(1, 2, "granite granite dust")});
  write({doc(4, 2, "first"), doc(4, 3, "second quarry")});
  check_active_map_matches_text();
  // Deleted rows keep their postings; a re-written deleted row is replaced.
  remove(3);
  check_active_map_matches_text();
  remove(1);
  write({doc(1, 3, "revived dust")});
  check_active_map_matches_text();
  EXPECT_EQ(store_->active->lexical_map.row_count(), 5u);

  // Replay rebuilds the same map from the log.
  reopen();
  check_active_map_matches_text();
  EXPECT_EQ(store_->active->lexical_map.row_count(), 5u);
  // The map seals into the segment's Postings region.
  seal();
  EXPECT_EQ(check_postings_match_text(), 1);
  EXPECT_EQ(postings_for("quarri"), 1u);
  EXPECT_EQ(store_->active->lexical_map.row_count(), 0u);
}

TEST_F(LexicalPostingsTest, TheParsedRegionIsChargedWithItsSharedRecord) {
  write({doc(1, 1, "granite quarry"), doc(2, 1, "quarry road")});
  seal();
  const std::shared_ptr<SealedSegment> segment = store_->published_snapshot().value()->segments->segments.front();
  auto cached = load_postings_query_cache(*segment);
  ASSERT_TRUE(cached.ok() && cached->has_value());
  const CachedRecord<ParsedLexicalRegion>* cell = segment->postings_cache.get();
  ASSERT_TRUE(cell != nullptr && cell->reservation.has_value());
  EXPECT_EQ(cell->reservation->bytes(), (**cached)->resident_bytes + 144);
}

TEST_F(LexicalPostingsTest, SegmentsWithoutTextHaveNoPostings) {
  write({doc(1, 1, std::nullopt), doc(2, 1, std::nullopt)});
  seal();
  EXPECT_EQ(check_postings_match_text(), 0);
}

}  // namespace
}  // namespace qe
