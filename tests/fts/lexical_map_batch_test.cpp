#include "fts/lexical_map_batch.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fts/lexical_region.h"

namespace qe {
namespace {

const Tokenizer& tokenizer() {
  static const Tokenizer t = make_tokenizer(builtin_tokenizer_config(0));
  return t;
}

Bytes region_bytes(const LexicalMap& map) {
  auto region = build_lexical_region(map);
  EXPECT_TRUE(region.ok());
  auto bytes = encode_lexical_region(*region);
  EXPECT_TRUE(bytes.ok());
  return std::move(bytes).value();
}

// Everything the map shows: rows, keys with their list numbers, every list
// (emptied ones too), free numbers, lengths and the estimate.
void expect_same_map(const LexicalMap& batched, const LexicalMap& one_by_one, const std::string& what) {
  ASSERT_EQ(batched.row_count(), one_by_one.row_count()) << what;
  ASSERT_EQ(batched.key_count(), one_by_one.key_count()) << what;
  ASSERT_EQ(batched.list_count(), one_by_one.list_count()) << what;
  EXPECT_EQ(batched.free_lists(), one_by_one.free_lists()) << what;
  EXPECT_EQ(batched.field_lengths(), one_by_one.field_lengths()) << what;
  EXPECT_EQ(batched.estimated_bytes(), one_by_one.estimated_bytes()) << what;
  EXPECT_EQ(batched.estimated_bytes(), estimate_lexical_map_bytes(batched)) << what;
  const std::vector<LexicalMapEntry> a = collect_lexical_map_postings(batched);
  const std::vector<LexicalMapEntry> b = collect_lexical_map_postings(one_by_one);
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].key, b[i].key) << what;
    EXPECT_EQ(a[i].list, b[i].list) << what << " " << a[i].key.term;
  }
  for (uint64_t n = 0; n < batched.list_count(); ++n)
    EXPECT_EQ(batched.list_postings(n), one_by_one.list_postings(n)) << what << " list " << n;
}

struct Row {
  std::optional<std::string> body;  // none: no field at all
  std::string title;                // field 3 when set
};

LexicalTextFields fields_of(const Row& r) {
  LexicalTextFields out;
  if (r.body) out.emplace(uint16_t{0}, *r.body);
  if (!r.title.empty()) out.emplace(uint16_t{3}, r.title);
  return out;
}

TEST(LexicalMapBatch, AppliesLikeTheRowAtATimeCalls) {
  // A batch on a copy of an installed map, against the same steps made one
  // at a time on another copy: rows added (empty text, no field, a second
  // field, repeated terms), rows of the map replaced (their keys emptied and
  // given up, list numbers reused), rows of the same batch replaced once or
  // twice, and a row's text taken out. Common words make long lists (the
  // merge takes its pass over every leaf, and plain appends); words of one
  // or two rows make keys come and go and list numbers freed and reused. After every staged row the
  // batch's estimate is the other map's; after finishing, the maps are equal,
  // their regions are the same bytes, and a region built from a kept region
  // of the installed map equals a fresh build. The installed map never
  // changes.
  std::mt19937 rng(31);
  auto text_for = [&]() -> Row {
    Row r;
    const int kind = static_cast<int>(rng() % 10);
    if (kind == 0) return r;  // no field
    std::string body;
    const int words = kind == 1 ? 0 : static_cast<int>(rng() % 9);
    for (int w = 0; w < words; ++w) {
      const uint32_t pick = rng() % 10;
      body += pick < 3   ? "common" + std::to_string(rng() % 4)
              : pick < 6 ? "rare" + std::to_string(rng() % 60)
              : pick < 9 ? "solo" + std::to_string(rng() % 3000)  // keys that come and go
                         : "again again";                          // a repeated term
      body += ' ';
    }
    r.body = body;
    if (rng() % 4 == 0) r.title = "title" + std::to_string(rng() % 5) + " common0";
    return r;
  };

  LexicalMap installed;
  std::vector<Row> rows;
  for (int i = 0; i < 1200; ++i) {
    rows.push_back(text_for());
    ASSERT_TRUE(add_row_to_lexical_map(installed, tokenizer(), fields_of(rows.back())).ok());
  }
  int rounds_with_free_numbers = 0;
  for (int round = 0; round < 24; ++round) {
    const std::string what = "round " + std::to_string(round);
    const Bytes installed_bytes = region_bytes(installed);
    StopCountdown countdown{nullptr};
    auto kept = build_kept_lexical_region(installed, countdown);
    ASSERT_TRUE(kept.ok());

    LexicalMap batched = installed;
    LexicalMap one_by_one = installed;
    LexicalMapBatch batch(batched);
    // Small batches and large ones (the large ones touch most lists).
    const int steps = round % 3 == 0 ? 1 + static_cast<int>(rng() % 3) : static_cast<int>(rng() % 700);
    const size_t first_new = rows.size();
    for (int s = 0; s < steps; ++s) {
      const Row next = text_for();
      const uint32_t pick = rng() % 10;
      if (pick < 4) {
        rows.push_back(next);
        auto a = batch.add_row(tokenizer(), fields_of(next));
        auto b = add_row_to_lexical_map(one_by_one, tokenizer(), fields_of(next));
        ASSERT_TRUE(a.ok() && b.ok()) << what;
        ASSERT_EQ(*a, *b);
      } else {
        // Rows of the map, or rows this batch added.
        const uint32_t row = pick < 8 || rows.size() == first_new
                                 ? static_cast<uint32_t>(rng() % first_new)
                                 : static_cast<uint32_t>(first_new + rng() % (rows.size() - first_new));
        ASSERT_TRUE(batch.replace_row(tokenizer(), row, fields_of(rows[row]), fields_of(next)).ok()) << what;
        ASSERT_TRUE(remove_row_from_lexical_map(one_by_one, tokenizer(), row, fields_of(rows[row]), fields_of(next)).ok());
        rows[row] = next;
      }
      ASSERT_EQ(batch.estimated_bytes(), one_by_one.estimated_bytes()) << what << " step " << s;
    }
    batch.finish();
    expect_same_map(batched, one_by_one, what);
    EXPECT_EQ(region_bytes(batched), region_bytes(one_by_one)) << what;
    auto patched = build_kept_lexical_region(batched, countdown);
    ASSERT_TRUE(patched.ok());
    auto patched_bytes = encode_lexical_region(**patched);
    ASSERT_TRUE(patched_bytes.ok());
    EXPECT_EQ(*patched_bytes, region_bytes(one_by_one)) << what;
    EXPECT_EQ(region_bytes(installed), installed_bytes) << what;
    if (!batched.free_lists().empty()) ++rounds_with_free_numbers;
    installed = rng() % 2 ? batched : one_by_one;
  }
  EXPECT_GT(rounds_with_free_numbers, 0);  // emptied lists' numbers were given up and taken again
}

TEST(LexicalMapBatch, RefusesAsTheRowAtATimeCallsDo) {
  LexicalMap map;
  LexicalMapBatch batch(map);
  ASSERT_TRUE(batch.add_row(tokenizer(), {{0, "red apple"}}).ok());
  auto outside = batch.replace_row(tokenizer(), 1, {}, {});
  EXPECT_EQ(outside.error().message(), "replaced lexical row 1 is outside the segment's 1 rows");
  // A term the row was not staged with, one the map never held, and one
  // whose only posting the batch already took out.
  for (const char* previous : {"red pear", "banana"}) {
    auto missing = batch.replace_row(tokenizer(), 0, {{0, previous}}, {});
    EXPECT_EQ(missing.error().message(), "replaced lexical row 0 has no posting for a term of its previous document");
  }
  LexicalMap other;
  ASSERT_TRUE(add_row_to_lexical_map(other, tokenizer(), {{0, "red apple"}}).ok());
  LexicalMapBatch second(other);
  ASSERT_TRUE(second.replace_row(tokenizer(), 0, {{0, "red apple"}}, {{0, "green"}}).ok());
  auto gone = second.replace_row(tokenizer(), 0, {{0, "red"}}, {});
  EXPECT_EQ(gone.error().message(), "replaced lexical row 0 has no posting for a term of its previous document");
}

}  // namespace
}  // namespace qe
