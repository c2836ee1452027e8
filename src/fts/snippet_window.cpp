#include "fts/snippet_window.h"

#include <algorithm>

#include "fts/analyzer.h"

namespace qe {

namespace {

bool is_continuation(std::string_view text, uint64_t at) {
  return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// 0, the end, or an offset whose byte starts a character.
bool on_boundary(std::string_view text, uint64_t at) {
  return at == 0 || at == text.size() || (at < text.size() && !is_continuation(text, at));
}

// The analysed tokens of the thread's last snippet text: a query cuts a
// snippet per hit, and reusing the list and its terms' buffers saves their
// allocations. A list grown past a long text is let go.
constexpr size_t kKeptSnippetTokens = 4096;

std::vector<Token>& snippet_tokens() {
  thread_local std::vector<Token> tokens;
  return tokens;
}

uint32_t clamp_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

bool window_fits(const SnippetWindow& window, std::string_view text) {
  return window.end >= window.start && window.end <= text.size() && on_boundary(text, window.start) &&
         on_boundary(text, window.end);
}

// How many of `spans` lie wholly inside [start, end]. Merged spans do not
// overlap, so both their starts and their ends ascend: the spans starting at
// or after `start` are a suffix of the list, those ending by `end` a prefix,
// and the spans inside are where the two meet. (A count by walking the list
// per candidate window made a text with millions of matches take hours.)
size_t spans_inside(const std::vector<MatchSpan>& spans, uint64_t start, uint64_t end) {
  const auto first = std::partition_point(spans.begin(), spans.end(),
                                          [&](const MatchSpan& s) { return s.start < start; });
  const auto past = std::partition_point(spans.begin(), spans.end(), [&](const MatchSpan& s) { return s.end <= end; });
  return past > first ? static_cast<size_t>(past - first) : 0;
}

}  // namespace

std::vector<MatchSpan> collect_snippet_term_spans(const Tokenizer& tokenizer, std::string_view text,
                                                  std::span<const std::string> terms) {
  std::vector<MatchSpan> spans;
  if (terms.empty()) return spans;
  std::vector<Token>& tokens = snippet_tokens();
  analyze_text_into(tokenizer, text, tokens);
  for (const Token& token : tokens) {
    if (std::find(terms.begin(), terms.end(), token.term) != terms.end())
      spans.push_back(MatchSpan{token.start, token.end});
  }
  if (tokens.capacity() > kKeptSnippetTokens) std::vector<Token>().swap(tokens);
  std::sort(spans.begin(), spans.end(), [](const MatchSpan& a, const MatchSpan& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  std::vector<MatchSpan> merged;
  for (const MatchSpan& span : spans) {
    if (!merged.empty() && span.start < merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

std::optional<SnippetWindow> select_snippet_window(const Tokenizer& tokenizer, std::string_view text,
                                                   std::span<const std::string> terms, uint64_t window_length) {
  const std::vector<MatchSpan> spans = collect_snippet_term_spans(tokenizer, text, terms);
  if (spans.empty()) return std::nullopt;
  const uint64_t length = text.size();
  std::optional<SnippetWindow> best;
  size_t best_count = 0;
  for (const MatchSpan& span : spans) {
    uint64_t start = std::min<uint64_t>(span.start, length);
    while (start != 0 && start < length && is_continuation(text, start)) --start;
    uint64_t reach = 0;
    const bool fits = !__builtin_add_overflow(start, window_length, &reach);
    uint64_t end = fits ? std::min(reach, length) : length;
    if (fits && reach < length) {
      while (end < length && is_continuation(text, end)) ++end;
    }
    const size_t count = spans_inside(spans, start, end);
    // More spans wins; at equal counts the smaller start; then the earlier.
    if (!best || count > best_count || (count == best_count && start < best->start)) {
      best = SnippetWindow{{}, clamp_u32(start), clamp_u32(end)};
      best_count = count;
    }
  }
  for (const MatchSpan& s : spans)
    if (s.start >= best->start && s.end <= best->end) best->spans.push_back(s);
  return best;
}

std::optional<SnippetRecord> cut_snippet_window(const Tokenizer& tokenizer, std::string_view text,
                                                std::span<const std::string> terms, uint64_t window_length) {
  std::optional<SnippetWindow> window = select_snippet_window(tokenizer, text, terms, window_length);
  if (!window || !window_fits(*window, text)) return std::nullopt;
  SnippetRecord record;
  record.text = std::string(text.substr(window->start, window->end - window->start));
  record.spans = std::move(window->spans);
  record.start = window->start;
  record.end = window->end;
  record.source_length = text.size();
  return record;
}

std::optional<std::string_view> slice_match_span(const SnippetWindow& window, std::string_view text) {
  if (!window_fits(window, text)) return std::nullopt;
  return text.substr(window.start, window.end - window.start);
}

}  // namespace qe
