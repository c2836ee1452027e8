// The hybrid driver over a small store: what its statistics record of the
// text leg, the phrase check of cross-scoring (a vector candidate that
// holds a phrase query's terms but not the phrase gets no text score), how
// both text legs report a damaged segment, and how the rounds grow the
// candidate window.
#include "query/hybrid_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "fts/analyzer.h"
#include "fts/pooled_lexical_worker.h"
#include "query/hybrid_cross_scoring.h"
#include "query/lexical_leg_job.h"
#include "query/view_vector_search.h"
#include "segment/file_system.h"
#include "segment/segment_reader.h"
#include "store/active_lexical_map.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "store/write_document.h"

namespace qe {
namespace {

class HybridQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-hybrid-query-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto opened = open_store(root_ + "/store", OpenOptions{}, shared_os_file_system(), create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
    static const char* const texts[] = {"red apple pie", "green apple", "red plum", "plum jam", "kiwi"};
    std::vector<WriteDocument> docs;
    for (uint64_t i = 0; i < 5; ++i) {
      WriteDocument d;
      d.record.id = doc_id_from_halves(0, i + 1);
      d.record.revision = 1;
      d.record.vector = {float(i), 1.0f, 0.0f, 0.5f};
      d.record.text = Bytes(texts[i], texts[i] + std::strlen(texts[i]));
      docs.push_back(std::move(d));
    }
    auto written = upsert_documents(*store_, WriteRequest{std::nullopt, std::move(docs)});
    ASSERT_TRUE(written.ok()) << written.error().message();
    ASSERT_TRUE(seal_active_segment(*store_, nullptr, *shared_os_file_system()).ok());
  }
  void TearDown() override {
    if (store_) (void)store_->close_store();
    std::filesystem::remove_all(root_);
  }
  std::vector<std::string> terms_of(const std::string& text) {
    std::vector<std::string> out;
    for (const Token& t : analyze_text(active_tokenizer(&*store_->tokenizer), text)) out.push_back(t.term);
    return out;
  }

  std::string root_;
  std::unique_ptr<Store> store_;
};

TEST_F(HybridQueryTest, StatisticsRecordTheTextLegsThreadAndDurations) {
  const LexicalTermQuery terms{terms_of("apple plum"), {{0, 1000}}};
  const std::vector<float> vector = {4.0f, 1.0f, 0.0f, 0.5f};
  HybridQueryInput input;
  input.vector = vector;
  input.terms = &terms;
  input.fusion.k = 3;
  auto ran = run_hybrid_query(*store_, input, make_undeadlined_context(create_cancel_state()));
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(ran->hits.size(), 3u);
  const HybridStatistics& stats = ran->statistics;
  EXPECT_EQ(stats.text_thread, std::optional<std::string>(kLexicalWorkerThreadName));
  EXPECT_TRUE(stats.vector_elapsed.present());
  EXPECT_TRUE(stats.text_queue_wait.present());
}

// The text leg of a phrase query prepares the state cross-scoring reads;
// the candidate is document 3 ("red plum"), which holds both terms.
TEST_F(HybridQueryTest, CrossScoringKeepsAScoreOnlyWhereThePhraseOccurs) {
  auto pinned = pin_read_view(*store_);
  ASSERT_TRUE(pinned.ok());
  ReadView view = std::move(pinned).value();
  QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  const QueryControl control{&deadline, &view.snapshot->close_cancel};
  const RoutingKey candidate{view_sealed_segments(*view.snapshot)[0]->meta.id, 2,
                             DocumentVersion{doc_id_from_halves(0, 3), 1}};
  struct Case {
    const char* phrase;
    bool scored;
  };
  for (const Case& c : {Case{"red plum", true}, Case{"plum red", false}}) {
    SCOPED_TRACE(c.phrase);
    LexicalQueryTerm phrase;
    phrase.form = LexicalQueryTerm::Form::Phrase;
    phrase.terms = terms_of(c.phrase);
    LexicalLegRequest request{store_.get(), &view, &deadline, nullptr, kStructuredLexicalKind, nullptr, &phrase};
    PreparedLexicalState state;
    state.kind = kStructuredLexicalKind;
    // A window of one row keeps the candidate out of the leg's own hits.
    LexicalWorkerReply reply = run_lexical_leg_job(request, state, 1, std::nullopt);
    ASSERT_TRUE(reply.outcome.ok()) << reply.outcome.error().message;
    ASSERT_TRUE(state.structured.has_value());
    HybridCrossScoring scoring;
    scoring.pinned = &view;
    scoring.view = state.structured->view.get();
    scoring.state = &state;
    scoring.structured = true;
    scoring.control = &control;
    scoring.query = &phrase;
    scoring.accountant = store_->accountant;
    auto scored = prepare_hybrid_cross_scoring(scoring, std::span<const RoutingKey>(&candidate, 1));
    ASSERT_TRUE(scored.ok()) << scored.error().message();
    ASSERT_EQ(scored->scores.size(), 1u);
    if (c.scored) {
      EXPECT_GT(scored->scores[0], 0.0);
    } else {
      EXPECT_EQ(scored->scores[0], 0.0);
    }
    EXPECT_EQ(scored->counters[3], 1u);  // the row was scored: its terms matched
  }
  release_read_view_pin(view);
}

// A segment whose document-version region was found damaged: the segment's
// remembered verdict of that region is the seam. Both legs report the
// failure as corruption, not as a caller or invariant fault.
TEST_F(HybridQueryTest, BothTextLegsReportADamagedSegmentAsCorrupt) {
  auto pinned = pin_read_view(*store_);
  ASSERT_TRUE(pinned.ok());
  ReadView view = std::move(pinned).value();
  SealedSegment& segment = *view_sealed_segments(*view.snapshot)[0];
  ASSERT_EQ(segment.document_versions_verdict.get(), nullptr) << "the region was read before the damage";
  (void)segment.document_versions_verdict.offer(Err(SegmentError::geometry("document versions are damaged")));
  QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  const LexicalTermQuery terms{terms_of("plum"), {{0, 1000}}};
  LexicalQueryTerm structured;
  structured.form = LexicalQueryTerm::Form::Terms;
  structured.terms = terms_of("plum");
  structured.field_weights = {{0, 1000}};
  for (const uint32_t kind : {kTermLexicalKind, kStructuredLexicalKind}) {
    SCOPED_TRACE(kind);
    LexicalLegRequest request{store_.get(), &view, &deadline, nullptr, kind, &terms, &structured};
    PreparedLexicalState state;
    state.kind = kind;
    LexicalWorkerReply reply = run_lexical_leg_job(request, state, 10, std::nullopt);
    ASSERT_FALSE(reply.outcome.ok());
    const LexicalStatus& status = reply.outcome.error();
    EXPECT_EQ(status.tag, LexicalStatus::kCategorized);
    // Opening the leg's view meets the damage first, as a store error of
    // kind Corrupt (QE_ERR_CORRUPT at the boundary).
    EXPECT_EQ(status.category, static_cast<uint8_t>(StoreErrorKind::Corrupt));
    EXPECT_NE(status.message.find("document versions are damaged"), std::string::npos) << status.message;
    const std::string message = hybrid_error_from_status(status).message();
    EXPECT_EQ(message.rfind("Lexical leg failed (Store(Corrupt)): ", 0), 0u) << message;
  }
  release_read_view_pin(view);
}

// Rounds of the driver: a thousand rows at the query's own vector, all
// holding the same text, leave every window's fusion undecided (the unseen
// bound equals the best fused score), so the window doubles from 50 until
// it covers every row, or until the round limit forces a last round over
// every row; max_rounds 0 runs one round over every row.
TEST_F(HybridQueryTest, WindowsDoubleUntilTheyCoverEveryRowOrTheLimitForcesOne) {
  const std::vector<float> vector = {9.0f, 9.0f, 9.0f, 9.0f};
  std::vector<WriteDocument> docs;
  for (uint64_t i = 0; i < 1000; ++i) {
    WriteDocument d;
    d.record.id = doc_id_from_halves(1, i);
    d.record.revision = 1;
    d.record.vector = vector;
    const std::string text = "zebra stripe";
    d.record.text = Bytes(text.begin(), text.end());
    docs.push_back(std::move(d));
  }
  ASSERT_TRUE(upsert_documents(*store_, WriteRequest{std::nullopt, std::move(docs)}).ok());
  const uint64_t rows = 1005;
  const LexicalTermQuery terms{terms_of("zebra"), {{0, 1000}}};
  struct Case {
    uint64_t max_rounds;
    uint64_t rounds;
    bool forced;
    FusionTermination termination;
  };
  const Case cases[] = {
      {8, 6, false, FusionTermination::NothingUnseen},     // 50, 100, 200, 400, 800, 1005
      {2, 3, true, FusionTermination::FullWindowForced},   // 50, 100, then every row
      {1, 2, true, FusionTermination::FullWindowForced},   // 50, then every row
      {0, 1, false, FusionTermination::NothingUnseen},     // every row at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_rounds);
    HybridQueryInput input;
    input.vector = vector;
    input.terms = &terms;
    input.fusion.k = 1;
    input.fusion.max_rounds = c.max_rounds;
    auto ran = run_hybrid_query(*store_, input, make_undeadlined_context(create_cancel_state()));
    ASSERT_TRUE(ran.ok()) << ran.error().message();
    ASSERT_EQ(ran->hits.size(), 1u);
    const QueryContext& context = ran->context;
    ASSERT_TRUE(context.fusion.has_value());
    EXPECT_EQ(context.fusion->rounds, c.rounds);
    EXPECT_EQ(context.fusion->forced_window, c.forced ? 1 : 0);
    EXPECT_EQ(context.fusion->termination, static_cast<uint8_t>(c.termination));
    ASSERT_EQ(context.hybrid_words.size(), 5u);
    EXPECT_EQ(context.hybrid_words[0], 1u);       // k
    EXPECT_EQ(context.hybrid_words[1], rows);     // the last window
    EXPECT_EQ(context.hybrid_words[2], c.rounds);
    EXPECT_EQ(context.hybrid_words[3], 1000u);    // every zebra row in the last round
    EXPECT_EQ(context.plan_flags[2], c.forced ? 1 : 0);
    EXPECT_EQ(context.plan_flags[0], 0);  // exact throughout: not approximate
  }
}

// The vector window's distances are f32 scores widened back. For a query far
// from every row, each distance lies within f32 rounding of the view's
// certified ceiling, so rounding puts some of them just above it; such a
// query is valid and must be answered, every row ranked by the vector leg.
TEST_F(HybridQueryTest, AQueryFarFromEveryRowIsAnswered) {
  const LexicalTermQuery terms{terms_of("apple"), {{0, 1000}}};
  for (const float far : {1e5f, 3e6f, 1.7e7f, 2e8f, 4.4e9f, 1e12f, 1.4e17f}) {
    SCOPED_TRACE(far);
    const std::vector<float> vector = {far, 1.0f, -far, 0.5f};
    HybridQueryInput input;
    input.vector = vector;
    input.terms = &terms;
    input.fusion.k = 5;
    auto ran = run_hybrid_query(*store_, input, make_undeadlined_context(create_cancel_state()));
    ASSERT_TRUE(ran.ok()) << ran.error().message();
    EXPECT_EQ(ran->hits.size(), 5u);
  }
}

}  // namespace
}  // namespace qe
