// qe_query_with_snippets for text queries: one snippet per hit cut from the
// hit's stored text around the query's terms, the arena layout, the request
// checks; hybrid and prefix queries with snippets; and the tokenizer
// fingerprint the result reports.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <map>
#include <optional>
#include <ostream>

#include "c_store_fixture.h"
#include "read_store_fixture.h"
#include "fts/tokenizer_config.h"

namespace qe::test {
namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class QuerySnippetsExport : public ReadStoreFixture {};

TEST_F(QuerySnippetsExport, EveryHitHasTheWindowAroundItsMatches) {
  // The sources are kept by id so that each snippet can be compared with the text it was cut from.
  // In document 4 the accented letter takes two bytes, so offsets counted in characters would miss
  // "fox" there.
  std::map<uint64_t, std::string> texts = {
      {1, "the quick brown fox jumps over the lazy dog"},
      {2, "a fox, another fox and a third fox"},
      {3, "nothing to see here"},
      {4, "caf\xC3\xA9 au lait with a fox on the side"},
  };
  write({text_doc(1, texts[1]), text_doc(2, texts[2])});
  seal();
  write({text_doc(3, texts[3]), text_doc(4, texts[4])});

  const std::string text = "fox";
  qe_query_request r = text_request(text, 10);
  alignas(8) qe_query_result result{};
  result.abi_size = sizeof result;
  alignas(8) qe_query_snippets snippets{};
  snippets.abi_size = sizeof snippets;
  // The limit of 20 is in bytes. k is 10 but document 3 has no match, so three hits come back.
  ASSERT_EQ(qe_query_with_snippets(handle_, &r, 20, &result, &snippets), QE_OK) << error();
  ASSERT_EQ(result.hit_count, 3u);
  // Snippets are matched to hits by index alone, which holds only if there is exactly one record
  // per hit, including hits without a snippet.
  ASSERT_EQ(snippets.snippet_count, result.hit_count);
  const auto* hits = static_cast<const qe_query_hit*>(result.hits);
  for (uint64_t i = 0; i < result.hit_count; ++i) {
    const std::string& source = texts[hits[i].doc_id_low];
    const qe_snippet_record& s = snippets.snippets[i];
    ASSERT_EQ(s.present, 1u);
    // Built from pointer and length, without relying on a terminating zero.
    const std::string snippet(s.text, s.text_length);
    ASSERT_GE(s.highlight_range_count, 1u);
    for (uint64_t h = 0; h < s.highlight_range_count; ++h) {
      // Ranges lie flat as start and end pairs, with range h at 2h and 2h + 1. The offsets count
      // from the start of the snippet, not of the document.
      const uint64_t start = s.highlight_ranges[2 * h], end = s.highlight_ranges[2 * h + 1];
      EXPECT_EQ(snippet.substr(start, end - start), "fox");
    }
    // A separate call gives the same ranges as positions in the stored text, which is what lets
    // the window be checked against its source.
    alignas(8) qe_snippet_source_ranges ranges{};
    ranges.abi_size = sizeof ranges;
    ASSERT_EQ(qe_query_snippet_source_ranges(&snippets, i, &ranges), QE_OK) << error();
    EXPECT_EQ(source.substr(ranges.source_start, ranges.source_end - ranges.source_start), snippet);
    // A flag must be set exactly when the window leaves out text on that side, so a window that
    // reaches the end of the document is not marked as cut there.
    EXPECT_EQ(s.truncated_at_start, ranges.source_start != 0 ? 1u : 0u);
    EXPECT_EQ(s.truncated_at_end, ranges.source_end != source.size() ? 1u : 0u);
    // These highlights are in source positions, so they index the document directly; using them on
    // the snippet would be off by source_start.
    EXPECT_EQ(source.substr(ranges.highlight_ranges[0], 3), "fox");
  }
  // Document 2's windows from its first and second fox both hold two foxes:
  // the earlier one is kept.
  for (uint64_t i = 0; i < result.hit_count; ++i) {
    if (hits[i].doc_id_low != 2) continue;
    EXPECT_EQ(snippets.snippets[i].highlight_range_count, 2u);
    // The words start at bytes 2, 15 and 31. The window from the first covers bytes 2 to 22 and
    // holds the first two; one from byte 15 would hold the last two. The count is equal, so the
    // earlier window stays.
    EXPECT_EQ(std::string(snippets.snippets[i].text, snippets.snippets[i].text_length), "fox, another fox and");
  }
  EXPECT_EQ(qe_query_snippets_free(&snippets), QE_OK);
  EXPECT_EQ(qe_query_result_free(&result), QE_OK);
}

// Each hit's snippet as text with its highlighted words; absent: nullopt.
struct SeenSnippet {
  uint64_t document = 0;
  // No value means that the hit has no snippet, while an empty list would mean a snippet without
  // highlights.
  std::optional<std::vector<std::string>> highlights;
  double lexical_score = 0.0;
};

// Pairs hit i with snippet i and copies the highlighted words out, so the outcome can still be
// used after both results are freed.
std::vector<SeenSnippet> seen_snippets(const qe_query_result& result, const qe_query_snippets& snippets) {
  std::vector<SeenSnippet> out;
  const auto* hits = static_cast<const qe_query_hit*>(result.hits);
  for (uint64_t i = 0; i < result.hit_count; ++i) {
    SeenSnippet seen{hits[i].doc_id_low, std::nullopt, hits[i].lexical_score};
    const qe_snippet_record& s = snippets.snippets[i];
    if (s.present == 1) {
      const std::string text(s.text, s.text_length);
      // Creates the empty list before the loop, so a present snippet without ranges stays distinct
      // from an absent one.
      seen.highlights.emplace();
      for (uint64_t h = 0; h < s.highlight_range_count; ++h)
        seen.highlights->push_back(
            text.substr(s.highlight_ranges[2 * h], s.highlight_ranges[2 * h + 1] - s.highlight_ranges[2 * h]));
    }
    out.push_back(std::move(seen));
  }
  return out;
}

// A hybrid query returns rows that the vector leg brought in without any matching term. Those hits
// must still have a record, marked absent, so that the indexes keep lining up.
TEST_F(QuerySnippetsExport, HybridAndPrefixHitsGetOneSnippetEach) {
  write({text_doc(1, "the quick brown fox"), text_doc(2, "a fox, another fox")});
  seal();
  // Document 4 matches "fox" as a prefix but not as a whole term. Document 5 is written without
  // setting a text here and must count as absent in the hybrid cases.
  write({text_doc(3, "nothing to see here"), text_doc(4, "foxglove in bloom"), doc(5, 5)});
  const std::string text = "fox";
  std::vector<float> vector = {3.0f, 1.0f, -2.0f, 0.25f};  // document 3's
  struct Case {
    const char* name;
    bool with_vector;
    uint32_t flags;
    std::map<uint64_t, std::vector<std::string>> want;  // documents with a snippet
    std::vector<uint64_t> absent;                        // documents without one
  };
  // With the prefix flag document 4 moves from absent to wanted, and its highlight covers the
  // whole word "foxglove", not just the three bytes typed. The text-only case has no absent
  // documents because a row without a match is not a hit there.
  const Case cases[] = {
      {"hybrid terms", true, 0, {{1, {"fox"}}, {2, {"fox", "fox"}}}, {3, 4, 5}},
      {"hybrid prefix", true, QE_QUERY_LAST_AS_PREFIX, {{1, {"fox"}}, {2, {"fox", "fox"}}, {4, {"foxglove"}}}, {3, 5}},
      {"text prefix", false, QE_QUERY_LAST_AS_PREFIX, {{1, {"fox"}}, {2, {"fox", "fox"}}, {4, {"foxglove"}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qe_query_request r = text_request(text, 10);
    r.lexical_flags = c.flags;
    if (c.with_vector) {
      r.vector = vector.data();
      r.vector_len = r.dimension = kReadDims;
    }
    alignas(8) qe_query_result result{};
    result.abi_size = sizeof result;
    alignas(8) qe_query_snippets snippets{};
    snippets.abi_size = sizeof snippets;
    ASSERT_EQ(qe_query_with_snippets(handle_, &r, 40, &result, &snippets), QE_OK) << error();
    // In the hybrid cases k = 10 exceeds the five rows, so all five are expected; the text-only
    // prefix query gives three.
    ASSERT_EQ(result.hit_count, c.want.size() + c.absent.size());
    ASSERT_EQ(snippets.snippet_count, result.hit_count);
    std::map<uint64_t, std::vector<std::string>> got;
    std::vector<uint64_t> absent;
    for (const SeenSnippet& s : seen_snippets(result, snippets)) {
      if (s.highlights) {
        got[s.document] = *s.highlights;
      } else {
        absent.push_back(s.document);
        // A missing snippet and a lexical score of zero must go together: a row that scored on its
        // text has something to highlight.
        EXPECT_EQ(s.lexical_score, 0.0) << "document " << s.document;
      }
    }
    // Absent documents were collected in rank order, and the expected list is in id order. The map
    // needs no such step because it keeps its keys sorted.
    std::sort(absent.begin(), absent.end());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(absent, c.absent);
    EXPECT_EQ(qe_query_snippets_free(&snippets), QE_OK);
    EXPECT_EQ(qe_query_result_free(&result), QE_OK);
  }

  // Without snippet bytes the prefix query keeps its hits and drops the
  // snippets it cut.
  qe_query_request r = text_request(text, 10);
  r.lexical_flags = QE_QUERY_LAST_AS_PREFIX;
  alignas(8) qe_query_result result{};
  result.abi_size = sizeof result;
  ASSERT_EQ(qe_query(handle_, &r, &result), QE_OK) << error();
  EXPECT_EQ(result.hit_count, 3u);
  EXPECT_EQ(qe_query_result_free(&result), QE_OK);
}

TEST_F(QuerySnippetsExport, RequestChecks) {
  write({text_doc(1, "fox")});
  const std::string text = "fox";
  qe_query_request r = text_request(text, 10);
  alignas(8) qe_query_result result{};
  alignas(8) qe_query_snippets snippets{};
  result.abi_size = sizeof result;
  snippets.abi_size = sizeof snippets;
  // A value the call would not produce for this request, so the check below can tell that it was
  // overwritten.
  snippets.snippet_count = 99;
  // This call insists on a byte count, unlike qe_query_filtered, where 0 means that no snippets
  // are wanted.
  EXPECT_EQ(qe_query_with_snippets(handle_, &r, 0, &result, &snippets), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "snippet_bytes must be nonzero");
  EXPECT_EQ(snippets.snippet_count, 0u);  // zeroed before the refusal
  EXPECT_EQ(qe_query_with_snippets(handle_, &r, 16, &result, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "output pointer is null");
  qe_query_request no_text = text_request("", 10);
  std::vector<float> vector(kReadDims, 1.0f);
  no_text.vector = vector.data();
  no_text.vector_len = no_text.dimension = kReadDims;
  // A request with a vector alone has no terms to cut a window around, so it is refused and does
  // not come back with absent snippets.
  EXPECT_EQ(qe_query_with_snippets(handle_, &no_text, 16, &result, &snippets), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "query snippets require a lexical leg");
}

// Result bytes 72 to 95: whether the query ran under an embedding and under
// a tokenizer fingerprint, then the two fingerprints.
struct IdentityWords {
  uint32_t has_embedding = 0, has_tokenizer = 0;
  uint64_t embedding = 0, tokenizer = 0;
  // Compares all four words, so a fingerprint left in place while its flag is 0 counts as a
  // difference too.
  bool operator==(const IdentityWords&) const = default;
};

// Lets a failed comparison print the four values; without it gtest would show the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const IdentityWords& w) {
  return os << "{" << w.has_embedding << ", " << w.has_tokenizer << ", " << w.embedding << ", " << w.tokenizer << "}";
}

// Copies the words out by byte position: two flags of 4 bytes from 72, then two fingerprints of 8
// bytes from 80, ending at 96.
IdentityWords identity_words(const qe_query_result& result) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&result);
  IdentityWords w;
  std::memcpy(&w.has_embedding, bytes + 72, 4);
  std::memcpy(&w.has_tokenizer, bytes + 76, 4);
  std::memcpy(&w.embedding, bytes + 80, 8);
  std::memcpy(&w.tokenizer, bytes + 88, 8);
  return w;
}

// Text queries (plain terms and with a trailing prefix) report the tokenizer
// profile they were analysed with and no embedding, on an unstamped store
// and on a stamped one; hybrid queries add the stamped embedding.
TEST(QueryIdentityWords, TextQueriesReportTheirTokenizerProfileAndNoEmbedding) {
  // Two kinds of store times three profiles gives six rounds, each with its own directory and
  // handle so that no identity carries over.
  for (const bool stamped : {false, true}) {
    for (const uint32_t profile : {0u, 1u, 2u}) {
      SCOPED_TRACE(std::string(stamped ? "stamped" : "unstamped") + " profile " + std::to_string(profile));
      std::string pattern = (std::filesystem::temp_directory_path() / "qe-query-profile-XXXXXX").string();
      // mkdtemp replaces the X characters in the string itself, so pattern must be writable and
      // afterwards holds the real directory name.
      ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
      const std::string path = pattern + "/store";
      qe_epoch_request epoch = epoch_record("model");
      epoch.tokenizer_profile = profile;
      alignas(8) qe_epoch_identity_result declared{};
      declared.abi_size = sizeof declared;
      // Works out the identity from the epoch record without a store, which gives the expected
      // fingerprints for the queries below.
      ASSERT_EQ(qe_epoch_identity(&epoch, &declared), QE_OK);
      alignas(8) uint64_t handle = 0;
      // The stamped store is opened through the C call with the whole epoch. The other is opened
      // through the C++ interface with a tokenizer but no embedding, then registered so that the
      // same C calls can use it by handle.
      if (stamped) {
        const qe_open_request request = c_open_request(path, 0);
        ASSERT_EQ(qe_open_with_epoch(&request, &epoch, &handle), QE_OK) << last_error(0);
      } else {
        auto opened = open_store(path, set_open_tokenizer_identity(OpenOptions{}, builtin_tokenizer_config(profile)),
                                 shared_os_file_system(), create_system_clock());
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        auto registered = register_handle(std::shared_ptr<Store>(std::move(opened).value()), std::nullopt);
        ASSERT_TRUE(registered.ok());
        handle = registered.value();
      }
      const std::string text = "the fox";
      const std::vector<float> vector = {1.0f, 0.0f, 0.0f, 0.0f};
      qe_upsert_document document{};
      document.abi_size = sizeof document;
      // The nested document record has its own abi_size, apart from that of the record around it
      // and that of the request.
      document.document.abi_size = sizeof document.document;
      document.document.doc_id_low = 1;
      document.document.revision = 1;
      document.document.vector = vector.data();
      document.document.vector_len = vector.size();
      document.document.text = text.data();
      document.document.text_len = text.size();
      qe_upsert_request write{};
      write.abi_size = sizeof write;
      write.documents = &document;
      write.document_count = 1;
      write.dimension = vector.size();
      alignas(8) qe_write_result written{};
      written.abi_size = sizeof written;
      ASSERT_EQ(qe_upsert(handle, &write, &written), QE_OK) << last_error(handle);

      const uint64_t tokenizer = compute_tokenizer_fingerprint(builtin_tokenizer_config(profile));
      // The fingerprint computed from the built-in configuration must equal the one the epoch
      // declares; otherwise the expected values below would differ by how the store was opened.
      ASSERT_EQ(declared.tokenizer, tokenizer);
      // Embedding flag and value stay 0 even on a stamped store, since a text query does not use
      // the embedding.
      const IdentityWords text_only{0, 1, 0, tokenizer};
      // The tokenizer is reported in both kinds of store, but the embedding needs a stamp: without
      // one its flag and value are 0 although a vector was used.
      const IdentityWords hybrid{stamped ? 1u : 0u, 1, stamped ? declared.embedding : 0, tokenizer};
      struct Case {
        const char* name;
        bool with_vector;
        uint32_t lexical_flags;
        IdentityWords expected;
      } cases[] = {
          {"terms", false, 0, text_only},
          {"trailing prefix", false, QE_QUERY_LAST_AS_PREFIX, text_only},
          {"hybrid terms", true, 0, hybrid},
          {"hybrid trailing prefix", true, QE_QUERY_LAST_AS_PREFIX, hybrid},
      };
      for (const Case& c : cases) {
        qe_query_request r{};
        r.abi_size = sizeof r;
        r.text = text.data();
        r.text_len = text.size();
        r.k = 1;
        r.lexical_flags = c.lexical_flags;
        if (c.with_vector) {
          r.vector = vector.data();
          r.vector_len = r.dimension = vector.size();
        }
        alignas(8) qe_query_result result{};
        result.abi_size = sizeof result;
        ASSERT_EQ(qe_query(handle, &r, &result), QE_OK) << c.name << ": " << last_error(handle);
        // The single document matches by text and has the same vector as the query, so each of the
        // four query kinds finds it.
        EXPECT_EQ(result.hit_count, 1u) << c.name;
        EXPECT_EQ(identity_words(result), c.expected) << c.name;
        EXPECT_EQ(qe_query_result_free(&result), QE_OK);
      }
      // The handle is closed before its directory is removed, so the store is not left open on
      // deleted files.
      EXPECT_EQ(qe_close(handle), QE_OK);
      std::filesystem::remove_all(pattern);
    }
  }
}

}  // namespace
}  // namespace qe::test
