// The analyzer: one UTF-8 text to an ordered list of tokens under a
// configuration, the same way for documents and for queries. A pure function
// of configuration and text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fts/text_analysis_error.h"
#include "fts/token.h"
#include "fts/tokenizer_config.h"
#include "sys/result.h"

namespace qe {

// Longest query text accepted (bytes).
inline constexpr uint64_t kMaxAnalyzedTextBytes = 4294967295ull;

// The 33 stop words, in byte order.
inline constexpr std::string_view kStopWords[kStopWordCount] = {
    "a",    "an",   "and",  "are",   "as",   "at",    "be",    "but",  "by",   "for",  "if",
    "in",   "into", "is",   "it",    "no",   "not",   "of",    "on",   "or",   "such", "that",
    "the",  "their", "then", "there", "these", "they", "this", "to",   "was",  "will", "with"};

[[nodiscard]] bool is_stop_word(std::string_view term);

// The pipeline over text that is valid UTF-8 (checked where it entered the
// system). Never fails; an empty text gives an empty list.
[[nodiscard]] std::vector<Token> run_text_analyzer(const TokenizerConfig& config,
                                                   std::string_view text);

[[nodiscard]] inline std::vector<Token> analyze_text(const Tokenizer& tokenizer,
                                                     std::string_view text) {
  return run_text_analyzer(tokenizer.config(), text);
}

// Same tokens, written into out (replacing its contents). Calling it with the
// same list for document after document reuses the list and its terms'
// buffers.
void run_text_analyzer_into(const TokenizerConfig& config, std::string_view text,
                            std::vector<Token>& out);

inline void analyze_text_into(const Tokenizer& tokenizer, std::string_view text,
                              std::vector<Token>& out) {
  run_text_analyzer_into(tokenizer.config(), text, out);
}

// A kept token's term and position.
struct AnalyzedTerm {
  std::string_view term;
  uint32_t position = 0;
};

// The (term, position) pairs of the tokens run_text_analyzer gives, in no
// particular order and possibly repeated, for callers that group them
// anyway: no token list is ordered or built. `use(context, terms)` is called
// once; the views last until it returns.
void run_text_analyzer_terms(const TokenizerConfig& config, std::string_view text,
                             void (*use)(void* context, std::span<const AnalyzedTerm> terms), void* context);

template <class Use>
void with_analyzed_terms(const TokenizerConfig& config, std::string_view text, Use&& use) {
  run_text_analyzer_terms(
      config, text,
      [](void* context, std::span<const AnalyzedTerm> terms) { (*static_cast<std::remove_reference_t<Use>*>(context))(terms); },
      &use);
}

// Entry for caller bytes (query text from the C API): refuses texts of 2^32
// bytes or more and bytes that are not UTF-8.
[[nodiscard]] Result<std::vector<Token>, TextAnalysisError> analyze_query_text(
    const Tokenizer& tokenizer, const uint8_t* data, size_t len);

// The terms a token-sequence key is matched against: per position, the term
// of the first primary record made by cutting and splitting the text (before
// stop words and stemming). Nothing when a position has no such record (a
// dropped single-letter part, a word that folds to nothing): no window over
// that position can ever match.
[[nodiscard]] std::optional<std::vector<std::string>> sequence_key_terms(
    const TokenizerConfig& config, std::string_view text);

}  // namespace qe
