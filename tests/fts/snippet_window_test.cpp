#include "fts/snippet_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "fts/analyzer.h"
#include "sys/utf8_check.h"

namespace qe {
namespace {

const Tokenizer& tokenizer() {
  static const Tokenizer t = make_tokenizer(builtin_tokenizer_config(0));
  return t;
}

// The analysed term of one word.
std::string term(const std::string& word) {
  const auto tokens = analyze_text(tokenizer(), word);
  EXPECT_EQ(tokens.size(), 1u) << word;
  return tokens.empty() ? std::string() : tokens[0].term;
}

TEST(SnippetWindow, WindowTable) {
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;
    uint64_t length;
    std::optional<SnippetWindow> want;
  };
  const std::vector<Case> cases = {
      {"no query term", "plain words only", {"cat"}, 10, std::nullopt},
      // [0, 5) ends inside the first two-byte character: the end moves to 6.
      {"multi-byte end moves forward", "cat " + e + e + " dog", {"cat"}, 5, SnippetWindow{{{0, 3}}, 0, 6}},
      // One span each: the earlier start wins.
      {"tie takes the earlier start", "cat xx dog", {"cat", "dog"}, 3, SnippetWindow{{{0, 3}}, 0, 3}},
      // The window at "dog" holds two spans, the one at "cat" only one.
      {"most spans wins", "cat xxxxxxxxxx dog dog", {"cat", "dog"}, 8, SnippetWindow{{{15, 18}, {19, 22}}, 15, 22}},
      // Near the end: shorter than asked, never moved left.
      {"match near the end", "xxxxxxxx dog", {"dog"}, 10, SnippetWindow{{{9, 12}}, 9, 12}},
      {"longer than the text", "xx cat yy", {"cat"}, 100, SnippetWindow{{{3, 6}}, 3, 9}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> terms;
    for (const std::string& w : c.words) terms.push_back(term(w));
    const auto got = select_snippet_window(tokenizer(), c.text, terms, c.length);
    EXPECT_EQ(got, c.want) << c.name;
    const auto cut = cut_snippet_window(tokenizer(), c.text, terms, c.length);
    ASSERT_EQ(cut.has_value(), c.want.has_value()) << c.name;
    if (!cut) continue;
    EXPECT_EQ(cut->text, c.text.substr(c.want->start, c.want->end - c.want->start)) << c.name;
    EXPECT_TRUE(is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(cut->text.data()), cut->text.size())))
        << c.name;
    EXPECT_EQ(cut->source_length, c.text.size());
    EXPECT_EQ(cut->spans, c.want->spans);
    EXPECT_EQ(slice_match_span(*got, c.text), std::optional<std::string_view>(cut->text));
  }
}

TEST(SnippetWindow, OverlappingSpansMerge) {
  // A compound word gives tokens whose spans overlap; find two.
  const std::string text = "wi-fi router";
  const auto tokens = analyze_text(tokenizer(), text);
  const Token* whole = nullptr;
  const Token* part = nullptr;
  for (const Token& a : tokens)
    for (const Token& b : tokens)
      if (&a != &b && a.term != b.term && a.start <= b.start && b.end <= a.end && (a.end - a.start) > (b.end - b.start))
        whole = &a, part = &b;
  ASSERT_NE(whole, nullptr) << "the analyzer gave no overlapping tokens";
  const std::vector<std::string> terms = {part->term, whole->term, term("router")};
  const auto spans = collect_snippet_term_spans(tokenizer(), text, terms);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (MatchSpan{whole->start, whole->end}));
  EXPECT_EQ(spans[1], (MatchSpan{6, 12}));

  // No query terms, no spans.
  EXPECT_TRUE(collect_snippet_term_spans(tokenizer(), text, {}).empty());
}

// The window rule written out plainly: every candidate counts the spans
// inside it by walking the whole list.
std::optional<SnippetWindow> plain_window(std::string_view text, const std::vector<MatchSpan>& spans,
                                          uint64_t window_length) {
  auto continuation = [&](uint64_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  const uint64_t length = text.size();
  std::optional<SnippetWindow> best;
  size_t best_count = 0;
  for (const MatchSpan& span : spans) {
    uint64_t start = std::min<uint64_t>(span.start, length);
    while (start != 0 && start < length && continuation(start)) --start;
    uint64_t end = std::min(start + window_length, length);
    if (start + window_length < length)
      while (end < length && continuation(end)) ++end;
    size_t count = 0;
    for (const MatchSpan& s : spans) count += s.start >= start && s.end <= end;
    if (!best || count > best_count || (count == best_count && start < best->start)) {
      best = SnippetWindow{{}, static_cast<uint32_t>(start), static_cast<uint32_t>(end)};
      best_count = count;
    }
  }
  if (best)
    for (const MatchSpan& s : spans)
      if (s.start >= best->start && s.end <= best->end) best->spans.push_back(s);
  return best;
}

TEST(SnippetWindow, ChoiceMatchesThePlainRuleOnRandomTexts) {
  // Words of one to three characters, some of them two-byte ones, with
  // query terms among them at random densities.
  const std::vector<std::string> words = {"cat", "dog", "\xC3\xA9t\xC3\xA9", "x", "wi-fi", "fish", "ox", "cats"};
  const std::vector<std::string> terms = {term("cat"), term("dog"), term("fish")};
  std::mt19937_64 rng(20261218);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const size_t count = rng() % 200;
    for (size_t i = 0; i < count; ++i) text += words[rng() % words.size()] + (rng() % 4 ? " " : "  ");
    const uint64_t window_length = 1 + rng() % 64;
    const auto spans = collect_snippet_term_spans(tokenizer(), text, terms);
    EXPECT_EQ(select_snippet_window(tokenizer(), text, terms, window_length), plain_window(text, spans, window_length))
        << "round " << round;
  }
}

TEST(SnippetWindow, ATextWithHundredsOfThousandsOfMatchesIsCutQuickly) {
  // Every token matches: counting per candidate by walking the list would
  // take about 10^11 steps here.
  std::string text;
  for (int i = 0; i < 300'000; ++i) text += i % 3 ? "cat " : "dog ";
  const std::vector<std::string> terms = {term("cat"), term("dog")};
  const auto window = select_snippet_window(tokenizer(), text, terms, 40);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->start, 0u);
  EXPECT_EQ(window->end, 40u);
  EXPECT_EQ(window->spans.size(), 10u);
}

}  // namespace
}  // namespace qe
