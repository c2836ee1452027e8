#include "fts/lexical_key_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace qe {
namespace {

using Oracle = std::map<std::pair<std::string, uint16_t>, uint64_t>;

Oracle contents(const LexicalKeyTable& table) {
  Oracle out;
  table.for_each([&](const LexicalKey& key, uint64_t number) {
    EXPECT_TRUE(out.emplace(std::pair{key.term, key.field}, number).second) << "key listed twice: " << key.term;
  });
  return out;
}

// Hashes that put many keys on one path, down to buckets of equal hashes.
uint64_t few_hashes(std::string_view term, uint16_t field) { return (term.size() % 3) * 0x8421084210842108ull + field; }
uint64_t one_hash(std::string_view, uint16_t) { return 42; }

// Term i: mostly short, every fifth one too long to sit beside its entry.
std::string term_of(uint32_t i) {
  return (i % 5 == 0 ? "a-term-longer-than-an-entry-holds-" : "t") + std::to_string(i);
}

TEST(LexicalKeyTable, MatchesAMapUnderRandomChangesAndCopiesStayAsTheyWere) {
  for (LexicalKeyTable::HashFunction hash : {&hash_lexical_key, &few_hashes, &one_hash}) {
    std::mt19937 rng(5);
    LexicalKeyTable table(hash);
    Oracle oracle;
    std::vector<std::pair<LexicalKeyTable, Oracle>> versions;
    const int steps = hash == &one_hash ? 600 : 6000;
    for (int step = 0; step < steps; ++step) {
      const std::string term = term_of(rng() % 700);
      const uint16_t field = static_cast<uint16_t>(rng() % 3);
      if (rng() % 3 == 0) {
        EXPECT_EQ(table.erase(term, field), oracle.erase({term, field}) == 1);
      } else {
        table.insert(term, field, static_cast<uint64_t>(step));
        oracle[{term, field}] = static_cast<uint64_t>(step);
      }
      ASSERT_EQ(table.size(), oracle.size());
      const std::string probe = term_of(rng() % 700);
      auto expected = oracle.find({probe, 1});
      EXPECT_EQ(table.find(probe, 1), expected == oracle.end() ? std::nullopt : std::optional(expected->second));
      if (step % 500 == 0) versions.emplace_back(table, oracle);
      if (step % 97 == 0) {
        // Looked up side by side: more probes than one batch, absent ones
        // and repeats among them.
        std::vector<std::string> terms;
        std::vector<LexicalKeyProbe> probes;
        for (int i = 0; i < 40; ++i) terms.push_back(term_of(rng() % 700));
        for (int i = 0; i < 40; ++i) probes.push_back({terms[i], static_cast<uint16_t>(i % 3)});
        std::vector<std::optional<uint64_t>> found(probes.size(), 99);
        table.find_many(probes, found);
        for (size_t i = 0; i < probes.size(); ++i) {
          auto expected = oracle.find({terms[i], probes[i].field});
          EXPECT_EQ(found[i], expected == oracle.end() ? std::nullopt : std::optional(expected->second)) << terms[i];
        }
      }
    }
    EXPECT_EQ(contents(table), oracle);
    for (const auto& [copy, expected] : versions) EXPECT_EQ(contents(copy), expected);
    // Assigned over a table with keys of its own, and moved on, a copy
    // still holds what it was given.
    LexicalKeyTable assigned = versions[1].first;
    assigned = versions.back().first;
    LexicalKeyTable moved = std::move(assigned);
    moved.insert("t1", 2, 1);
    EXPECT_EQ(contents(versions.back().first), versions.back().second);
    EXPECT_EQ(moved.size(), versions.back().second.size() + (versions.back().second.count({"t1", 2}) ? 0 : 1));
    // Emptied, the table holds nothing and takes keys again.
    for (const auto& [key, number] : oracle) ASSERT_TRUE(table.erase(key.first, key.second));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.erase("t1", 0));
    table.insert("", 0, 7);
    EXPECT_EQ(table.find("", 0), std::optional<uint64_t>(7));
    EXPECT_FALSE(table.find("", 1).has_value());
  }
}

}  // namespace
}  // namespace qe
