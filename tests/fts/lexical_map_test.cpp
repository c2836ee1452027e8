/*
 * Checks a lexical map, an index from (term, field) to a posting list, through the free functions
 * that add, replace and collect its rows. Most tests feed short texts through one shared
 * tokenizer, then compare lists, field lengths and list numbers with values worked out by hand or
 * with a map built afresh. The map's running byte estimate is repeatedly held against a full walk.
 * The later tests change copies while earlier versions still share their pieces, and end with a
 * reader thread dropping versions as the writer goes on.
 */
#include "fts/lexical_map.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "fts/analyzer.h"

namespace qe {

// Sits outside the unnamed namespace so that its name is plainly qe::LexicalMapTestAccess. It sets
// the count alone: lengths, lists and the estimate do not follow, so it suits a map without field
// columns.
struct LexicalMapTestAccess {
  static void set_row_count(LexicalMap& map, uint32_t rows) { map.row_count_ = rows; }
};

namespace {

// Makes tokens by hand, past the analyzer, so a test can choose gaps and repeated positions and
// have its terms stored as spelled.
std::vector<Token> tokens(std::initializer_list<std::pair<const char*, uint32_t>> terms) {
  std::vector<Token> out;
  for (const auto& [term, position] : terms) {
    Token t;
    t.term = term;
    t.position = position;
    out.push_back(t);
  }
  return out;
}

// The same tokenizer must serve adding and replacing: a row's previous text is analyzed again to
// find its postings, and other terms would not match what was stored.
const Tokenizer& tokenizer() {
  static const Tokenizer t = make_tokenizer(builtin_tokenizer_config(0));
  return t;
}

LexicalTextFields field0(std::string_view text) { return {{0, text}}; }

// Looks up the term as stored, so "apple" has to be asked for as "appl". An absent key gives an
// empty list; tests that care whether the key itself is gone call find_list.
PostingList list_of(const LexicalMap& map, std::string_view term, uint16_t field = 0) {
  auto n = map.find_list(term, field);
  return n ? map.list_postings(*n) : PostingList{};
}

// The map adjusts its estimate with each change, while estimate_lexical_map_bytes works it out
// from the contents, so a missed adjustment shows as a difference.
void expect_estimate_consistent(const LexicalMap& map) {
  EXPECT_EQ(map.estimated_bytes(), estimate_lexical_map_bytes(map));
}

TEST(LexicalMap, LengthCountsPositionsAndRepeatsCollapse) {
  LexicalMap map;
  auto r = add_field_tokens_to_lexical_map(map, 0, 0, tokens({{"x", 0}, {"y", 1}, {"x", 5}, {"y", 1}}),
                                           LexicalInsertMode::Append);
  ASSERT_TRUE(r.ok());
  // The length is the highest position plus one, 5 + 1 = 6, and not the four tokens given or the
  // three distinct ones.
  EXPECT_EQ(map.field_column(0)->lengths, std::vector<uint32_t>{6});
  // A posting reads as positions, row, term frequency: x stands at 0 and 5 in row 0, so its
  // frequency is 2.
  EXPECT_EQ(list_of(map, "x"), (PostingList{{{0, 5}, 0, 2}}));
  EXPECT_EQ(list_of(map, "y"), (PostingList{{{1}, 0, 1}}));  // same (term, position) twice: tf 1
  expect_estimate_consistent(map);
}

TEST(LexicalMap, RowsWithoutTextAndNewFields) {
  LexicalMap map;
  ASSERT_EQ(*add_row_to_lexical_map(map, tokenizer(), field0("quick brown fox")), 0u);
  ASSERT_EQ(*add_row_to_lexical_map(map, tokenizer(), {}), 1u);
  ASSERT_EQ(*add_row_to_lexical_map(map, tokenizer(), {{3, ""}, {0, "the"}}), 2u);  // no tokens at all
  EXPECT_EQ(map.row_count(), 3u);
  ASSERT_EQ(map.field_lengths().size(), 2u);
  EXPECT_EQ(map.field_lengths()[0].field, 0);
  // Row 1 has no field 0 and row 2 only a stop word, yet both take a zero, which keeps the column
  // indexable by row.
  EXPECT_EQ(map.field_lengths()[0].lengths, (std::vector<uint32_t>{3, 0, 0}));
  EXPECT_EQ(map.field_lengths()[1].field, 3);
  // Field 3 first appears in row 2, so its new column is filled with zeros for the two rows before
  // it.
  EXPECT_EQ(map.field_lengths()[1].lengths, (std::vector<uint32_t>{0, 0, 0}));
  expect_estimate_consistent(map);
}

TEST(LexicalMap, ReplacingARow) {
  LexicalMap map;
  for (const char* text : {"red apple", "green apple pie", "red pie"}) {
    ASSERT_TRUE(add_row_to_lexical_map(map, tokenizer(), field0(text)).ok());
  }
  const LexicalMap before = map;
  // The same text again leaves lists, tfs and lengths as they were.
  ASSERT_TRUE(remove_row_from_lexical_map(map, tokenizer(), 1, field0("green apple pie"), field0("green apple pie")).ok());
  // "appl" is the stored form of "apple".
  for (const char* term : {"red", "appl", "green", "pie"}) EXPECT_EQ(list_of(map, term), list_of(before, term)) << term;
  EXPECT_EQ(map.field_lengths(), before.field_lengths());

  // New text: the row's postings move, in row order, and its length changes.
  ASSERT_TRUE(remove_row_from_lexical_map(map, tokenizer(), 1, field0("green apple pie"), field0("pie pie red")).ok());
  // Only row 1 held "green", so the key goes with its last posting; "appl" keeps its key because
  // row 0 still has it.
  EXPECT_FALSE(map.find_list("green", 0).has_value());
  // Row 1 now has "red" at position 2, and its posting must land between those of rows 0 and 2
  // rather than at the end.
  EXPECT_EQ(list_of(map, "red"), (PostingList{{{0}, 0, 1}, {{2}, 1, 1}, {{0}, 2, 1}}));
  EXPECT_EQ(list_of(map, "appl"), (PostingList{{{1}, 0, 1}}));
  EXPECT_EQ(map.field_column(0)->lengths, (std::vector<uint32_t>{2, 3, 2}));
  expect_estimate_consistent(map);

  // Three rows make 0 to 2 the valid numbers, so 3 is the first one refused.
  auto outside = remove_row_from_lexical_map(map, tokenizer(), 3, {}, {});
  EXPECT_EQ(outside.error().message(), "replaced lexical row 3 is outside the segment's 3 rows");
  auto missing = remove_row_from_lexical_map(map, tokenizer(), 0, field0("banana"), {});
  EXPECT_EQ(missing.error().message(), "replaced lexical row 0 has no posting for a term of its previous document");
}

TEST(LexicalMap, EmptiedListNumbersAreReusedLastInFirstOut) {
  LexicalMap map;
  ASSERT_TRUE(add_row_to_lexical_map(map, tokenizer(), field0("alpha beta")).ok());
  const uint64_t alpha = *map.find_list("alpha", 0);
  const uint64_t beta = *map.find_list("beta", 0);
  ASSERT_TRUE(remove_row_from_lexical_map(map, tokenizer(), 0, field0("alpha beta"), {}).ok());
  // Numbers are freed in the order the row's terms are emptied, and the next new key takes the one
  // at the back, here beta's.
  EXPECT_EQ(map.free_lists(), (std::vector<uint64_t>{alpha, beta}));
  EXPECT_EQ(map.key_count(), 0u);
  ASSERT_TRUE(add_row_to_lexical_map(map, tokenizer(), field0("gamma")).ok());
  EXPECT_EQ(*map.find_list("gamma", 0), beta);
  // The count covers free numbers too: gamma took one of the two and alpha's is still waiting.
  EXPECT_EQ(map.list_count(), 2u);
  expect_estimate_consistent(map);
}

TEST(LexicalMap, RejectedPostingsAreWrapped) {
  LexicalMap map;
  ASSERT_TRUE(add_field_tokens_to_lexical_map(map, 4, 0, tokens({{"x", 0}}), LexicalInsertMode::Append).ok());
  // Append takes only rows above the list's last one, so a second posting for row 4 is refused.
  auto r = add_field_tokens_to_lexical_map(map, 4, 0, tokens({{"x", 1}}), LexicalInsertMode::Append);
  ASSERT_FALSE(r.ok());
  // The "postings rejected" prefix comes from converting to LexicalIndexError; the raw error, as
  // read below for Insert, lacks it. Insert refuses the repeated row as well.
  EXPECT_EQ(LexicalIndexError(r.error()).message(), "postings rejected: document ids are not ascending at 4");
  auto again = add_field_tokens_to_lexical_map(map, 4, 0, tokens({{"x", 1}}), LexicalInsertMode::Insert);
  EXPECT_EQ(again.error().message(), "document ids are not ascending at 4");
}

TEST(LexicalMap, FullMapRefusesARowBeforeChanging) {
  LexicalMap map;  // no field columns, so a huge row count holds no memory
  ASSERT_TRUE(add_row_to_lexical_map(map, tokenizer(), {}).ok());
  LexicalMapTestAccess::set_row_count(map, UINT32_MAX);
  // Taken after the count is forced, so the comparison at the end covers the refused call alone.
  const uint64_t bytes = map.estimated_bytes();
  auto r = add_row_to_lexical_map(map, tokenizer(), field0("anything at all"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lexical map already holds 4294967295 rows");
  EXPECT_EQ(map.row_count(), UINT32_MAX);
  EXPECT_EQ(map.key_count(), 0u);
  EXPECT_TRUE(map.field_lengths().empty());
  EXPECT_EQ(map.estimated_bytes(), bytes);
}

TEST(LexicalMap, CollectOrdersByTermBytesThenField) {
  LexicalMap map;
  // Added out of order on purpose: "abc" before its prefix "ab", and field 3 before field 0, so
  // insertion order cannot pass for sorted order.
  for (auto [term, field] : std::vector<std::pair<const char*, uint16_t>>{{"abc", 0}, {"ab", 3}, {"ab", 0}, {"b", 1}}) {
    ASSERT_TRUE(add_field_tokens_to_lexical_map(map, 0, field, tokens({{term, 0}}), LexicalInsertMode::Append).ok());
  }
  std::vector<std::pair<std::string, uint16_t>> keys;
  for (const LexicalMapEntry& e : collect_lexical_map_postings(map)) keys.emplace_back(e.key.term, e.key.field);
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, uint16_t>>{{"ab", 0}, {"ab", 3}, {"abc", 0}, {"b", 1}}));
}

TEST(LexicalMap, CopiesShareListsAWriteDoesNotTouch) {
  LexicalMap installed;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(add_row_to_lexical_map(installed, tokenizer(), field0("common words here")).ok());
  ASSERT_TRUE(add_row_to_lexical_map(installed, tokenizer(), field0("rare")).ok());
  const PostingList common_before = list_of(installed, "common");

  LexicalMap working = installed;
  ASSERT_TRUE(add_row_to_lexical_map(working, tokenizer(), field0("common thing")).ok());
  // List numbers survive copying, so numbers found in the installed map also name the working
  // copy's lists.
  const uint64_t common = *installed.find_list("common", 0);
  const uint64_t rare = *installed.find_list("rare", 0);
  // The new row holds no "rare", so that list stays shared; "common" gained a posting and had to
  // be separated first.
  EXPECT_TRUE(working.shares_list_with(installed, rare));
  EXPECT_FALSE(working.shares_list_with(installed, common));
  EXPECT_EQ(list_of(installed, "common"), common_before);  // the installed map never changes
  EXPECT_EQ(list_of(working, "common").size(), common_before.size() + 1);
  expect_estimate_consistent(installed);
  expect_estimate_consistent(working);
}

TEST(LexicalMap, IncrementalEstimateMatchesTheWalkUnderRandomChanges) {
  std::mt19937 rng(11);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "a-rather-long-term-name"};
  LexicalMap map;
  std::vector<std::string> texts;
  for (int step = 0; step < 400; ++step) {
    std::string text;
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) text += std::string(words[rng() % 9]) + " ";
    // The original stays alive during the change, so each step writes to pieces that are still
    // shared.
    LexicalMap copy = map;  // as a writer does
    if (!texts.empty() && rng() % 3 == 0) {
      const uint32_t row = rng() % texts.size();
      ASSERT_TRUE(remove_row_from_lexical_map(copy, tokenizer(), row, field0(texts[row]), field0(text)).ok());
      // The mirror must follow every replacement, since the next one for this row has to name
      // exactly the text the map holds.
      texts[row] = text;
    } else {
      ASSERT_TRUE(add_row_to_lexical_map(copy, tokenizer(), field0(text)).ok());
      texts.push_back(text);
    }
    map = std::move(copy);
    ASSERT_EQ(map.estimated_bytes(), estimate_lexical_map_bytes(map)) << "step " << step;
  }
  // And the content equals a map built from the final texts in one pass.
  LexicalMap fresh;
  for (const std::string& t : texts) ASSERT_TRUE(add_row_to_lexical_map(fresh, tokenizer(), field0(t)).ok());
  for (const char* w : words) {
    const std::vector<Token> t = analyze_text(tokenizer(), w);
    // Compared by term and not by list number, because replacements free and reuse numbers in an
    // order the fresh map never sees.
    EXPECT_EQ(list_of(map, t[0].term), list_of(fresh, t[0].term)) << w;
  }
}

TEST(LexicalMap, ManyKeysAndLongListsThroughCopies) {
  // Enough distinct terms that the key table folds its recent changes into
  // a new shared base several times, and lists long enough to span leaves.
  std::vector<std::string> texts;
  // Starts with one empty map, so that installed[v] is the version with v rows.
  std::vector<LexicalMap> installed(1);
  for (int r = 0; r < 600; ++r) {
    std::string text = "common ";
    // Row 0 gives waaz wbbz wccz and row 1 whaz wibz wjcz. Two varying letters allow at most 26 *
    // 26 = 676 words for 1800 uses, so new keys and repeated ones mix.
    for (int k = 0; k < 3; ++k) text += "w" + std::string(1, static_cast<char>('a' + (r * 7 + k) % 26)) +
                                        std::string(1, static_cast<char>('a' + (r / 26 + k) % 26)) + "z ";
    texts.push_back(text);
    LexicalMap working = installed.back();
    ASSERT_TRUE(add_row_to_lexical_map(working, tokenizer(), field0(text)).ok());
    installed.push_back(std::move(working));
  }
  LexicalMap map = installed.back();
  // Replace rows in the middle of the long lists: take "common" out, then
  // put it back.
  for (uint32_t row : {5u, 300u, 599u}) {
    // Dropping the first word also moves the other three down one position and shortens the row
    // from 4 to 3, so their lists change too.
    std::string plain = texts[row].substr(std::string("common ").size());
    ASSERT_TRUE(remove_row_from_lexical_map(map, tokenizer(), row, field0(texts[row]), field0(plain)).ok());
    texts[row] = plain;
    ASSERT_EQ(map.estimated_bytes(), estimate_lexical_map_bytes(map));
  }
  // Only row 300 gets the word back, which forces an insert between rows 299 and 301; rows 5 and
  // 599 stay without it.
  ASSERT_TRUE(remove_row_from_lexical_map(map, tokenizer(), 300, field0(texts[300]), field0("common " + texts[300])).ok());
  texts[300] = "common " + texts[300];

  LexicalMap fresh;
  for (const std::string& t : texts) ASSERT_TRUE(add_row_to_lexical_map(fresh, tokenizer(), field0(t)).ok());
  // The loop below walks only the fresh map's keys; equal counts rule out extra keys left behind
  // in the changed map.
  ASSERT_EQ(map.key_count(), fresh.key_count());
  for (const LexicalMapEntry& e : collect_lexical_map_postings(fresh)) {
    EXPECT_EQ(list_of(map, e.key.term), fresh.list_postings(e.list)) << e.key.term;
  }
  EXPECT_EQ(map.field_lengths(), fresh.field_lengths());
  EXPECT_EQ(map.estimated_bytes(), estimate_lexical_map_bytes(map));
  // Every installed version still holds exactly its own rows.
  for (size_t v = 0; v < installed.size(); v += 97) {
    EXPECT_EQ(installed[v].row_count(), v);
    EXPECT_EQ(list_of(installed[v], "common").size(), v);
  }
}

TEST(LexicalMap, VersionsDroppedOnOtherThreadsWhileTheWriterCopiesAndChanges) {
  // As a store runs: the writer copies the installed map, changes the copy
  // and installs it; a reader reads the version it was handed and drops it
  // on its own thread, while the writer copies pieces that version shares.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::shared_ptr<const LexicalMap>> handed;
  bool done = false;
  std::thread reader([&] {
    for (;;) {
      std::shared_ptr<const LexicalMap> version;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return done || !handed.empty(); });
        // An empty queue after the wait means done is set, so the reader stops only once it has
        // drained every version handed over.
        if (handed.empty()) return;
        // Moved out under the lock but read and released after it, so dropping a version overlaps
        // with the writer's copying.
        version = std::move(handed.front());
        handed.pop_front();
      }
      EXPECT_EQ(list_of(*version, "common").size(), version->row_count());
    }
  });
  auto installed = std::make_shared<const LexicalMap>();
  for (int r = 0; r < 300; ++r) {
    auto working = std::make_shared<LexicalMap>(*installed);
    const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "theta"};
    const std::string text = std::string("common ") + words[r % 7] + " " + words[r % 5];
    ASSERT_TRUE(add_row_to_lexical_map(*working, tokenizer(), field0(text)).ok());
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The writer gives up its own reference, leaving the reader to destroy this version; the
      // working copy keeps the shared pieces it needs.
      handed.push_back(std::move(installed));
    }
    ready.notify_one();
    installed = std::move(working);
  }
  {
    // Set under the mutex so the reader cannot test the condition, miss the change and then sleep
    // through the last notify.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  ready.notify_one();
  reader.join();
  EXPECT_EQ(list_of(*installed, "common").size(), 300u);
  // The second word reaches only index 4, so "theta" comes from r % 7 alone: r = 6, 13, ... 293,
  // which is 42 rows.
  EXPECT_EQ(list_of(*installed, analyze_text(tokenizer(), "theta")[0].term).size(), 42u);  // r % 7 == 6
  expect_estimate_consistent(*installed);
}

}  // namespace
}  // namespace qe
