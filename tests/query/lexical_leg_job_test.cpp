// The text leg of hybrid queries: the term and structured legs agree with
// the lexical drivers, honour the query's filter, keep their preparation
// across attempts, run on the pooled worker, and join with the vector leg
// by the stop precedence. Exact scoring of candidate rows reproduces the
// scores the leg ranked.
#include "query/lexical_leg_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <map>

#include "fts/analyzer.h"
#include "fts/candidate_scoring.h"
#include "query/lexical_term_query.h"
#include "segment/file_system.h"
#include "segment/schema.h"
#include "store/active_lexical_map.h"
#include "store/lexical_worker_slot.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "store/write_document.h"

namespace qe {
namespace {

// The one filterable column. The schema in SetUp, the attributes on each document and the filters
// in the tests must agree on this id.
constexpr uint32_t kTag = 1;

// Gives each test a fresh store of eight small documents split between a sealed and an active
// segment, a view pinned over both, and a deadline that a test can cancel. The helpers turn text
// into queries and requests over that view, and reduce leg hits and driver results to the same
// id-to-score map so the two can be compared directly.
class LexicalLegJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-lexical-leg-XXXXXX").string();
    // mkdtemp fills in the X's inside the buffer, so root_ can take the name only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto schema = validate_column_definitions({{"tag", kTag, ColumnType::U64, true}});
    ASSERT_TRUE(schema.ok());
    auto opened = open_store(root_ + "/store", set_open_requested_schema(OpenOptions{}, schema.value()),
                             shared_os_file_system(), create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
    // Document ids are the index plus one, so "red apple pie" is document 1 and "red red red" is
    // document 8. The expected hit counts in the tests follow from these words; changing a text
    // can change them.
    static const char* const texts[] = {"red apple pie",   "green apple",    "apple apple tart", "plum jam",
                                        "red plum",        "apple and plum", "kiwi",             "red red red"};
    std::vector<WriteDocument> first, second;
    for (uint64_t i = 0; i < 8; ++i) {
      WriteDocument d;
      d.record.id = doc_id_from_halves(0, i + 1);
      d.record.revision = 1;
      d.record.timestamp = static_cast<int64_t>(i);
      d.record.vector = {float(i), 1.0f, 0.0f, 0.5f};
      d.record.text = Bytes(texts[i], texts[i] + std::strlen(texts[i]));
      // The tag is the index's parity, the opposite of the id's: document 2 has index 1 and tag 1,
      // so tag 1 selects the even ids.
      d.record.attributes = {{kTag, TypedValue(uint64_t{i % 2})}};
      d.record.attributes_given = true;
      (i < 5 ? first : second).push_back(std::move(d));
    }
    write(std::move(first));
    // Sealing between the two writes leaves documents 1 to 5 in a sealed segment and 6 to 8 in the
    // active one, so a leg has to combine both kinds of source.
    ASSERT_TRUE(seal_active_segment(*store_, nullptr, *shared_os_file_system()).ok());
    write(std::move(second));
    // Pinned after the second write, so that the view covers all eight documents.
    auto pinned = pin_read_view(*store_);
    ASSERT_TRUE(pinned.ok());
    pinned_ = std::move(pinned).value();
    deadline_ = make_undeadlined_context(create_cancel_state());
  }
  // Also runs when SetUp stopped at a failed assertion, hence the check for a store that was never
  // opened. The pin goes back while its store is still open.
  void TearDown() override {
    release_read_view_pin(pinned_);
    if (store_) (void)store_->close_store();
    std::filesystem::remove_all(root_);
  }
  void write(std::vector<WriteDocument> docs) {
    auto written = upsert_documents(*store_, WriteRequest{std::nullopt, std::move(docs)});
    ASSERT_TRUE(written.ok()) << written.error().message();
  }
  // The analysed terms of `text`, as a query carries them.
  std::vector<std::string> terms_of(const std::string& text) {
    std::vector<std::string> out;
    // Uses the store's own tokenizer, so query terms take the same form as the indexed ones.
    for (const Token& t : analyze_text(active_tokenizer(&*store_->tokenizer), text)) out.push_back(t.term);
    return out;
  }
  LexicalTermQuery query_of(const std::string& text) { return LexicalTermQuery{terms_of(text), {{0, 1000}}}; }
  // The request holds the addresses of the query, the filter, the pinned view and the deadline.
  // Pass named objects that outlive the request, not temporaries; a later change to deadline_ is
  // visible through it.
  LexicalLegRequest term_request(const LexicalTermQuery& query, const FilterExpr* filter = nullptr) {
    return LexicalLegRequest{store_.get(), &pinned_, &deadline_, filter, kTermLexicalKind, &query, nullptr};
  }
  // Document low id -> score, from the leg or the driver.
  static std::map<uint64_t, double> by_document(const std::vector<LexicalLegHit>& hits) {
    std::map<uint64_t, double> out;
    // Keys on the last id byte, which is enough for ids 1 to 8. Ids that agree in that byte would
    // overwrite each other here, so a larger set of documents needs a wider key.
    for (const LexicalLegHit& h : hits) out[h.identity.doc_id[15]] = h.score;
    return out;
  }
  std::map<uint64_t, double> driver_scores(const LexicalTermQuery& query, const FilterExpr* filter) {
    // Runs on its own uncancelled context, apart from deadline_. The limit of 100, like the 101
    // the legs are given, exceeds the eight documents, so neither side cuts its list before the
    // comparison.
    auto ran = run_lexical_term_query(*store_, query, 100, make_undeadlined_context(create_cancel_state()), filter);
    EXPECT_TRUE(ran.ok());
    std::map<uint64_t, double> out;
    for (const LexicalResultEntry& e : ran->entries) out[e.doc_id[15]] = e.score;
    return out;
  }

  std::string root_;
  std::unique_ptr<Store> store_;
  ReadView pinned_;
  QueryDeadline deadline_;
};

TEST_F(LexicalLegJobTest, TermLegRanksLikeTheDriverAndKeepsItsPreparation) {
  const LexicalTermQuery query = query_of("apple red");
  PreparedLexicalState state;
  const LexicalLegRequest request = term_request(query);
  LexicalWorkerReply reply = run_lexical_leg_job(request, state, 101, std::nullopt);
  ASSERT_TRUE(reply.outcome.ok()) << reply.outcome.error().message;
  EXPECT_FALSE(reply.outcome->hits.empty());
  // Scores are compared as exact doubles, so the leg and the driver must arrive at identical
  // values, not merely the same order.
  EXPECT_EQ(by_document(reply.outcome->hits), driver_scores(query, nullptr));
  // The job was called directly on this thread instead of being submitted to the worker, so it has
  // no queue wait to report.
  EXPECT_EQ(reply.queue_wait, (QueryDuration{0, 0}));
  ASSERT_TRUE(state.term.has_value());
  const uint64_t charged = state.term->reservation->bytes();
  // A charge above zero gives the later comparison meaning; otherwise two empty reservations would
  // also compare equal.
  EXPECT_GT(charged, 0u);

  // A second attempt reuses the preparation: nothing is charged again.
  LexicalWorkerReply again = run_lexical_leg_job(request, state, 3, std::nullopt);
  ASSERT_TRUE(again.outcome.ok());
  EXPECT_TRUE(again.outcome->view_flag);
  // Six documents contain "apple" or "red" (1, 2, 3, 5, 6 and 8), so the limit of 3 really cuts.
  // It also shows that a state prepared under a limit of 101 serves a smaller one.
  EXPECT_EQ(again.outcome->hits.size(), 3u);
  EXPECT_EQ(state.term->reservation->bytes(), charged);

  // Exact scoring of the ranked rows gives back their ranked scores.
  const CandidateScoringStatistics statistics = candidate_scoring_statistics(*state.term->statistics);
  CandidateScoringCounters counters;
  for (const LexicalLegHit& hit : reply.outcome->hits) {
    // Rows are numbered within a source, so each hit is scored alone against the source it names.
    const uint32_t rows[] = {hit.row};
    auto scored = score_candidate_rows_terms(statistics, hit.source, *state.term->view->sources[hit.source], rows,
                                             counters, nullptr);
    ASSERT_TRUE(scored.ok());
    EXPECT_EQ(scored->scores[0], (CandidateScore{1, hit.score}));
  }
}

TEST_F(LexicalLegJobTest, TermLegHonoursTheQueryFilter) {
  const LexicalTermQuery query = query_of("apple red plum");
  const FilterExpr odd = FilterExpr::eq(kTag, TypedValue(uint64_t{1}));
  PreparedLexicalState state;
  LexicalWorkerReply reply = run_lexical_leg_job(term_request(query, &odd), state, 101, std::nullopt);
  ASSERT_TRUE(reply.outcome.ok()) << reply.outcome.error().message;
  const auto got = by_document(reply.outcome->hits);
  EXPECT_EQ(got, driver_scores(query, &odd));
  // Two empty maps would pass the comparison above, and the loop below would then check nothing.
  ASSERT_FALSE(got.empty());
  // Checks the filter without relying on the driver, which would hide a filter that both sides
  // ignored. Of the documents matching the query, 2, 4, 6 and 8 have tag 1.
  for (const auto& [low, score] : got) EXPECT_EQ(low % 2, 0u) << "document " << low << " has tag 0";
}

TEST_F(LexicalLegJobTest, LegRunsOnThePooledWorkerAndStopsBeforeTouchingTheState) {
  auto worker = ensure_lexical_worker_started(*store_);
  ASSERT_TRUE(worker.ok());
  const LexicalTermQuery query = query_of("plum");
  const LexicalLegRequest request = term_request(query);
  PreparedLexicalState state;
  auto slot = submit_lexical_leg_to_worker(*worker.value(), request, state, 10);
  ASSERT_TRUE(slot.ok());
  // The vector leg failed meanwhile: the text reply is still received.
  LexicalWorkerReply reply = receive_lexical_leg_reply(slot.value());
  // The thread name in the reply is the evidence that the job ran on the pooled worker and not on
  // the caller.
  EXPECT_EQ(reply.thread_name, std::optional<std::string>("quorvane-fts"));
  ASSERT_TRUE(reply.outcome.ok());
  // "plum" is in documents 4 and 5 of the sealed segment and 6 of the active one, fewer than the
  // limit of 10.
  EXPECT_EQ(reply.outcome->hits.size(), 3u);
  // A successful text outcome does not rescue the query: the join still returns the vector leg's
  // error. The outcome is moved in, so the reply's hits are checked beforehand.
  auto joined = join_lexical_leg_outcome(Err(lexical_leg_panicked("vector hybrid leg panicked", 0)),
                                         std::move(reply.outcome));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().leg, LexicalStatus::kVectorLeg);

  // The request points at deadline_, so cancelling here stops the next run of the same request
  // without rebuilding it.
  deadline_.cancel_state->cancel();
  // A new state, so that a term preparation found in it afterwards could only come from the
  // stopped run. Its absence shows that the stop is noticed before any preparation is stored.
  PreparedLexicalState untouched;
  LexicalWorkerReply stopped = run_lexical_leg_job(request, untouched, 10, std::nullopt);
  ASSERT_FALSE(stopped.outcome.ok());
  EXPECT_EQ(stopped.outcome.error().tag, LexicalStatus::kCancelled);
  EXPECT_FALSE(untouched.term.has_value());
}

TEST_F(LexicalLegJobTest, KindMismatchesAndExpansions) {
  const LexicalTermQuery query = query_of("apple kiwi");
  LexicalLegRequest request = term_request(query);
  PreparedLexicalState structured_state;
  // The kind is set by hand so that the term preparation meets a state belonging to the other
  // kind. The same state serves the structured run further down, so the refusal must leave it
  // usable.
  structured_state.kind = kStructuredLexicalKind;
  auto wrong = prepare_term_lexical_leg(request, 10, structured_state);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), lexical_leg_failed(LexicalFailureCategory::invariant(),
                                              "term preparation used for another query kind"));
  PreparedLexicalState term_state;
  auto wrong_structured = prepare_structured_lexical_leg(request, 10, term_state);
  ASSERT_FALSE(wrong_structured.ok());
  EXPECT_EQ(wrong_structured.error().message, "structured preparation used for another query kind");
  EXPECT_EQ(wrong_structured.error().category, LexicalFailureCategory::kInvariant);

  // This state was never prepared, as the call above refused it. For a term state the expansions
  // come from the query itself, one per term in query order.
  auto term_expansions = take_structured_expansions(term_state, &query);
  ASSERT_TRUE(term_expansions.ok());
  EXPECT_EQ(term_expansions.value(),
            (std::vector<TermExpansion>{{query.terms[0], 0, 0, 1000}, {query.terms[1], 0, 0, 1000}}));

  LexicalQueryTerm structured;
  structured.form = LexicalQueryTerm::Form::Terms;
  structured.terms = terms_of("apple plum");
  structured.field_weights = {{0, 1000}};
  // The kind selects which query the leg reads; the term query's pointer stays set in the request
  // beside the structured one.
  request.kind = kStructuredLexicalKind;
  request.structured = &structured;
  LexicalWorkerReply reply = run_lexical_leg_job(request, structured_state, 11, std::nullopt);
  ASSERT_TRUE(reply.outcome.ok()) << reply.outcome.error().message;
  EXPECT_FALSE(reply.outcome->hits.empty());
  for (const LexicalLegHit& hit : reply.outcome->hits) EXPECT_TRUE(hit.has_identity);
  // No term query is passed, since a structured state supplies the expansions gathered during its
  // run: one each for "apple" and "plum".
  auto taken = take_structured_expansions(structured_state, nullptr);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->size(), 2u);
  // Taking empties the state, so a repeated take succeeds with an empty list instead of failing or
  // returning the same expansions twice.
  auto second = take_structured_expansions(structured_state, nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->empty());
}

// Both legs fail in every case, and the join must pick one error. The cases rank store close above
// deadline, deadline above cancellation, and cancellation above an ordinary failure, whichever leg
// reports it; on equal rank the vector leg's error stays.
TEST(LexicalLegJoin, StopPrecedence) {
  const LexicalStatus close = lexical_leg_stopped(InterruptReason::StoreClosing);
  const LexicalStatus deadline = lexical_leg_stopped(InterruptReason::DeadlineExpired);
  const LexicalStatus cancelled = lexical_leg_stopped(InterruptReason::Cancelled);
  const LexicalStatus failed = lexical_leg_failed(LexicalFailureCategory::lexical(), "broken");
  // The vector variants are copies that differ only in leg, which lets a case state whose error is
  // expected when both legs stopped for the same reason.
  LexicalStatus vector_deadline = deadline;
  vector_deadline.leg = LexicalStatus::kVectorLeg;
  LexicalStatus vector_cancelled = cancelled;
  vector_cancelled.leg = LexicalStatus::kVectorLeg;
  LexicalStatus vector_failed = failed;
  vector_failed.leg = LexicalStatus::kVectorLeg;
  struct Case {
    LexicalStatus vector, lexical, want;
  };
  const Case cases[] = {
      {vector_deadline, close, close},             // store close ranks first
      {vector_deadline, deadline, vector_deadline},  // equal ranks keep the vector's
      {vector_cancelled, failed, vector_cancelled},  // an ordinary lexical failure loses to a stop
      {vector_failed, cancelled, cancelled},         // a lexical stop beats an ordinary vector failure
      {vector_cancelled, deadline, deadline},
      {vector_failed, failed, vector_failed},
  };
  for (const Case& c : cases) {
    auto joined = join_lexical_leg_outcome(Err(c.vector), Err(c.lexical));
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(joined.error(), c.want) << c.vector.message << " / " << c.lexical.message;
  }
}

}  // namespace
}  // namespace qe
