#include "fts/stemmer.h"

#include <gtest/gtest.h>
#include <libstemmer.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace qe {
namespace {

TEST(Stemmer, WorkedExamples) {
  const std::pair<const char*, const char*> cases[] = {
      {"running", "run"},       {"hopping", "hop"},       {"hoped", "hope"},
      {"cries", "cri"},         {"ties", "tie"},          {"generously", "generous"},
      {"skies", "sky"},         {"succeeding", "succeed"}, {"exceed", "exceed"},
      {"yes", "yes"},           {"say", "say"},           {"cry", "cri"},
      {"coders", "coder"},      {"by", "by"},             {"a", "a"},
      {"fox", "fox"},           {"news", "news"},         {"dying", "die"},
      {"gently", "gentl"},      {"communism", "communism"}, {"arsenal", "arsenal"},
      {"generate", "generat"},  {"relational", "relat"},  {"agreed", "agre"},
      {"feed", "feed"},         {"luxuriating", "luxuri"}, {"controllable", "control"},
      {"'quoted'", "quot"},     {"dog's", "dog"},         {"inning", "inning"},
      {"innings", "inning"},    {"sayings", "say"},       {"ayyy", "ayyy"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // an ideographic bigram
      {"caf\xC3\xA9s", "caf\xC3\xA9"},  // non-ASCII letters count as non-vowels
  };
  for (auto [word, stem] : cases) EXPECT_EQ(stem_english(word), stem) << word;
}

TEST(Stemmer, EveryMarkedOrCapitalYComesBackSmall) {
  // The oracle keeps a capital Y it did not mark itself; this stemmer turns
  // every Y into y (only reachable with folding off).
  EXPECT_EQ(stem_english("YELLOW"), "yELLOW");
  EXPECT_EQ(stem_english("Ye"), "Ye");  // two characters: unchanged
  EXPECT_EQ(stem_english("Boy"), "Boy");
}

class Oracle {
 public:
  Oracle() : stemmer_(sb_stemmer_new("english", nullptr)) {}
  ~Oracle() { sb_stemmer_delete(stemmer_); }
  bool ok() const { return stemmer_ != nullptr; }
  std::string stem(const std::string& word) {
    const sb_symbol* out = sb_stemmer_stem(
        stemmer_, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    return std::string(reinterpret_cast<const char*>(out), sb_stemmer_length(stemmer_));
  }

 private:
  sb_stemmer* stemmer_;
};

// A difference the two stemmers are meant to have: the oracle keeps a capital
// Y that was in the word (it only lowers the Y it marked), this stemmer lowers
// every Y. Such words differ only where the oracle's stem has a Y.
bool explained_difference(const std::string& ours, const std::string& oracle) {
  if (ours.size() != oracle.size()) return false;
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] != oracle[i] && !(ours[i] == 'y' && oracle[i] == 'Y')) return false;
  }
  return true;
}

// Unexplained differences fail the test (the first 20 are listed); the
// explained ones are counted and a few shown.
size_t count_differences(Oracle& oracle, const std::vector<std::string>& words) {
  size_t differences = 0, explained = 0;
  std::string examples;
  for (const std::string& w : words) {
    std::string ours = stem_english(w);
    std::string theirs = oracle.stem(w);
    if (ours == theirs) continue;
    if (explained_difference(ours, theirs)) {
      if (++explained <= 5) examples += " " + w + "->" + ours + "/" + theirs;
    } else if (++differences <= 20) {
      ADD_FAILURE() << w << ": ours " << ours << ", oracle " << theirs;
    }
  }
  std::printf("%zu words, %zu differences by capital Y (ours/oracle:%s)\n", words.size(), explained,
              examples.c_str());
  return differences;
}

// Words made from syllables and common endings, so that every rule meets
// many shapes of stem.
std::vector<std::string> generated_words() {
  const char* stems[] = {
      "hop", "run", "cri", "happ", "gener", "commun", "arsen", "nation", "relat", "cond",
      "sens", "digit", "valu", "argu", "agre", "feed", "bleed", "troubl", "siz", "fil",
      "controll", "abl", "poss", "emphas", "hope", "fall", "bake", "stud", "play", "say",
      "ski", "tie", "lie", "die", "dy", "ly", "ty", "fly", "deny", "enjoy", "liv", "mov",
      "ion", "opin", "electr", "radi", "rat", "tradit", "form", "sensat", "effect", "ogi",
      "analog", "biolog", "quick", "fast", "ful", "hope", "care", "help", "less", "arm",
      "y", "ye", "yay", "boy", "toy", "bey", "way", "key", "ax", "ow", "ew", "sky", "a", "e",
      "uni", "univers", "past", "later", "emerg", "organ", "in", "out", "can", "herr", "earr",
  };
  const char* endings[] = {
      "", "s", "es", "ies", "ied", "ss", "sses", "us", "'s", "'", "'s'", "ed", "edly", "ing",
      "ingly", "eed", "eedly", "y", "ly", "li", "al", "ational", "tional", "ization", "ation",
      "ator", "alism", "aliti", "alli", "fulness", "ousli", "ousness", "iveness", "iviti",
      "biliti", "bli", "abli", "fulli", "lessli", "entli", "enci", "anci", "izer", "alize",
      "icate", "iciti", "ical", "ful", "ness", "ative", "ance", "ence", "er", "ic", "able",
      "ible", "ant", "ement", "ment", "ent", "ism", "ate", "iti", "ous", "ive", "ize", "sion",
      "tion", "e", "le", "ll", "ogi", "logi", "ning", "ting", "bed", "ated", "bled", "ized",
  };
  std::vector<std::string> words;
  for (const char* s : stems) {
    for (const char* e : endings) words.push_back(std::string(s) + e);
  }
  // Pseudo-random words from a fixed seed.
  std::mt19937 rng(17);
  const std::string letters = "aeiouyybcdfghlmnprstvwxzkq'";
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    int n = 1 + static_cast<int>(rng() % 9);
    for (int k = 0; k < n; ++k) w += letters[rng() % letters.size()];
    w += endings[rng() % std::size(endings)];
    words.push_back(w);
  }
  return words;
}

TEST(StemmerOracle, AgreesOnGeneratedWords) {
  Oracle oracle;
  ASSERT_TRUE(oracle.ok());
  auto words = generated_words();
  ASSERT_GT(words.size(), 25000u);
  // Terms longer than the stemmer's inline buffer.
  std::string ba;
  for (int i = 0; i < 60; ++i) ba += "ba";
  for (const char* e : {"ational", "ing", "fulness", "ies", "y"}) words.push_back(ba + e);
  // Terms about 64 characters long, with a y after a vowel near the end.
  for (size_t n = 60; n <= 68; ++n) {
    std::string w;
    while (w.size() < n) w += "tay";
    w.resize(n);
    for (const char* e : {"", "ational", "ing"}) words.push_back(w + e);
  }
  EXPECT_EQ(count_differences(oracle, words), 0u);
}

TEST(StemmerOracle, AgreesOnTheDictionary) {
  std::ifstream in("/usr/share/dict/american-english");
  if (!in) GTEST_SKIP() << "no word list (install the Debian package wamerican)";
  Oracle oracle;
  ASSERT_TRUE(oracle.ok());
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    words.push_back(line);
    // The analyzer stems folded (lower-case) terms; try that form too.
    std::string lower = line;
    for (char& ch : lower) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    if (lower != line) words.push_back(lower);
  }
  ASSERT_GT(words.size(), 100000u);
  EXPECT_EQ(count_differences(oracle, words), 0u);
}

}  // namespace
}  // namespace qe
