#include "fts/lexical_append_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fts/analyzer.h"
#include "fts/lexical_map_compare.h"

namespace qe {
namespace {

const Tokenizer& tokenizer() {
  static const Tokenizer t = make_tokenizer(builtin_tokenizer_config(0));
  return t;
}

// A row of up to two fields (0 and 3); an empty text list is a row without
// text.
using Row = std::vector<std::pair<uint16_t, std::string>>;

LexicalTextFields fields_of(const Row& row) {
  LexicalTextFields out;
  for (const auto& [field, text] : row) out.emplace(field, text);
  return out;
}

// The batched map as the one-by-one map, and both keys' orders alike.
void expect_same_map(const LexicalMap& batched, const LexicalMap& plain) {
  expect_same_lexical_map(batched, plain);
  const std::vector<LexicalMapEntry>& order = *batched.sorted_keys();
  ASSERT_EQ(order.size(), plain.sorted_keys()->size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i].key, (*plain.sorted_keys())[i].key);
    EXPECT_EQ(order[i].list, (*plain.sorted_keys())[i].list);
  }
}

// Adds `rows` to a copy of `start` one by one and through a batch, flushing
// after the rows `flush_after` names; between rows the batch must report the
// row count and estimate the one-by-one map has.
void check_batch_matches_rows(const LexicalMap& start, const std::vector<Row>& rows,
                              const std::vector<size_t>& flush_after) {
  LexicalMap plain = start;
  LexicalMap batched = start;
  LexicalAppendBatch batch(batched);
  GroupedFieldTexts grouped;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(add_row_to_lexical_map(plain, tokenizer(), fields_of(rows[i])).ok());
    grouped.clear();
    std::vector<GroupedField> fields;
    for (const auto& [field, text] : fields_of(rows[i])) {
      grouped.add_text(tokenizer(), text);
      fields.push_back({field, grouped.text(grouped.size() - 1)});
    }
    auto added = batch.add_row(fields);
    ASSERT_TRUE(added.ok()) << added.error().message();
    EXPECT_EQ(added.value(), plain.row_count() - 1);
    EXPECT_EQ(batched.row_count(), plain.row_count());
    ASSERT_EQ(batch.estimated_bytes(), plain.estimated_bytes()) << "row " << i;
    if (std::find(flush_after.begin(), flush_after.end(), i) != flush_after.end()) {
      ASSERT_TRUE(batch.flush().ok());
      expect_same_map(batched, plain);
    }
  }
  ASSERT_TRUE(batch.flush().ok());
  EXPECT_TRUE(batch.empty());
  expect_same_map(batched, plain);
}

std::vector<Row> random_rows(std::mt19937& rng, size_t count) {
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
                                "iota",  "kappa", "lambda", "mu",  "a-rather-long-term-name-beyond-sso"};
  std::vector<Row> rows;
  for (size_t r = 0; r < count; ++r) {
    Row row;
    for (uint16_t field : {uint16_t{0}, uint16_t{3}}) {
      if (rng() % 4 == 0) continue;
      std::string text;
      const int n = static_cast<int>(rng() % 7);
      for (int k = 0; k < n; ++k) {
        // Some words once only, so new keys appear all along the batch.
        text += rng() % 5 == 0 ? "w" + std::to_string(rng() % 100000) : words[rng() % 13];
        text += " ";
      }
      row.emplace_back(field, text);
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(LexicalAppendBatch, LeavesTheMapRowByRowAddsLeave) {
  std::mt19937 rng(7);
  // Over an empty map, over one holding keys, and over one with freed list
  // numbers to reuse; flushed once, and several times mid-way.
  LexicalMap empty;
  LexicalMap filled;
  const std::vector<Row> earlier = random_rows(rng, 60);
  for (const Row& row : earlier) ASSERT_TRUE(add_row_to_lexical_map(filled, tokenizer(), fields_of(row)).ok());
  LexicalMap freed = filled;
  for (uint32_t r = 0; r < 20; ++r)
    ASSERT_TRUE(remove_row_from_lexical_map(freed, tokenizer(), r, fields_of(earlier[r]), {}).ok());
  ASSERT_FALSE(freed.free_lists().empty());

  const std::vector<Row> rows = random_rows(rng, 300);
  for (const LexicalMap* start : {&empty, &filled, &freed}) {
    check_batch_matches_rows(*start, rows, {});
    check_batch_matches_rows(*start, rows, {0, 1, 57, 200});
  }
}

TEST(LexicalAppendBatch, LongListsAndCopiesSharingThem) {
  // Lists spanning many leaves, appended to while an earlier copy shares
  // them: the copy keeps exactly its own postings.
  std::vector<Row> rows;
  for (int r = 0; r < 2000; ++r) rows.push_back({{0, "common word" + std::to_string(r % 37) + " common"}});
  LexicalMap start;
  for (int r = 0; r < 500; ++r) ASSERT_TRUE(add_row_to_lexical_map(start, tokenizer(), fields_of(rows[r])).ok());
  const LexicalMap before = start;
  check_batch_matches_rows(start, rows, {999});
  EXPECT_EQ(before.list_postings(*before.find_list("common", 0)).size(), 500u);
}

}  // namespace
}  // namespace qe
