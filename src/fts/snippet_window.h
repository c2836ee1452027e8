// Snippet windows: the stretch of a stored text, of about the byte length a
// query asks for, that shows the most matches of the query's terms.
//
// Matches are found by analysing the text with the query's tokenizer, so
// stored text and query terms meet after the same folding, stop words,
// stemming and sequence replacement. Windows start at a match (moved back to
// a character boundary) and are never moved left to fill their length: one
// near the end of the text is shorter, and one may run a few bytes past the
// length to end on a character boundary.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fts/tokenizer_config.h"

namespace qe {

// A byte span [start, end) in the whole stored text.
struct MatchSpan {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const MatchSpan&) const = default;
};

struct SnippetWindow {
  std::vector<MatchSpan> spans;  // the spans wholly inside, ascending
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const SnippetWindow&) const = default;
};

// One hit's snippet: the window's text, its spans (absolute offsets), the
// window's bounds and the length of the whole stored text.
struct SnippetRecord {
  std::string text;
  std::vector<MatchSpan> spans;
  uint32_t start = 0;
  uint32_t end = 0;
  uint64_t source_length = 0;
  bool operator==(const SnippetRecord&) const = default;
};

// The spans of tokens whose term equals a query term, sorted, repeats
// removed, overlapping spans merged (spans that only touch stay apart).
[[nodiscard]] std::vector<MatchSpan> collect_snippet_term_spans(const Tokenizer& tokenizer, std::string_view text,
                                                                std::span<const std::string> terms);

// The window of `window_length` (> 0) bytes holding the most spans (ties:
// the earlier start); none when the text has no match.
[[nodiscard]] std::optional<SnippetWindow> select_snippet_window(const Tokenizer& tokenizer, std::string_view text,
                                                                 std::span<const std::string> terms,
                                                                 uint64_t window_length);

// The chosen window copied out; none without a match or when the window's
// bounds are not character boundaries.
[[nodiscard]] std::optional<SnippetRecord> cut_snippet_window(const Tokenizer& tokenizer, std::string_view text,
                                                              std::span<const std::string> terms,
                                                              uint64_t window_length);

// The window's text borrowed from `text`, under the same boundary tests.
[[nodiscard]] std::optional<std::string_view> slice_match_span(const SnippetWindow& window, std::string_view text);

}  // namespace qe
