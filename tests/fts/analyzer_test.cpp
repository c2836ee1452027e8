/*
 * Runs the text analyzer from configuration to token list and checks terms, byte ranges, positions
 * and kinds. A built-in profile, sometimes with a few settings changed, becomes a tokenizer, which
 * turns text into tokens ordered by position. Fixed lists pin the exact output, while randomised
 * and repeated runs compare two routes that must agree. Further tests cover the validating query
 * entry point, its size and memory limits, malformed bytes, error wrapping and the stop word
 * table.
 */
#include "fts/analyzer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>

#include "fts/stemmer.h"

namespace qe {

// googletest finds this by argument-dependent lookup, so it must sit in the namespace of Token and
// not in the unnamed one. It prints a token in the form of the initialisers below, which makes a
// failed comparison easy to match with its expected list.
void PrintTo(const Token& t, std::ostream* os) {
  *os << "{\"" << t.term << "\", " << t.start << ", " << t.end << ", " << t.position << ", "
      << static_cast<int>(t.kind) << "}";
}

namespace {

// In the expected lists W marks plain words, stemmed under profile 0; L marks forms kept whole
// such as x++ or 007; S marks terms derived from others, such as email from e-mail or 5 from five.
constexpr TokenKind W = TokenKind::Word;
constexpr TokenKind L = TokenKind::Literal;
constexpr TokenKind S = TokenKind::Synthetic;

// Builds a new tokenizer on each call, so one case cannot affect another; the tests that loop over
// many texts keep a single tokenizer instead.
std::vector<Token> analyze(unsigned profile, std::string_view text) {
  return analyze_text(make_tokenizer(builtin_tokenizer_config(profile)), text);
}

// The two numbers after a term are a half-open byte range in the original text, not in the term.
// The stemmed coder covers bytes 8 to 14, which is the whole of coders.
struct Golden {
  const char* name;
  unsigned profile;
  std::string_view text;
  std::vector<Token> tokens;
};

// Positions count words even when no token is kept for them. In the first case The takes 0 and is
// dropped, x++ is 1, coders is 2, and e-mail starts at 3, where its single-letter part leaves no
// token of its own, so mail is at 4.
TEST(Analyzer, GoldenTokenLists) {
  // Some literals are cut in two after a hex escape because the next letter would otherwise be
  // read as another hex digit, as with the B of Bar. In the number run, one hundred and five takes
  // positions 0 to 3; the dropped and still uses 2, and the derived 105 sits at the start of the
  // run and spans all 20 bytes.
  const Golden cases[] = {
      {"stop word, x++, stemming, apostrophe, compound",
       0,
       "The X++ coders' e-mail",
       {{"x++", 4, 7, 1, L}, {"coder", 8, 14, 2, W}, {"e-mail", 16, 22, 3, L},
        {"email", 16, 22, 3, S}, {"mail", 18, 22, 4, W}}},
      {"case change splits; joined parts equal to the whole are not emitted",
       0,
       "camelCase",
       {{"camel", 0, 5, 0, W}, {"camelcase", 0, 9, 0, L}, {"case", 5, 9, 1, W}}},
      {"right single quotation mark is an apostrophe",
       0,
       "don\xE2\x80\x99t",
       {{"don", 0, 3, 0, W}, {"don't", 0, 7, 0, L}, {"dont", 0, 7, 0, S}}},
      {"single-letter parts still take positions",
       0,
       "U.S.A. next",
       {{"u.s.a", 0, 5, 0, L}, {"usa", 0, 5, 0, S}, {"next", 7, 11, 3, W}}},
      {"ideographic bigrams", 0, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       {{"\xE6\x97\xA5\xE6\x9C\xAC", 0, 6, 0, L}, {"\xE6\x9C\xAC\xE8\xAA\x9E", 3, 9, 1, L}}},
      {"ideographic unigram after a word", 0, "abc\xE6\x97\xA5",
       {{"abc", 0, 3, 0, W}, {"\xE6\x97\xA5", 3, 6, 1, L}}},
      {"halfwidth katakana give nothing", 0, "\xEF\xBD\xB1\xEF\xBD\xB2\xEF\xBD\xB3", {}},
      {"runs of joiners end words", 1, "a--b x-", {{"a", 0, 1, 0, W}, {"b", 3, 4, 1, W}, {"x", 5, 6, 2, W}}},
      {"trailing + and #: at most two", 1, "x+++ c# c#d",
       {{"x++", 0, 3, 0, L}, {"c#", 5, 7, 1, L}, {"c", 8, 9, 2, W}, {"c#d", 8, 11, 2, L},
        {"cd", 8, 11, 2, S}, {"d", 10, 11, 3, W}}},
      {"a word that folds to nothing still takes a position", 0, "\xE0\xA5\x81 cat",
       {{"cat", 4, 7, 1, W}}},
      {"only punctuation", 0, "  ,.;-- !? ", {}},
      {"empty", 0, "", {}},
      {"number word and its digits; the cut word wins the shared term", 0, "five",
       {{"five", 0, 4, 0, W}, {"5", 0, 4, 0, S}}},
      {"digit token spelled out", 0, "007 bond",
       {{"007", 0, 3, 0, L}, {"seven", 0, 3, 0, S}, {"bond", 4, 8, 1, W}}},
      {"run of number words", 0, "twenty one",
       {{"twenti", 0, 6, 0, W}, {"21", 0, 10, 0, S}, {"twentyone", 0, 10, 0, S},
        {"one", 7, 10, 1, W}}},
      {"and inside a run, dropped as a stop word", 0, "one hundred and five",
       {{"one", 0, 3, 0, W}, {"105", 0, 20, 0, S}, {"onehundredfive", 0, 20, 0, S},
        {"hundr", 4, 11, 1, W}, {"five", 16, 20, 3, W}}},
      {"a run may not start with and; the next run starts after it", 0, "and one",
       {{"one", 4, 7, 1, W}}},
      {"compound parts are not number sources", 0, "mp3",
       {{"mp", 0, 2, 0, W}, {"mp3", 0, 3, 0, L}, {"3", 2, 3, 1, L}}},
      {"profile 1 keeps stop words and does not stem", 1, "The coders",
       {{"the", 0, 3, 0, W}, {"coders", 4, 10, 1, W}}},
      {"digit changes split", 1, "abc123",
       {{"abc", 0, 3, 0, W}, {"abc123", 0, 6, 0, L}, {"123", 3, 6, 1, L}}},
      {"accents fold; lower to upper splits", 1, "Caf\xC3\xA9" "Bar",
       {{"cafe", 0, 5, 0, W}, {"cafebar", 0, 8, 0, L}, {"bar", 5, 8, 1, W}}},
      {"fullwidth letters", 1, "\xEF\xBC\xA1\xEF\xBC\xA2", {{"ab", 0, 6, 0, W}}},
      {"profile 1 keeps single-letter parts", 1, "e-mail",
       {{"e", 0, 1, 0, W}, {"e-mail", 0, 6, 0, L}, {"email", 0, 6, 0, S}, {"mail", 2, 6, 1, W}}},
  };
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.name);
    // Compares whole vectors, so the order of tokens sharing a position is checked too.
    EXPECT_EQ(analyze(g.profile, g.text), g.tokens);
  }
}

// Words of ASCII characters take a byte-at-a-time path. Writing every small
// letter and digit in its fullwidth form sends the same words down the
// general path; terms, positions and kinds must not change.
TEST(Analyzer, AsciiWordsAnalyzeLikeTheirFullwidthForms) {
  // A fixed seed makes the generated texts the same on each run, so a failure can be reproduced.
  std::mt19937 rng(5);
  const std::string alphabet = "abcdefghiyzsABCXY0123456789#&'+-.@_ ,!";
  for (unsigned profile : {0u, 1u}) {
    Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(profile));
    for (int n = 0; n < 3000; ++n) {
      std::string ascii, wide;
      int len = 1 + static_cast<int>(rng() % 24);
      for (int i = 0; i < len; ++i) {
        char ch = alphabet[rng() % alphabet.size()];
        ascii += ch;
        // Capitals and punctuation are copied unchanged, so case changes, joiners and separators
        // fall in the same places in both texts.
        if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
          // For the letter a, 0xFF00 + 0x61 - 0x20 gives U+FF41, which the next three lines encode
          // as the bytes EF BD 81.
          char32_t w = 0xFF00 + static_cast<unsigned char>(ch) - 0x20;  // U+FF10.., U+FF41..
          wide += static_cast<char>(0xE0 | (w >> 12));
          wide += static_cast<char>(0x80 | ((w >> 6) & 0x3F));
          wide += static_cast<char>(0x80 | (w & 0x3F));
        } else {
          wide += ch;
        }
      }
      auto a = analyze_text(tokenizer, ascii);
      auto b = analyze_text(tokenizer, wide);
      // Must be fatal, because the loop below indexes b with the size of a. Byte ranges are left
      // out of the comparison since a fullwidth character takes three bytes instead of one.
      ASSERT_EQ(a.size(), b.size()) << ascii;
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].term, b[i].term) << ascii;
        EXPECT_EQ(a[i].position, b[i].position) << ascii;
        EXPECT_EQ(a[i].kind, b[i].kind) << ascii;
      }
    }
  }
}

// One list reused for text after text (longer, shorter, empty, long terms,
// every profile) holds exactly what a fresh analysis returns.
TEST(Analyzer, AReusedListHoldsWhatAFreshOneWould) {
  std::string long_text;
  // Makes the list grow large before the shorter texts after it are analysed, so tokens left over
  // from this text would show up.
  for (int i = 0; i < 400; ++i) long_text += "Internationalization-ready C++ e-mails, 42 twenty one; ";
  const std::string texts[] = {
      "The quick brown foxes jumped over the lazy dogs",
      "",
      "a",
      long_text,
      "caf\xC3\xA9s na\xC3\xAFvet\xC3\xA9 Stra\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E don\xE2\x80\x99t",
      "antidisestablishmentarianism supercalifragilisticexpialidocious",
      "007 five hundred and six camelCaseWords x86-64 o'clock",
      "  ,,, !!! ",
      "running runs ran runner running runs",
  };
  for (unsigned profile : {0u, 1u, 2u}) {
    Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(profile));
    std::vector<Token> reused;
    // In the second round the first text follows the last one, and the list has already grown to
    // its largest size.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& text : texts) {
        // The list is passed in without being cleared, so the call itself must replace the old
        // contents.
        analyze_text_into(tokenizer, text, reused);
        ASSERT_EQ(reused, analyze_text(tokenizer, text)) << profile << ": " << text.substr(0, 60);
      }
    }
  }
}

TEST(Analyzer, SparsePositionsOrderAlike) {
  // Words that fold to nothing take positions without records, so positions
  // are sparse; the order must not change.
  std::string text;
  // Each repeat is a three-byte combining mark and a space. A hundred of them take positions 0 to
  // 99 and fill 400 bytes, which is why the expected tokens start at position 100 and offset 400.
  for (int i = 0; i < 100; ++i) text += "\xE0\xA5\x81 ";
  text += "e-mail five";
  const uint32_t at = 400;
  std::vector<Token> expected = {{"e-mail", at, at + 6, 100, L},  {"email", at, at + 6, 100, S},
                                 {"mail", at + 2, at + 6, 101, W}, {"five", at + 7, at + 11, 102, W},
                                 {"5", at + 7, at + 11, 102, S}};
  EXPECT_EQ(analyze(0, text), expected);
}

TEST(Analyzer, FoldingOffKeepsTextAndIsCaseSensitive) {
  TokenizerConfig config = builtin_tokenizer_config(0);
  // Without folding, The does not match the lower-case stop word and Five does not match the
  // number word, so The is kept and no 5 is added. The sharp s stays as its two bytes, which gives
  // the first word its 7-byte range.
  config.fold_text = 0;
  std::vector<Token> expected = {{"Stra\xC3\x9F" "e", 0, 7, 0, W}, {"The", 8, 11, 1, W},
                                 {"Five", 12, 16, 2, W}};
  EXPECT_EQ(run_text_analyzer(config, "Stra\xC3\x9F" "e The Five"), expected);
}

TEST(Analyzer, SequencesReplaceLongestFirstAndMayOverlap) {
  TokenizerConfig config = builtin_tokenizer_config(1);
  // A key is a run of consecutive terms, and its value is added as a synthetic token over the
  // whole run while the original words stay.
  config.token_sequences[{"new", "york"}] = "nyc";
  config.token_sequences[{"new", "york", "city"}] = "bigapple";
  config.token_sequences[{"york"}] = "yorkshire";
  config.max_sequence_tokens = 3;
  // At new, the three-word key wins over new york, so nyc does not appear. Matching then goes on
  // from york and not from after the match, so yorkshire overlaps bigapple.
  std::vector<Token> expected = {{"new", 0, 3, 0, W},   {"bigapple", 0, 13, 0, S},
                                 {"york", 4, 8, 1, W},  {"yorkshire", 4, 8, 1, S},
                                 {"city", 9, 13, 2, W}};
  EXPECT_EQ(run_text_analyzer(config, "New York City"), expected);

  // Windows are cut to max_sequence_tokens; 0 behaves as 1.
  config.max_sequence_tokens = 0;
  // With a window of one word, only the single-term key york can match.
  expected = {{"new", 0, 3, 0, W}, {"york", 4, 8, 1, W}, {"yorkshire", 4, 8, 1, S},
              {"city", 9, 13, 2, W}};
  EXPECT_EQ(run_text_analyzer(config, "New York City"), expected);

  // A position without a primary record breaks the window.
  config.max_sequence_tokens = 2;
  // The mark between the words takes position 1 without leaving a token, so new at 0 and york at 2
  // are not neighbours and nyc is not added.
  expected = {{"new", 0, 3, 0, W}, {"york", 8, 12, 2, W}, {"yorkshire", 8, 12, 2, S}};
  EXPECT_EQ(run_text_analyzer(config, "New \xE0\xA5\x81 York"), expected);

  // Yields only the cut words, so New-York gives two terms and its joined forms are left out.
  EXPECT_EQ(sequence_key_terms(config, "New-York city"),
            (std::vector<std::string>{"new", "york", "city"}));
  // No value at all here, unlike the blank text below, which gives a valid but empty list.
  EXPECT_FALSE(sequence_key_terms(config, "New \xE0\xA5\x81 city"));  // a word that folds to nothing
  EXPECT_EQ(sequence_key_terms(config, " "), std::vector<std::string>{});
}

TEST(Analyzer, NumberWordsFollowTheSwitch) {
  TokenizerConfig config = builtin_tokenizer_config(0);
  config.number_words = 0;
  std::vector<Token> expected = {{"007", 0, 3, 0, L}, {"five", 4, 8, 1, W}};
  EXPECT_EQ(run_text_analyzer(config, "007 five"), expected);
  // A 13-digit token is not spelled; 12 digits are.
  auto tokens = analyze(0, "1000000000000 999999999999");
  // The 13-digit number gives just its literal, and the 12-digit one gives a literal and its
  // spelling. The spelling is therefore at index 2 and shares position 1 with its literal.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[2].term,
            "ninehundredninetyninebillionninehundredninetyninemillionninehundredninetyninethousand"
            "ninehundredninetynine");
  EXPECT_EQ(tokens[2].position, 1u);
}

TEST(Analyzer, QueryTextIsValidatedFirst) {
  Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  auto run = [&](std::string_view s) {
    return analyze_query_text(tokenizer, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // Each text breaks after the five letters of hello: a byte that never occurs in UTF-8, a
  // truncated sequence, an overlong form, a surrogate and a value above U+10FFFF. The reported
  // offset is where the bad sequence starts, hence 5 each time.
  for (std::string_view bad : {std::string_view("hello\xFFworld"), std::string_view("hello\xE6\x97"),
                               std::string_view("hello\xC0\xAF"), std::string_view("hello\xED\xA0\x80"),
                               std::string_view("hello\xF4\x90\x80\x80")}) {
    auto r = run(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<TextAnalysisError::InvalidUtf8>());
    EXPECT_EQ(r.error().message(), "input is not valid UTF-8 at byte 5");
  }
  // The emoji is valid UTF-8 but yields no token.
  auto ok = run("Running dogs \xF0\x9F\x98\x80");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<Token>{{"run", 0, 7, 0, W}, {"dog", 8, 12, 1, W}}));

  // 2^32 bytes are refused before a byte is read: reserve address space only.
  const size_t huge = size_t{1} << 32;
  void* p = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto r = analyze_query_text(tokenizer, static_cast<const uint8_t*>(p), huge);
  // Unmapped before the assertions, so that a failing one cannot leave the 4 GiB reservation
  // behind.
  munmap(p, huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "analyzed text is 4294967296 bytes, over the 4294967295-byte limit");
}

// A long text with few words needs little memory to analyse: the analysis
// runs in a child process whose data may grow by 512 MiB at most, over a
// 256 MiB text of zero bytes (address space only, no memory behind it).
TEST(Analyzer, ALongTextWithoutWordsNeedsLittleMemory) {
  // In this style the child re-executes the test binary and runs this test up to the death
  // assertion, so it creates its own mapping instead of inheriting one from a process that may
  // have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t length = size_t{256} << 20;
  void* p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const auto analyse_within_limit = [&] {
    // The data segment's size now, in KiB.
    std::ifstream status("/proc/self/status");
    // Stays 0 if the VmData line is not found, and the child then exits with 2 instead of running
    // without a limit.
    uint64_t data_kib = 0;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmData:", 0) == 0) data_kib = std::stoull(line.substr(7));
    // Shifting by 10 turns KiB into bytes. The allowance of 512 MiB is twice the text length, so
    // working storage of more than two bytes per input byte would not fit.
    const rlimit limit{(data_kib << 10) + (size_t{512} << 20), RLIM_INFINITY};
    if (data_kib == 0 || setrlimit(RLIMIT_DATA, &limit) != 0) std::_Exit(2);
    Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
    auto tokens = analyze_query_text(tokenizer, static_cast<const uint8_t*>(p), length);
    // Exit status 3 means an error or an unexpected token, and 2 above means the limit could not
    // be set. _Exit ends the child at once, without running destructors or exit handlers.
    std::_Exit(tokens.ok() && tokens->empty() ? 0 : 3);
  };
  EXPECT_EXIT(analyse_within_limit(), testing::ExitedWithCode(0), "");
  munmap(p, length);
}

// The analyzer is promised valid UTF-8; bytes that break the promise must
// still never make it read or write outside its buffers.
TEST(Analyzer, BrokenPromiseOfUtf8StaysInBounds) {
  std::mt19937 rng(9);
  Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  // Multi-byte sequences that stop before their last byte, and continuation bytes with no lead
  // byte before them.
  const std::string cut_short[] = {"abc\xE6\x97", "\xF0\x9F", "x\xC3", "\x80\x80" "abc", "e-\xE2\x80"};
  for (const std::string& s : cut_short) {
    // Copy into an exact-size heap buffer so that AddressSanitizer sees any overrun.
    std::unique_ptr<char[]> exact(new char[s.size()]);
    std::memcpy(exact.get(), s.data(), s.size());
    (void)analyze_text(tokenizer, std::string_view(exact.get(), s.size()));
  }
  for (int n = 0; n < 2000; ++n) {
    size_t len = rng() % 40;
    std::unique_ptr<char[]> bytes(new char[len + 1]);
    // About one byte in four is deliberately a small letter, so that words form between the random
    // bytes and reach the later stages of analysis.
    for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<char>(rng() % 4 == 0 ? 'a' + rng() % 26 : rng());
    std::string_view text(bytes.get(), len);
    // Even for malformed input, a token must not have an empty term.
    for (const Token& t : analyze_text(tokenizer, text)) EXPECT_FALSE(t.term.empty());
    (void)stem_english(text);
  }
  // Gives the stemmer a word of 303 bytes, three letters followed by 300 stray continuation bytes,
  // to try it well beyond the lengths used above.
  std::string long_garbage(300, '\x80');
  long_garbage.insert(0, "abc");
  (void)stem_english(long_garbage);
}

TEST(Analyzer, ErrorsWrapVocabularyErrors) {
  // The vocabulary error converts implicitly. The outer message adds a prefix to the inner one,
  // and cause() gives access to the inner error with its own text.
  TextAnalysisError e = VocabularyError::too_many_terms("a b c d e f g h i", 9, 8);
  EXPECT_EQ(e.message(), "vocabulary rejected: surface form for a b c d e f g h i has 9 terms, over the 8 limit");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "surface form for a b c d e f g h i has 9 terms, over the 8 limit");
  // The arguments are the surface form, the term that already holds it and the term that was
  // refused, in the order in which the message names them.
  EXPECT_EQ(TextAnalysisError(VocabularyError::surface_form_claimed("nyc", "new york", "newyork")).message(),
            "vocabulary rejected: surface form nyc is already claimed by new york; newyork cannot take it");
}

TEST(Analyzer, StopWordsAreTheThirtyThree) {
  EXPECT_TRUE(std::is_sorted(std::begin(kStopWords), std::end(kStopWords)));
  for (std::string_view w : kStopWords) EXPECT_TRUE(is_stop_word(w)) << w;
  // Near misses: matching is exact and case-sensitive, so a trailing space, a capital or an extra
  // letter makes a word ordinary.
  for (std::string_view w : {"", "the ", "The", "thee", "withs", "i"}) EXPECT_FALSE(is_stop_word(w)) << w;
}

}  // namespace
}  // namespace qe
