/*
 * Compares hashed look-ups with plain linear scans that serve as the reference. The first test
 * builds a hash over random integer keys and probes it with keys, near keys and random values. The
 * second runs the stop-word and number-word look-ups over chosen terms, the lists themselves and a
 * system dictionary. In both, a miss must be reported as exactly as a hit, since a hash that skips
 * the final key comparison would pass on hits alone.
 */
#include "fts/perfect_key_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fts/analyzer.h"
#include "fts/number_words.h"

namespace qe {
namespace {

TEST(PerfectKeyHash, FindsEachKeyAndNothingElse) {
  std::mt19937_64 rng(3);
  std::array<uint64_t, 40> keys{};
  // The shift of 0 to 59 bits spreads the keys from under 32 up to the full 64-bit range.
  for (uint64_t& k : keys) k = rng() >> (rng() % 60);  // small and large keys
  const auto hash = make_perfect_key_hash<8>(keys);
  ASSERT_NE(hash.multiplier, 0u);
  // Each key must return its own index, so the keys have to be distinct.
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(hash.find(keys[i]), static_cast<int>(i));
  for (int n = 0; n < 100000; ++n) {
    // Even turns flip a single bit of a key, odd turns take a random value. A flipped key may
    // happen to equal another key, so the expected answer comes from a scan and is not assumed to
    // be -1.
    const uint64_t probe = n % 2 ? rng() : keys[n % keys.size()] ^ (uint64_t{1} << (rng() % 64));
    auto it = std::find(keys.begin(), keys.end(), probe);
    EXPECT_EQ(hash.find(probe), it == keys.end() ? -1 : static_cast<int>(it - keys.begin()));
  }
}

// The stop-word and number-word look-ups against a plain scan of their
// lists: the words, near misses that share a packed prefix or length, case,
// non-ASCII and long terms, and the dictionary when it is installed.
TEST(PerfectKeyHash, WordLookUpsAgreeWithAScanOfTheirLists) {
  std::vector<std::string> probes = {
      "", "a", "A", "an", "and", "andd", "the", "The", "thee", "then", "there", "therein", "these",
      "seven", "seventeen", "seventeex", "seventeens", "seventy", "sevent", "eighteen", "eighteeN",
      "thousand", "thousands", "thousanx", "million", "billion", "billions", "hundred", "zero",
      "zer0", "tw\xC3\xB6", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "such", "suc", "will",
      "willow", "into", "intoo", "ninety", "ninetyone", std::string(64, 'a'),
  };
  for (std::string_view w : kStopWords) probes.emplace_back(w);
  for (const NumberWord& w : number_words()) probes.emplace_back(w.word);
  // If the file cannot be opened, the loop below adds nothing and the test runs on the fixed
  // probes.
  std::ifstream in("/usr/share/dict/american-english");
  for (std::string line; std::getline(in, line);) probes.push_back(line);

  for (const std::string& p : probes) {
    const bool stop = std::find(std::begin(kStopWords), std::end(kStopWords), p) != std::end(kStopWords);
    EXPECT_EQ(is_stop_word(p), stop) << p;
    auto words = number_words();
    auto it = std::find_if(words.begin(), words.end(), [&](const NumberWord& w) { return w.word == p; });
    auto found = lookup_number_word(p);
    // The connector is taken out first and checked by its group alone, without reference to the
    // table.
    if (p == "and") {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->group, NumberWordGroup::Connector);
    } else if (it == words.end()) {
      EXPECT_FALSE(found) << p;
    } else {
      ASSERT_TRUE(found) << p;
      EXPECT_EQ(found->word, it->word);
      EXPECT_EQ(found->value, it->value);
      EXPECT_EQ(found->group, it->group);
    }
  }
}

}  // namespace
}  // namespace qe
