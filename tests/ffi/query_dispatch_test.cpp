// qe_query and qe_query_filtered: the order of the request checks, the
// trailing-prefix rule, the driver each leg combination reaches with its hit
// layout and result words, and hybrid queries end to end (a filter narrows
// both legs; the certified stop gives the full-window answer).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "query_request.h"
#include "read_store_fixture.h"

namespace qe::test {
namespace {

// Reads a result field by its byte position. The memcpy avoids aliasing and alignment trouble, but
// nothing checks the range: offset + sizeof(T) must stay within the record. In these tests the
// uint32 at byte 32 is 0 for a vector query, 1 for a text query and 2 for a hybrid one.
template <class T>
T word_at(const qe_query_result& result, size_t offset) {
  T v{};
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&result) + offset, sizeof v);
  return v;
}

// Requests built here borrow their bytes from the fixture's own members, so one request is live at
// a time: a further call to request() replaces the buffers that an earlier one points into.
class QueryDispatch : public ReadStoreFixture {
 protected:
  // The id doubles as the timestamp, so a time range in a test can be read as a range of ids.
  static WriteDocument text_doc(uint64_t low, const std::string& text) {
    WriteDocument d = doc(low, static_cast<int64_t>(low));
    d.record.text = std::vector<uint8_t>(text.begin(), text.end());
    return d;
  }
  // A request; an empty text or vector leaves that leg out.
  qe_query_request request(const std::string& text, std::vector<float> vector, uint64_t k) {
    // The copies must be made before the pointers are taken below. Pointing at the arguments
    // instead would leave the request dangling once this function returns.
    text_ = text;
    vector_ = std::move(vector);
    qe_query_request r{};
    r.abi_size = sizeof r;
    r.text = text_.empty() ? nullptr : text_.data();
    r.text_len = text_.size();
    r.vector = vector_.empty() ? nullptr : vector_.data();
    // Length and declared dimension agree here; the mismatch case breaks them apart afterwards
    // through its edit.
    r.vector_len = r.dimension = vector_.size();
    r.k = k;
    return r;
  }
  // Stored rows differ in their first component, which is the row's id, so the squared distance
  // from near(x) to row n is (n - x)^2. For near(25), row 25 is at 0 and row 19 at 36.
  static std::vector<float> near(float x) { return {x, 1.0f, -2.0f, 0.25f}; }

  // Runs a query without snippets. The record is wiped first, which also drops any hits pointer it
  // held, so a caller that reuses a result has to free it before calling again.
  uint32_t query(const qe_query_request& r, qe_query_result& result, const qe_query_options* options = nullptr) {
    result = qe_query_result{};
    result.abi_size = sizeof result;
    return qe_query_filtered(handle_, &r, options, 0, &result, nullptr);
  }
  // Copies the records out, so the returned vector does not depend on the result's memory. With no
  // hits the pointer range is empty and so is the vector.
  std::vector<qe_query_hit> hits(const qe_query_result& result) {
    const auto* h = static_cast<const qe_query_hit*>(result.hits);
    return std::vector<qe_query_hit>(h, h + result.hit_count);
  }

  // Backing storage for the pointers in the latest request; it has to stay unchanged until the
  // query has run.
  std::string text_;
  std::vector<float> vector_;
};

TEST(TrailingPrefix, KeepsTheLastTokenEndingTheText) {
  auto token = [](std::string term, uint32_t start, uint32_t end, uint32_t position, TokenKind kind) {
    return Token{std::move(term), start, end, position, kind};
  };
  const std::vector<Token> words{token("red", 0, 3, 0, TokenKind::Word), token("appl", 4, 9, 1, TokenKind::Word)};
  // The second argument is the length of the text. The token whose end equals it, here 9, becomes
  // the prefix, and the earlier one goes to the leading terms.
  auto split = split_trailing_prefix(words, 9);
  ASSERT_TRUE(split.ok() && split->has_value());
  EXPECT_EQ((*split)->prefix, "appl");
  EXPECT_EQ((*split)->leading, std::vector<std::string>{"red"});
  // A text ending in a space: no token ends there.
  EXPECT_FALSE(split_trailing_prefix(words, 10)->has_value());
  // A trailing term of 2 bytes stays a term.
  EXPECT_FALSE(split_trailing_prefix({token("ox", 0, 2, 0, TokenKind::Word)}, 2)->has_value());
  // At an equal position a synthetic token does not replace a real one, but
  // a real one replaces a synthetic one, and a greater position always wins.
  const std::vector<Token> tie{token("abc", 0, 3, 0, TokenKind::Literal), token("abd", 0, 3, 0, TokenKind::Synthetic)};
  EXPECT_EQ((*split_trailing_prefix(tie, 3))->prefix, "abc");
  // The same tie with the list order and the kinds swapped, which shows that the kind decides and
  // not which token comes first.
  const std::vector<Token> real_last{token("abd", 0, 3, 0, TokenKind::Synthetic), token("abc", 0, 3, 0, TokenKind::Word)};
  EXPECT_EQ((*split_trailing_prefix(real_last, 3))->prefix, "abc");
  // Both tokens end at 3, so position decides before kind: synthetic "xyz" at 1 beats the word
  // "abc" at 0, which then stays as a leading term.
  const std::vector<Token> later{token("abc", 0, 3, 0, TokenKind::Word), token("xyz", 0, 3, 1, TokenKind::Synthetic)};
  EXPECT_EQ((*split_trailing_prefix(later, 3))->prefix, "xyz");
  EXPECT_EQ((*split_trailing_prefix(later, 3))->leading, std::vector<std::string>{"abc"});
}

// Several cases break two rules at once, and the message tells which check came first. Unknown
// flag bits are reported before k = 0, and k = 0 before the missing legs. Reordering the checks
// changes these messages even though the requests are still refused.
TEST_F(QueryDispatch, ChecksRunInDecodingOrder) {
  write({text_doc(1, "apple pie")});
  struct Case {
    std::string text;
    std::vector<float> vector;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(qe_query_request&);
    uint64_t snippet_bytes;
    uint32_t status;
    const char* message;
  };
  const auto none = [](qe_query_request&) {};
  const Case cases[] = {
      {"apple", {}, [](qe_query_request& r) { r.lexical_flags = 2; r.k = 0; }, 0, QE_ERR_INVALID_ARGUMENT,
       "query lexical_flags contains unknown bits"},
      {"", {}, [](qe_query_request& r) { r.lexical_flags = 1; }, 0, QE_ERR_INVALID_ARGUMENT,
       "QE_QUERY_LAST_AS_PREFIX requires a lexical leg"},
      {"", {}, [](qe_query_request& r) { r.k = 0; }, 0, QE_ERR_INVALID_ARGUMENT, "query k must be nonzero"},
      {"", {}, none, 0, QE_ERR_INVALID_ARGUMENT, "query needs a vector leg, a lexical leg, or both"},
      {"", near(1), [](qe_query_request& r) { r.dimension = 3; }, 0, QE_ERR_DIMENSION_MISMATCH,
       "query vector length does not match its declared dimension"},
      {"", near(1), none, 16, QE_ERR_INVALID_ARGUMENT, "query snippets require a lexical leg"},
      {"apple", {}, [](qe_query_request& r) { r.tier = 3; }, 0, QE_ERR_INVALID_ARGUMENT,
       "tier must be zero when has_tier expresses no preference"},
      {"apple", {}, [](qe_query_request& r) { r.has_tier = 1; r.tier = 3; }, 0, QE_ERR_INVALID_ARGUMENT,
       "a search tier requires a vector leg"},
      {"apple", {}, [](qe_query_request& r) { r.has_alpha = 1; }, 0, QE_ERR_INVALID_ARGUMENT,
       "fusion parameters require both a vector and a lexical leg"},
      {"apple", {}, [](qe_query_request& r) { r.has_alpha = 2; r.rules_enabled = 1; }, 0, QE_ERR_INVALID_ARGUMENT,
       "has_alpha must be zero or one"},
      {"apple", near(1), [](qe_query_request& r) { r.identifier_token = 3; }, 0, QE_ERR_INVALID_ARGUMENT,
       "identifier_token must be zero or one"},
      {"apple", near(1), [](qe_query_request& r) { r.has_alpha = 1; r.alpha = 1.5; }, 0, QE_ERR_INVALID_ARGUMENT,
       "fusion alpha 1.5 is outside 0..=1"},
      {"apple", {}, [](qe_query_request& r) { r.cancel_token = 1; r.deadline_ns = 1; }, 0, QE_ERR_INVALID_ARGUMENT,
       "search accepts either a cancel token or a deadline, not both"},
  };
  for (const Case& c : cases) {
    // The request starts out consistent and is edited afterwards, so a case can make one field
    // contradict another, such as dimension 3 with a vector of 4.
    qe_query_request r = request(c.text, c.vector, 5);
    c.edit(r);
    alignas(8) qe_query_result result{};
    result.abi_size = sizeof result;
    alignas(8) qe_query_snippets snippets{};
    snippets.abi_size = sizeof snippets;
    // Called directly and not through query(), because the snippet case needs a nonzero byte count
    // and a snippets record to go with it.
    EXPECT_EQ(qe_query_filtered(handle_, &r, nullptr, c.snippet_bytes, &result, &snippets), c.status) << c.message;
    EXPECT_EQ(error(), c.message);
    // A refused request leaves no hits behind, so the loop has nothing to free.
    EXPECT_EQ(result.hits, nullptr);
  }
  // A tier with graph width 0 is accepted (adaptive width).
  qe_query_request adaptive = request("", near(1), 1);
  adaptive.has_tier = 1;
  adaptive.tier = 3;
  alignas(8) qe_query_result result{};
  // This asserts just that the request is not refused as invalid; any other status passes. The
  // free below must succeed whatever the outcome.
  EXPECT_NE(query(adaptive, result), QE_ERR_INVALID_ARGUMENT) << error();
  EXPECT_EQ(qe_query_result_free(&result), QE_OK);
}

// One options record is repaired step by step, so each refusal also shows that the earlier checks
// now pass.
TEST_F(QueryDispatch, OptionsRecordChecks) {
  write({text_doc(1, "apple")});
  qe_query_request r = request("apple", {}, 5);
  alignas(8) qe_query_options options{};
  options.abi_size = sizeof options;
  // A bound set without its flag is refused, not silently ignored.
  options.timestamp_start = 5;
  alignas(8) qe_query_result result{};
  result.abi_size = sizeof result;
  result.hit_count = 77;
  EXPECT_EQ(query(r, result, &options), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "query timestamp bounds require has_timestamp_range");
  // Start 5 is still above end 0 here, yet the flag is what gets reported: its value is checked
  // before the range.
  options.has_timestamp_range = 2;
  EXPECT_EQ(query(r, result, &options), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "has_timestamp_range must be zero or one");
  options.has_timestamp_range = 1;
  options.timestamp_start = 9;
  options.timestamp_end = 3;
  EXPECT_EQ(query(r, result, &options), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "invalid document scan: timestamp range start 9 exceeds end 3");
  options.timestamp_end = 9;  // equal bounds select nothing
  ASSERT_EQ(query(r, result, &options), QE_OK) << error();
  EXPECT_EQ(result.hit_count, 0u);
  EXPECT_EQ(qe_query_result_free(&result), QE_OK);
}

TEST_F(QueryDispatch, HitLayoutsPerQueryKind) {
  write({text_doc(1, "apple pie"), text_doc(2, "apple"), text_doc(3, "pear")});
  alignas(8) qe_query_result result{};

  // Vector only: the negated squared distance ranks, the distance is kept.
  qe_query_request exact = request("", {2.5f, 1.0f, -2.0f, 0.25f}, 2);
  exact.has_tier = 1;  // exact distances; the default tier ranks by code estimates
  exact.tier = 1;
  ASSERT_EQ(query(exact, result), QE_OK) << error();
  auto got = hits(result);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].doc_id_low, 2u);  // distance 0.25
  // Exact comparison works because 0.5 squared is 0.25, which binary floating point holds without
  // rounding.
  EXPECT_EQ(got[0].rank_score, -0.25);
  EXPECT_EQ(got[0].vector_value, 0.25);
  EXPECT_EQ(got[0].has_doc_id, 1u);
  EXPECT_EQ(got[0].has_revision, 1u);
  EXPECT_EQ(got[0].revision, 1u);
  EXPECT_EQ(got[0].vector_ranked, 1u);
  EXPECT_EQ(got[0].lexical_ranked, 0u);
  EXPECT_EQ(word_at<uint32_t>(result, 32), 0u);
  // Bytes 48 to 71 carry the words about fusion, checked in the hybrid part below. A query with a
  // single leg must leave them zero.
  for (size_t at = 48; at < 72; at += 8) EXPECT_EQ(word_at<uint64_t>(result, at), 0u) << at;
  EXPECT_EQ(qe_query_result_free(&result), QE_OK);

  // Lexical only.
  ASSERT_EQ(query(request("apple", {}, 5), result), QE_OK) << error();
  got = hits(result);
  // k is 5 but two rows contain the term; a text query does not fill up with rows that do not
  // match.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(word_at<uint32_t>(result, 32), 1u);
  EXPECT_EQ(got[0].lexical_ranked, 1u);
  EXPECT_EQ(got[0].has_revision, 1u);
  EXPECT_EQ(got[0].rank_score, got[0].lexical_score);
  for (size_t at = 48; at < 72; at += 8) EXPECT_EQ(word_at<uint64_t>(result, at), 0u) << at;
  EXPECT_EQ(qe_query_result_free(&result), QE_OK);

  // Hybrid: the fused score ranks; distance and BM25 kept; no revision.
  ASSERT_EQ(query(request("apple", {2.5f, 1.0f, -2.0f, 0.25f}, 3), result), QE_OK) << error();
  got = hits(result);
  // Document 3 lacks "apple" and gets in through the vector leg.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(word_at<uint32_t>(result, 32), 2u);
  EXPECT_EQ(word_at<uint32_t>(result, 48), 1u);
  EXPECT_EQ(word_at<uint32_t>(result, 52), 0u);
  // The request sets no fusion field, so this value comes from the library. The exact comparison
  // means it must be the same double, not a widened float.
  EXPECT_EQ(word_at<double>(result, 56), 0.7);
  EXPECT_EQ(word_at<uint64_t>(result, 64), 1u);  // three rows: the first window holds them all
  for (const qe_query_hit& h : got) {
    EXPECT_EQ(h.has_doc_id, 1u);
    EXPECT_EQ(h.has_revision, 0u);
    EXPECT_EQ(h.revision, 0u);
    // Both flags are set on every hit, even on document 3, where the term is missing.
    EXPECT_EQ(h.vector_ranked, 1u);
    EXPECT_EQ(h.lexical_ranked, 1u);
    EXPECT_GE(h.rank_score, 0.0);
    EXPECT_LE(h.rank_score, 1.0);
  }
  // Document 2 leads on both legs: it ties with document 3 on distance but has the term, and it is
  // nearer than document 1 and shorter, which BM25 favours.
  EXPECT_EQ(got[0].doc_id_low, 2u);
  EXPECT_EQ(got[0].vector_value, 0.25);
  EXPECT_GT(got[0].lexical_score, 0.0);
  for (const qe_query_hit& h : got) {
    if (h.doc_id_low == 3) {
      EXPECT_EQ(h.lexical_score, 0.0);  // "pear": cross-scored 0
    }
  }
  EXPECT_EQ(qe_query_result_free(&result), QE_OK);
}

TEST_F(QueryDispatch, FilteredHybridNeverReturnsARowTheFilterRefuses) {
  // Every row says "apple"; the best text hits are the rows ts >= 20
  // ("apple apple"), the vector is nearest row 25. The range keeps ts < 20.
  std::vector<WriteDocument> docs;
  // Ids 1 to 19 fall inside the range of 0 up to but not including 20, so 19 rows pass. Both legs
  // prefer rows outside it, so a filter applied to one leg alone would let a refused row in.
  for (uint64_t i = 1; i <= 40; ++i) docs.push_back(text_doc(i, i >= 20 ? "apple apple" : "apple and more words"));
  write(std::move(docs));
  seal();
  // Row 41 arrives after the seal, so the filter has to hold for active rows as well as sealed
  // ones.
  write({text_doc(41, "apple apple apple")});
  alignas(8) qe_query_options options{};
  options.abi_size = sizeof options;
  options.has_timestamp_range = 1;
  options.timestamp_start = 0;
  options.timestamp_end = 20;
  for (uint64_t k : {1u, 5u, 30u}) {
    alignas(8) qe_query_result result{};
    ASSERT_EQ(query(request("apple", near(25), k), result, &options), QE_OK) << error();
    // Gives 1, 5 and 19 for the three values of k. The last asks for more than the filter admits,
    // and the answer must stop at 19 without being topped up from refused rows.
    EXPECT_EQ(result.hit_count, std::min<uint64_t>(k, 19));
    for (const qe_query_hit& h : hits(result)) EXPECT_LT(h.doc_id_low, 20u) << "k " << k;
    EXPECT_EQ(qe_query_result_free(&result), QE_OK);
  }
  // Without the range the text leg's best rows are found.
  alignas(8) qe_query_result result{};
  ASSERT_EQ(query(request("apple", near(25), 3), result), QE_OK) << error();
  // This is the control: with the same data and no range, a row from 20 up does lead, so the
  // filter is what kept such rows out above.
  EXPECT_GE(hits(result)[0].doc_id_low, 20u);
  EXPECT_EQ(qe_query_result_free(&result), QE_OK);
}

TEST_F(QueryDispatch, CertifiedRoundsGiveTheFullWindowAnswer) {
  // 300 rows of random text over a small vocabulary, half sealed: k = 3
  // starts with a window of 50, which the bound often certifies early.
  const char* words[] = {"red", "green", "blue", "apple", "pear", "plum", "stone", "river"};
  // The fixed seed makes the rows repeat from run to run. Adding or removing a draw shifts
  // everything generated after it.
  std::mt19937 rng(99);
  std::vector<WriteDocument> docs;
  for (uint64_t i = 1; i <= 300; ++i) {
    std::string text;
    // The bound is drawn afresh on each pass. The first pass always runs and the fifth is the last
    // possible one, so a text has one to five words.
    for (int w = 0; w < 1 + static_cast<int>(rng() % 5); ++w) text += std::string(words[rng() % 8]) + " ";
    docs.push_back(text_doc(i, text));
    if (i == 150) {
      write(std::move(docs));
      // A moved-from vector has an unspecified state; clearing it makes it surely empty before the
      // second half is collected.
      docs.clear();
      seal();
    }
  }
  write(std::move(docs));
  uint64_t early = 0;
  for (int trial = 0; trial < 12; ++trial) {
    const std::string text = std::string(words[rng() % 8]) + " " + words[rng() % 8];
    const std::vector<float> vector = near(static_cast<float>(rng() % 300));
    qe_query_request rounds = request(text, vector, 3);
    alignas(8) qe_query_result stepped{};
    ASSERT_EQ(query(rounds, stepped), QE_OK) << error();
    // The word at byte 64 is the number of rounds. A trial counts when it ran at least one round
    // and filled all three places.
    early += word_at<uint64_t>(stepped, 64) >= 1 && stepped.hit_count == 3 ? 1 : 0;
    // This refills the buffers that the first request points into, which is fine because that
    // query has already run.
    qe_query_request full = request(text, vector, 3);
    full.has_max_rounds = 1;  // max_rounds 0: one round over every row
    alignas(8) qe_query_result whole{};
    ASSERT_EQ(query(full, whole), QE_OK) << error();
    EXPECT_EQ(word_at<uint64_t>(whole, 64), 1u);
    const auto a = hits(stepped), b = hits(whole);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].doc_id_low, b[i].doc_id_low) << text << " rank " << i;
      // Scores are compared exactly, not within a tolerance: stopping early must change neither
      // the order nor the fused values.
      EXPECT_EQ(a[i].rank_score, b[i].rank_score);
    }
    EXPECT_EQ(qe_query_result_free(&stepped), QE_OK);
    EXPECT_EQ(qe_query_result_free(&whole), QE_OK);
  }
  // Keeps the test from passing on trials that found too little to compare.
  EXPECT_GT(early, 0u);
}

}  // namespace
}  // namespace qe::test
