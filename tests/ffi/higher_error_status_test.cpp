/*
 * Builds error values of the ingest, purge, epoch-switch, query, hybrid, result, lexical-search,
 * plan and path families, maps them to their C status, and compares text and number with literal
 * tables. Each table test collects the mapped errors in a vector and hands it, with the expected
 * rows, to one shared comparer, so an input and its row are paired only by position. The expected
 * statuses in those tables are plain numbers, which ties the tests to the values a C caller sees
 * and not to enum names. The query errors are also mapped to a second form, the lexical status,
 * from the same list of cases.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "higher_error_status.h"
#include "manifest/manifest_error.h"
#include "segment/file_frame.h"
#include "segment/segment_error.h"
#include "store/store_epoch.h"
#include "store_error_status.h"

namespace qe {
namespace {

// The expected text and status of one mapped error. Rows hold no key, so inserting an input in a
// test means inserting its row at the same index.
struct Row {
  std::string message;
  uint32_t status;
};

// The size check is fatal because the loop indexes both vectors with the same counter. A fatal
// assertion returns only from this helper, so the calling test carries on with its next statements
// after a mismatch.
void expect_rows(const std::vector<FfiError>& got, const std::vector<Row>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text(), want[i].message) << "row " << i;
    EXPECT_EQ(got[i].status(), want[i].status) << "row " << i << ": " << want[i].message;
  }
}

// Makes a shared cause out of a plain string, for the variants that hold another error. Whether
// the variant adds a prefix shows in the rows: the WAL mutation prints the cause alone, while the
// purge intent puts "purge intent: " before it.
std::shared_ptr<const Error> text(std::string t) { return make_text_error(std::move(t)); }

// The value needs more than 64 bits, so a formatter that dropped the high half would print 5 in
// the messages below instead of the full number.
const unsigned __int128 kDoc = (static_cast<unsigned __int128>(1) << 64) + 5;  // 18446744073709551621

// A wrapped store error must come through with its own message and status, 3 for closed and 15 for
// an exceeded budget. The four variants built from "bad" share status 1 and are told apart by
// their prefix alone.
TEST(HigherErrorStatus, IngestErrors) {
  const StoreError closed = StoreError::closed();
  std::vector<FfiError> got;
  for (const IngestError& e : {
           IngestError::from_store(closed),
           IngestError::from_store(StoreError::budget_exceeded("temporary", 10, 5)),
           IngestError(IngestError::EmptyBatch{}),
           IngestError::epoch_mismatch(EpochIdentityMismatch(EpochIdentity{0xaa, 1}, EpochIdentity{0xbb, 1})),
           IngestError(IngestError::EpochRequired{}),
           IngestError(IngestError::UnstampedDeclaration{}),
           IngestError::stale_revision(kDoc, 3, 7),
           IngestError::revision_condition(kDoc, 2, std::nullopt, 4),
           IngestError::revision_condition(kDoc, 0, 9, std::nullopt),
           IngestError(IngestError::Vector{"bad"}),
           IngestError(IngestError::Text{"bad"}),
           IngestError(IngestError::Tokenizer{"bad"}),
           IngestError(IngestError::Columns{"bad"}),
           IngestError(IngestError::WalMutation{{text("WAL lexical replay failed: x")}}),
       })
    got.push_back(map_ingest_error_to_status(e));
  // The two epoch identities differ in the first number only, 0xaa against 0xbb, so the text must
  // speak of the embedding epoch, printed as 16 hex digits. For the revision conditions, an empty
  // third argument reads as "expected no live document" and an empty fourth as "no live document
  // exists"; one row covers each.
  expect_rows(got, {
      {closed.message(), 3},
      {StoreError::budget_exceeded("temporary", 10, 5).message(), 15},
      {"ingest batch is empty", 16},
      {"embedding epoch differs: expected 00000000000000aa, declared 00000000000000bb", 23},
      {"ingest epoch is required by this store", 24},
      {"an unstamped store cannot accept an epoch declaration", 25},
      {"document 18446744073709551621 revision 3 is stale; current revision is 7", 17},
      {"revision condition failed for document 18446744073709551621 at batch index 2: expected no live document, current revision is 4", 55},
      {"revision condition failed for document 18446744073709551621 at batch index 0: expected revision 9, no live document exists", 55},
      {"ingest vector: bad", 1},
      {"ingest text: bad", 1},
      {"ingest tokenizer: bad", 1},
      {"ingest columns: bad", 1},
      {"WAL lexical replay failed: x", 1},
  });
}

// The wrapped causes here get different statuses by variant: a damaged intent and a rewrite that
// would drop a sequence give 10, but a damaged WAL payload gives 1.
TEST(HigherErrorStatus, PurgeErrors) {
  std::vector<FfiError> got;
  for (const PurgeError& e : {
           PurgeError::from_store(StoreError::closed()),
           PurgeError::temporary_budget(4096, 100, 50),
           PurgeError(PurgeError::AlreadyPending{}),
           PurgeError::unknown_token(77),
           PurgeError(PurgeError::Intent{{text("bad magic")}}),
           PurgeError::intent_decode("short"),
           PurgeError(PurgeError::WalPayload{{text("truncated")}}),
           PurgeError::wal_rewrite_drop(12),
       })
    got.push_back(map_purge_error_to_status(e));
  expect_rows(got, {
      {StoreError::closed().message(), 3},
      {"purge segment of 4096 bytes needs more than 100 temporary bytes, only 50 available", 15},
      {"a physical purge is already pending", 7},
      {"purge token 77 is unknown", 1},
      {"purge intent: bad magic", 10},
      {"purge intent decode failed: short", 10},
      {"purge WAL payload: truncated", 1},
      {"purge WAL rewrite would drop acknowledged WAL sequence 12", 10},
  });
  // A purge that cannot be resumed at open fails the open with status 10.
  const StoreError converted = convert_purge_error_to_store_error(PurgeError::unknown_token(77));
  // Mapped directly, the unknown token has status 1, as in the table above. After the conversion
  // the purge error survives only as text in the detail, and the PurgeRecovery variant decides the
  // status, which becomes 10.
  EXPECT_EQ(converted.variant(), StoreError::Variant::PurgeRecovery);
  EXPECT_EQ(converted.as<StoreError::PurgeRecovery>()->detail, "purge token 77 is unknown");
  EXPECT_EQ(map_store_error_to_status(converted).status(), 10u);
}

TEST(HigherErrorStatus, EpochSwitchErrors) {
  SegmentId segment{};
  // Sets the last of the 16 id bytes, so the printed id must be thirty zeros followed by ab. This
  // pins that bytes are printed from index 0 upwards.
  segment.bytes[15] = 0xab;
  std::vector<FfiError> got;
  for (const EpochSwitchError& e : {
           EpochSwitchError::from_store(StoreError::closed()),
           EpochSwitchError::no_retained_set(0x1a, 0x2b),
           EpochSwitchError::incomplete(0x1a, 0x2b, 3, 4),
           EpochSwitchError::missing_identity(0x1a, segment, 9),
           EpochSwitchError::no_retained_segments(0x1a),
           EpochSwitchError::published(0x1a),
           EpochSwitchError::unsealed_wal(5, 6, 7),
           EpochSwitchError::dropped_bytes_overflow(),
       })
    got.push_back(map_epoch_switch_error_to_status(e));
  // The arguments are distinct numbers, so swapped ones would show: incomplete(…, 3, 4) must print
  // 3 missing and 4 unexpected revisions, and unsealed_wal(5, 6, 7) must keep its three positions
  // in the sentence. Both cases without retained data share status 19.
  expect_rows(got, {
      {StoreError::closed().message(), 3},
      {"epoch alias (000000000000001a, 000000000000002b) has no retained segment set", 19},
      {"epoch alias (000000000000001a, 000000000000002b) is incomplete: 3 published revisions missing and 4 unexpected target revisions", 26},
      {"embedding epoch 000000000000001a segment 000000000000000000000000000000ab live row 9 has no document identity", 10},
      {"embedding epoch 000000000000001a has no retained segments", 19},
      {"published embedding epoch 000000000000001a cannot be dropped", 27},
      {"epoch transition requires a sealed WAL: active rows 5, manifest absorbed through 6, durable WAL end 7", 28},
      {"dropped epoch segment bytes exceed u64", 22},
  });
}

// The epoch mismatch keeps its identities as its own type down the chain,
// and a format-version failure under an epoch switch's store error still
// decides the status.
TEST(HigherErrorStatus, EpochMismatchCauseAndNestedFormatVersions) {
  // The embedding part is 1 on both sides and the tokenizer part is 2 against 3, so the text
  // expected below must name the tokenizer epoch, unlike the ingest row that differs in the
  // embedding part.
  const StoreError mismatch =
      StoreError::epoch_mismatch(EpochIdentityMismatch(EpochIdentity{1, 2}, EpochIdentity{1, 3}));
  // Looks the cause up by its type and not by its text. The null check is fatal because the next
  // line dereferences the result.
  const auto* identities = mismatch.source_as<EpochIdentityMismatch>();
  ASSERT_NE(identities, nullptr);
  EXPECT_EQ(identities->declared, (EpochIdentity{1, 3}));
  // Wrapping the store error in an epoch-switch error must change neither the status nor the
  // message.
  const FfiError switched = map_epoch_switch_error_to_status(EpochSwitchError::from_store(mismatch));
  EXPECT_EQ(switched.status(), QE_ERR_EPOCH_MISMATCH);
  EXPECT_EQ(switched.text(), "tokenizer epoch differs: expected 0000000000000002, declared 0000000000000003");

  // An ingest error gives out the identities through an accessor of its own, again as a pointer
  // that has to be checked before use.
  const IngestError ingest = IngestError::epoch_mismatch(EpochIdentityMismatch(EpochIdentity{4, 5}, EpochIdentity{6, 5}));
  ASSERT_NE(ingest.epoch_identity_mismatch(), nullptr);
  EXPECT_EQ(ingest.epoch_identity_mismatch()->expected, (EpochIdentity{4, 5}));

  // The supported window is 1 to 2, so 0 lies below it and 9 above it. The mapping must tell the
  // two sides apart: a version above the window means the data is too new, one below is a plain
  // version error.
  for (uint16_t found : {uint16_t{0}, uint16_t{9}}) {
    const FormatError version("manifest", FormatCheck::Version, "version outside the window", {},
                              VersionRange{found, 1, 2});
    // The format error sits inside a segment error, inside a manifest error, inside a store error,
    // and the epoch switch adds a fourth layer. The mapping has to look through all of them to
    // reach the version numbers.
    const auto nested = StoreError::manifest(ManifestError::segment(SegmentError::format(version)));
    EXPECT_EQ(map_epoch_switch_error_to_status(EpochSwitchError::from_store(nested)).status(),
              found == 0 ? QE_ERR_FORMAT_VERSION : QE_ERR_FORMAT_TOO_NEW);
  }
}

// Two tests match this list by index, each with a table of its own, so a case added or moved here
// needs a row in both. The partial flag is true in some cases and false in others, which lets the
// texts show that it is passed on.
std::vector<QueryError> query_cases() {
  return {
      QueryError::deadline_expired(true),
      QueryError::cancelled(false),
      QueryError::store_close(true),
      QueryError::from_store(StoreError::io("/x", make_os_error(EIO))),
      QueryError::from_scan(ScanError::deadline_expired(false)),
      QueryError::from_scan(ScanError::cancelled(false)),
      QueryError::from_scan(ScanError::store_closing(false)),
      QueryError::from_scan(ScanError::window_overflow()),
      QueryError::from_graph(GraphSearchError::from_rescore(RescoreError::exact_non_finite(4))),
  };
}

TEST(HigherErrorStatus, QueryErrors) {
  std::vector<FfiError> got;
  for (const QueryError& e : query_cases()) got.push_back(map_query_error_to_status(e));
  // Cancellation and store close both map to 12 and differ only in their text, while an expired
  // deadline maps to 13. The last row has passed through rescore, graph and query errors and still
  // prints the rescore text without a prefix.
  expect_rows(got, {
      {"query deadline expired (partial=true)", 13},
      {"query was cancelled (partial=false)", 12},
      {"store close cancelled query (partial=true)", 12},
      {StoreError::io("/x", make_os_error(EIO)).message(), 9},
      {"scan deadline expired (partial=false)", 13},
      {"scan was cancelled (partial=false)", 12},
      {"store close cancelled scan (partial=false)", 12},
      {"scan candidate-window arithmetic overflowed", 1},
      {"rescore exact score is non-finite at row 4", 10},
  });
}

// The lexical form keeps apart what the plain status joins: deadline, cancellation and store close
// become 8, 9 and 10. These three carry no message and lose the partial flag, so the query and
// scan versions of each give equal values.
TEST(HigherErrorStatus, QueryErrorsAsLexicalStatus) {
  std::vector<LexicalStatus> got;
  for (const QueryError& e : query_cases()) got.push_back(map_query_error_to_lexical_status(e));
  const std::string io = StoreError::io("/x", make_os_error(EIO)).message();
  // Other failures get 13 in the first place and name their source in the second: the store
  // error's own kind for the I/O case, 19 for the scan overflow and 20 for the graph failure. They
  // also carry the message.
  const std::vector<LexicalStatus> want = {
      {8, 0, 0, ""},
      {9, 0, 0, ""},
      {10, 0, 0, ""},
      {13, static_cast<uint8_t>(StoreErrorKind::Io), 0, io},
      {8, 0, 0, ""},
      {9, 0, 0, ""},
      {10, 0, 0, ""},
      {13, 19, 0, "scan candidate-window arithmetic overflowed"},
      {13, 20, 0, "rescore exact score is non-finite at row 4"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "row " << i;
  // A store error of another kind keeps that kind.
  const LexicalStatus closed = map_query_error_to_lexical_status(QueryError::from_store(StoreError::closed()));
  EXPECT_EQ(closed.category, static_cast<uint8_t>(StoreErrorKind::Closed));
}

// The mapped status depends on the kind of failure and, for a failed leg, on the category of the
// failure inside it. Both legs appear among the inputs, so the leg's name in the text is tested
// too.
TEST(HigherErrorStatus, HybridQueryErrors) {
  using K = HybridQueryError::Kind;
  const HybridLeg V = HybridLeg::Vector, L = HybridLeg::Lexical;
  std::vector<FfiError> got;
  for (const HybridQueryError& e : {
           HybridQueryError::fusion_alpha(1.5),
           HybridQueryError::at_rank(K::NonFiniteScore, V, 2),
           HybridQueryError::at_rank(K::NegativeScore, L, 3),
           HybridQueryError::not_rescored(4),
           HybridQueryError::with_detail(K::LegBounds, V, "min above max"),
           HybridQueryError::at_rank(K::DirectionChange, L, 5),
           HybridQueryError::at_rank(K::MissingIdentity, V, 6),
           HybridQueryError::at_rank(K::RepeatedIdentity, L, 7),
           HybridQueryError::interrupted(K::DeadlineExpired, true),
           HybridQueryError::interrupted(K::Cancelled, false),
           HybridQueryError::interrupted(K::StoreClose, false),
           HybridQueryError::with_detail(K::ThreadStart, L, "no threads"),
           HybridQueryError::with_detail(K::PanicContained, V, "boom"),
           HybridQueryError::leg_failed(L, LexicalFailureCategory::store(StoreErrorKind::Closed), "closed"),
           HybridQueryError::leg_failed(L, LexicalFailureCategory::store(StoreErrorKind::Io), "io"),
           HybridQueryError::leg_failed(L, LexicalFailureCategory::scan(), "s"),
           HybridQueryError::leg_failed(L, LexicalFailureCategory::graph(), "g"),
           HybridQueryError::leg_failed(L, LexicalFailureCategory::segment(), "g"),
           HybridQueryError::leg_failed(L, LexicalFailureCategory::lexical(), "l"),
           HybridQueryError::leg_failed(L, LexicalFailureCategory::invariant(), "i"),
           HybridQueryError::leg_failed(L, LexicalFailureCategory::caller(), "c"),
       })
    got.push_back(map_hybrid_query_error_to_status(e));
  // A failed leg takes its status from its category: closed gives 3, I/O 9, scan 1, graph and
  // segment 10, invariant and caller 22. Graph and segment are given the same detail "g", so only
  // the category name separates their rows.
  expect_rows(got, {
      {"fusion alpha 1.5 is outside 0..=1", 1},
      {"Vector score at rank 2 is non-finite", 22},
      {"Lexical score at rank 3 is negative", 22},
      {"vector score at rank 4 was not exactly rescored", 11},
      {"Vector leg bounds are invalid: min above max", 22},
      {"Lexical input changes score direction at rank 5", 22},
      {"Vector candidate at rank 6 lacks a common document identity", 22},
      {"Lexical candidate at rank 7 repeats a common document identity", 22},
      {"hybrid query deadline expired (partial=true)", 13},
      {"hybrid query was cancelled (partial=false)", 12},
      {"store close cancelled hybrid query (partial=false)", 12},
      {"Lexical leg thread did not start: no threads", 22},
      {"Vector leg panic was contained: boom", 6},
      {"Lexical leg failed (Store(Closed)): closed", 3},
      {"Lexical leg failed (Store(Io)): io", 9},
      {"Lexical leg failed (Scan): s", 1},
      {"Lexical leg failed (Graph): g", 10},
      {"Lexical leg failed (Segment): g", 10},
      {"Lexical leg failed (Lexical): l", 1},
      {"Lexical leg failed (Invariant): i", 22},
      {"Lexical leg failed (Caller): c", 22},
  });
  // Every category byte has a name and a status; bytes above 24 are none.
  for (int b = 0; b <= 24; ++b) {
    // The starting value is just a placeholder for the out parameter. The fatal check on the next
    // line makes sure that the value examined afterwards came from byte b.
    LexicalFailureCategory c = LexicalFailureCategory::caller();
    ASSERT_TRUE(LexicalFailureCategory::from_byte(uint8_t(b), &c));
    EXPECT_EQ(c.byte(), b);
    EXPECT_FALSE(c.name().empty());
    // Bytes below the count of store kinds stand for those kinds and must have the status the kind
    // has on its own. For the remaining bytes the loop checks the round trip and the name; their
    // statuses are in the table above.
    if (b < kStoreErrorKindCount) {
      EXPECT_EQ(lexical_failure_category_status(c), store_error_kind_status(StoreErrorKind(b)));
    }
  }
  // 25 is the first value past the valid bytes 0 to 24, so it tests the exact upper edge.
  LexicalFailureCategory c = LexicalFailureCategory::caller();
  EXPECT_FALSE(LexicalFailureCategory::from_byte(25, &c));
}

// Missing stored text is reported as 19, a missing identity as 10, so a caller can tell absent
// data from damaged data by the status alone.
TEST(HigherErrorStatus, ResultMaterializationErrors) {
  using E = ResultMaterializationError;
  std::vector<FfiError> got;
  for (const ResultMaterializationError& e : {
           ResultMaterializationError::rank_outside(5, 3),
           E(E::RowNoIdentity{2}),
           ResultMaterializationError::row_no_text(2, "doc-7"),
           E(E::RowOutsideSnapshot{2}),
           E(E::LexicalSourceOutside{1}),
           ResultMaterializationError::fused_no_source("doc-7"),
           ResultMaterializationError::row_mismatch(2, "a", "b"),
           ResultMaterializationError::text_allocation(4096),
           E(E::CounterOverflow{}),
           ResultMaterializationError::from_query(QueryError::deadline_expired(false)),
           ResultMaterializationError::from_query(QueryError::from_scan(ScanError::cancelled(false))),
           ResultMaterializationError::from_store(StoreError::closed()),
       })
    got.push_back(map_result_materialization_error_to_status(e));
  // The cancelled scan is wrapped in a query error and then in a result error, yet keeps the
  // scan's text and status 12. The store error keeps its own as well.
  expect_rows(got, {
      {"result rank 5 is outside 3 returned rows", 22},
      {"result row 2 has no document identity", 10},
      {"result row 2 for doc-7 has no stored text", 19},
      {"result row 2 is outside the admitted snapshot", 10},
      {"lexical result source 1 is outside the admitted assembly", 10},
      {"fused document doc-7 has no ranked source identity", 10},
      {"result row 2 expected a, found b", 10},
      {"result text allocation of 4096 bytes failed", 14},
      {"result materialization counter overflow", 22},
      {"query deadline expired (partial=false)", 13},
      {"scan was cancelled (partial=false)", 12},
      {StoreError::closed().message(), 3},
  });
}

TEST(HigherErrorStatus, LexicalSearchVectorPlanAndSimpleErrors) {
  // The counterpart of the epoch test's id: only the first byte is set, so the id must print as 10
  // followed by thirty zeros.
  SegmentId segment{};
  segment.bytes[0] = 0x10;
  std::vector<FfiError> got;
  for (const LexicalSearchError& e : {
           LexicalSearchError::from_query(QueryError::cancelled(true)),
           LexicalSearchError::from_query(QueryError::from_store(StoreError::closed())),
           LexicalSearchError::filter(text("lexical filter supplied 2 segment bitmaps, expected 3")),
           LexicalSearchError::segment_no_identity(segment),
           LexicalSearchError::row_no_source_text(segment, 8),
           LexicalSearchError::no_snippet_span(3, 8),
           LexicalSearchError::structured_query(text("phrase is empty")),
           LexicalSearchError::snippet_request(LexicalSearchError::SnippetProblem::WindowLength),
           LexicalSearchError::snippet_request(LexicalSearchError::SnippetProblem::FieldNotStored),
           LexicalSearchError::text_analysis(std::make_shared<TextAnalysisError>(TextAnalysisError::invalid_utf8(4))),
       })
    got.push_back(map_lexical_search_error_to_status(e));
  // The filter and structured-query errors print the cause they were given and nothing else. The
  // two snippet problems are passed as enumerators, so their sentences come from the error type
  // itself.
  expect_rows(got, {
      {"query was cancelled (partial=true)", 12},
      {StoreError::closed().message(), 3},
      {"lexical filter supplied 2 segment bitmaps, expected 3", 1},
      {"sealed lexical segment 10000000000000000000000000000000 has no document identity", 10},
      {"sealed lexical segment 10000000000000000000000000000000 row 8 has no stored source text", 19},
      {"lexical source 3 row 8 has no snippet match span", 22},
      {"phrase is empty", 1},
      {"snippet window length must be positive", 1},
      {"field is not stored, so it has no match offsets", 1},
      {TextAnalysisError::invalid_utf8(4).message(), 1},
  });

  // The vector is used for three tables in turn. Without the clear, the earlier results would stay
  // in front and the size check would fail.
  got.clear();
  for (const VectorPlanError& e : {
           VectorPlanError::column_access(text("unknown column 9")),
           VectorPlanError::from_query(QueryError::from_scan(ScanError::deadline_expired(false))),
           VectorPlanError::from_query(QueryError::from_graph(GraphSearchError::geometry("bad"))),
           VectorPlanError::active_metadata("x"),
           VectorPlanError::branch_mismatch("graph", "exact"),
           VectorPlanError::invalid_node("y"),
       })
    got.push_back(map_vector_plan_error_to_status(e));
  // Errors that came from a query keep the status of their cause, 13 for the scan deadline and 10
  // for the graph geometry, while the last three, which the plan raises itself, map to 22.
  expect_rows(got, {
      {"unknown column 9", 1},
      {"scan deadline expired (partial=false)", 13},
      {"graph search geometry is invalid: bad", 10},
      {"active metadata construction failed: x", 22},
      {"reported branch graph differs from executed branch exact", 22},
      {"invalid vector plan node: y", 22},
  });

  got.clear();
  // These two errors have mapping functions of their own, so they are pushed singly in front of
  // the path errors. Their rows take the text from message(), which leaves the status as the
  // literal part of the check.
  got.push_back(map_text_analysis_error_to_status(TextAnalysisError::text_too_long(10, 5)));
  got.push_back(map_column_declaration_error_to_status(ColumnDeclarationError::duplicate_id(4)));
  for (const StorePathError& e : {
           StorePathError::missing("/s"),
           StorePathError::not_directory("/s"),
           StorePathError::io("/s", make_os_error(EACCES)),
           StorePathError::verify_tokenizer("bad profile"),
       })
    got.push_back(map_store_path_error_to_status(e));
  // A missing path is 19, but a path that is not a directory is 9, like an I/O failure. The
  // operating system's wording is taken from the same helper as the input, so the row holds
  // whatever the platform calls EACCES.
  expect_rows(got, {
      {TextAnalysisError::text_too_long(10, 5).message(), 1},
      {ColumnDeclarationError::duplicate_id(4).message(), 1},
      {"store path /s does not exist", 19},
      {"store path /s is not a directory", 9},
      {"store I/O /s: " + make_os_error(EACCES)->message(), 9},
      {"verify tokenizer: bad profile", 22},
  });
}

}  // namespace
}  // namespace qe
