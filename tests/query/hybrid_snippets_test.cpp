// Finding a fused hit's row again for its snippet: by document id among the
// last round's ranked rows, the vector leg's row first when both legs
// ranked the document; a rank past the hits and a document neither leg
// ranked are refused with their materialization errors. A stopped query
// leaves the snippet step with its stop, not with snippets, and so does
// the lexical driver's snippet loop.
#include "query/hybrid_snippets.h"
#include "query/hit_snippets.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fts/tokenizer_config.h"

#include "store/store_snapshot.h"
#include "store/active_segment_append.h"
#include "store/write_document.h"

namespace qe {
namespace {

DocumentVersion version(uint64_t low) { return DocumentVersion{doc_id_from_halves(0, low), 1}; }

FusedHit hit(uint64_t low) {
  FusedHit h;
  h.doc_id = doc_id_from_halves(0, low);
  return h;
}

TEST(FusedHitRows, FoundByDocumentIdWithTheVectorLegsRowFirst) {
  SegmentId sealed{};
  sealed.bytes[15] = 9;
  const GlobalVectorCandidate vector[] = {
      {version(3), 30, sealed, -1.0f, true},
      {version(1), 10, std::nullopt, -2.0f, true},
      {std::nullopt, 99, std::nullopt, -3.0f, true},  // no identity: not in the table
  };
  LexicalIndexView view;
  view.pins = {LexicalSourcePin{LexicalSourcePin::kActive, 0}};
  const HybridTextHit text[] = {
      {version(1), 0, 11, 2.0},  // document 1 again: the vector leg's row wins
      {version(2), 0, 20, 1.0},
      {version(4), 5, 40, 0.5},  // an ordinal the view lacks: left out
  };
  StoreSnapshot snapshot;
  const std::vector<FusedCandidateRow> table = build_fused_candidate_table(vector, text, view, snapshot);
  const FusedHit hits[] = {hit(1), hit(2), hit(3), hit(4)};

  struct Case {
    uint64_t rank;
    std::optional<SegmentId> segment;
    uint32_t row;
  };
  for (const Case& c : {Case{0, std::nullopt, 10}, Case{1, std::nullopt, 20}, Case{2, sealed, 30}}) {
    auto found = find_fused_hit_row(table, hits, c.rank);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->segment, c.segment) << "rank " << c.rank;
    EXPECT_EQ(found->row, c.row) << "rank " << c.rank;
    EXPECT_EQ(found->expected, version(c.rank + 1));
  }
  auto unranked = find_fused_hit_row(table, hits, 3);
  ASSERT_FALSE(unranked.ok());
  EXPECT_EQ(unranked.error().message(), "fused document 4 has no ranked source identity");
  auto outside = find_fused_hit_row(table, hits, 4);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "result rank 4 is outside 4 returned rows");
}

TEST(HybridSnippetStep, AStoppedQueryEndsTheStepWithItsStop) {
  QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  deadline.cancel_state->cancel();
  std::atomic<bool> closing{false};
  const QueryControl control{&deadline, &closing};
  const ReadView view;
  const std::vector<std::string> terms = {"fox"};
  const FusedHit hits[] = {hit(1)};
  const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  auto cancelled = attach_hit_snippets(view, {}, hits, tokenizer, terms, 64, &control);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "hybrid query was cancelled (partial=false)");
  closing = true;  // store close ranks first
  auto closed = attach_hit_snippets(view, {}, hits, tokenizer, terms, 64, &control);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "store close cancelled hybrid query (partial=false)");
}

// The lexical snippet loop reports a stop with the query's own texts.
TEST(LexicalSnippetLoop, AStopEndsTheLoopWithTheQuerysStop) {
  const struct {
    void (CancelState::*stop)();
    bool closing;
    const char* message;
  } cases[] = {{&CancelState::cancel, false, "query was cancelled (partial=false)"},
               {&CancelState::expire, false, "query deadline expired (partial=false)"},
               {&CancelState::cancel, true, "store close cancelled query (partial=false)"}};
  for (const auto& c : cases) {
    QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
    (*deadline.cancel_state.*c.stop)();
    std::atomic<bool> closing{c.closing};
    const QueryControl control{&deadline, &closing};
    const LexicalIndexView view;
    const ReadView pinned;
    const LexicalHit hits[] = {LexicalHit{}};
    const std::vector<std::string> terms = {"fox"};
    const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
    auto stopped = collect_lexical_hit_snippets(view, pinned, hits, tokenizer, terms, 64, &control);
    ASSERT_FALSE(stopped.ok()) << c.message;
    EXPECT_EQ(stopped.error().message(), c.message);
  }
}

// An active row has no segment to name: a hit on one without text, or past
// its rows, is a geometry failure, not a sealed segment's missing text.
TEST(LexicalHitText, ActiveRowsWithoutTextFailAsGeometry) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto document = [](uint64_t key, std::optional<std::string> text) {
    WriteDocument d;
    d.record.id = doc_id_from_halves(0, key);
    d.record.revision = 1;
    d.record.vector = {1.0f, 0.5f, 0.25f};
    if (text) d.record.text = Bytes(text->begin(), text->end());
    return d;
  };
  const std::vector<WriteDocument> docs{document(1, "red fox"), document(2, std::nullopt)};
  auto active = reserve_active_working_copy(*new_empty_active_segment(), 3, docs, accountant).value();
  for (const WriteDocument& d : docs) ASSERT_TRUE(append_active_document(*active, d, accountant, nullptr).ok());
  ReadView pinned;
  pinned.active = active;
  LexicalIndexView view;
  view.pins = {LexicalSourcePin{LexicalSourcePin::kActive, 0}};

  auto text = read_hit_stored_text(view, pinned, 0, 0);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "red fox");
  for (uint32_t row : {1u, 2u}) {
    auto missing = read_hit_stored_text(view, pinned, 0, row);
    ASSERT_FALSE(missing.ok()) << "row " << row;
    EXPECT_EQ(missing.error().message(), "active segment row or byte geometry overflow") << "row " << row;
  }
}

}  // namespace
}  // namespace qe
