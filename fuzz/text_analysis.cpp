// Fuzzes the analyzer and the snippet window over any text. The first byte
// picks the built-in profile and the window length; the longest valid UTF-8
// prefix of the rest is the text (the C API refuses other bytes before they
// reach the analyzer). Tokens must be non-empty UTF-8 terms whose spans lie
// inside the text, in position order; the entry that reuses its list must
// give the same tokens; and a window chosen for some of the text's own
// terms must hold its spans and be cut on character boundaries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fts/analyzer.h"
#include "fts/snippet_window.h"
#include "fts/tokenizer_config.h"
#include "sys/utf8_check.h"

namespace {

bool valid_utf8(std::string_view s) {
  return qe::is_valid_utf8(qe::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

bool continuation(std::string_view text, uint32_t at) {
  return at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80;
}

void check_tokens(std::string_view text, const std::vector<qe::Token>& tokens) {
  uint32_t position = 0;
  for (const qe::Token& t : tokens) {
    if (t.term.empty() || !valid_utf8(t.term)) std::abort();
    if (t.start > t.end || t.end > text.size()) std::abort();
    if (t.position < position) std::abort();
    position = t.position;
  }
}

void check_window(std::string_view text, const qe::SnippetRecord& cut, uint64_t window_length) {
  if (cut.start > cut.end || cut.end > text.size() || cut.source_length != text.size()) std::abort();
  // The end moves forward to a character boundary: at most three bytes more.
  if (cut.end - cut.start > window_length + 3) std::abort();
  if (continuation(text, cut.start) || continuation(text, cut.end)) std::abort();
  if (cut.text != text.substr(cut.start, cut.end - cut.start)) std::abort();
  for (const qe::MatchSpan& s : cut.spans)
    if (s.start < cut.start || s.end > cut.end || s.start >= s.end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned profile = data[0] % qe::kBuiltinTokenizerProfiles;
  const uint64_t window_length = 1 + data[0] / qe::kBuiltinTokenizerProfiles;
  const std::string text(reinterpret_cast<const char*>(data + 1), qe::utf8_valid_up_to(data + 1, size - 1));

  static const qe::Tokenizer tokenizers[] = {qe::make_tokenizer(qe::builtin_tokenizer_config(0)),
                                             qe::make_tokenizer(qe::builtin_tokenizer_config(1)),
                                             qe::make_tokenizer(qe::builtin_tokenizer_config(2))};
  const qe::Tokenizer& tokenizer = tokenizers[profile];
  const std::vector<qe::Token> tokens = qe::analyze_text(tokenizer, text);
  check_tokens(text, tokens);

  static std::vector<qe::Token> reused;  // keeps the buffers of the last input
  qe::analyze_text_into(tokenizer, text, reused);
  if (reused != tokens) std::abort();

  std::vector<std::string> terms;
  for (size_t i = 0; i < tokens.size() && terms.size() < 3; i += 2) terms.push_back(tokens[i].term);
  const std::vector<qe::MatchSpan> spans = qe::collect_snippet_term_spans(tokenizer, text, terms);
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].start >= spans[i].end || spans[i].end > text.size()) std::abort();
    if (i > 0 && spans[i].start < spans[i - 1].end) std::abort();
  }
  if (auto cut = qe::cut_snippet_window(tokenizer, text, terms, window_length)) check_window(text, *cut, window_length);
  return 0;
}
