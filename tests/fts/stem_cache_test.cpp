#include "fts/stem_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fts/stemmer.h"

namespace qe {
namespace {

// Terms the cache must hand back exactly as the stemmer makes them: hits,
// misses, slot collisions and terms too long to be cached.
std::vector<std::string> tricky_terms() {
  std::vector<std::string> terms = {
      "", "a", "ab", "abc", "running", "Running", "RUNNING", "runnings", "generously",
      "skies", "sky", "dying", "news", "inning", "innings", "succeeding", "yes", "Ye",
      "YELLOW", "ayyy", "dog's", "'quoted'", "dogs'", "o'clock", "e-mail", "state-of-the-art",
      "c++", "c#", "2024", "b2b", "x86", "mp3s", "caf\xC3\xA9s", "na\xC3\xAFvet\xC3\xA9",
      "stra\xC3\x9F" "e", "\xE6\x97\xA5\xE6\x9C\xAC", "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
      "hoped", "ties", "cries", "agreed", "luxuriating", "controllable", "relational",
      "internationalizations",          // 21 bytes
      "characteristically",             // 18 bytes
      "counterrevolutionaries",         // 22 bytes
      "uncharacteristicallyness",       // 24 bytes: the longest cached term
      "uncharacteristicallynesses",     // 26 bytes: stemmed every time
      "antidisestablishmentarianisms",  // 29 bytes
      std::string(24, 'y'), std::string(25, 'y'), std::string(200, 'e') + "ational",
  };
  for (size_t n = 20; n <= 28; ++n) terms.push_back(std::string(n - 3, 'b') + "ing");
  return terms;
}

TEST(StemCache, GivesTheStemmersStems) {
  std::vector<std::string> terms = tricky_terms();
  // Many distinct words make slots collide and be replaced.
  std::mt19937 rng(11);
  const char* suffixes[] = {"ing", "ed", "ies", "ational", "ness", "ly", "s", "'s", "ful", "e"};
  for (int i = 0; i < 6000; ++i) {
    std::string w;
    size_t len = 1 + rng() % 12;
    for (size_t k = 0; k < len; ++k) w += static_cast<char>("aeiouybcdlnrst"[rng() % 14]);
    terms.push_back(w + suffixes[rng() % std::size(suffixes)]);
  }
  StemCache cache;
  for (int round = 0; round < 3; ++round) {
    std::shuffle(terms.begin(), terms.end(), rng);
    for (const std::string& term : terms) {
      std::string cached = term;
      cache.stem_in_place(cached);
      ASSERT_EQ(cached, stem_english(term)) << term;
    }
  }
}

}  // namespace
}  // namespace qe
