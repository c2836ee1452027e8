// Analyzer configuration, its canonical byte description and its 64-bit
// fingerprint (the tokenizer half of an epoch identity).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/bytes.h"

namespace qe {

// Orders term lists element by element, each element by bytes, a prefix
// first (std::vector's own order); also compares against a list of views so
// that the analyzer can look keys up without building strings.
struct TermListLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](std::string_view x, std::string_view y) { return x < y; });
  }
};

// Key: a list of one or more analyzed terms. Value: the replacement term.
using TokenSequenceMap = std::map<std::vector<std::string>, std::string, TermListLess>;

struct TokenizerConfig {
  TokenSequenceMap token_sequences;
  uint64_t max_sequence_tokens = 0;  // 0 behaves as 1; not part of the fingerprint
  uint16_t profile_id = 1;
  uint16_t fold_text = 1;
  uint16_t stop_words = 1;
  uint16_t stemming = 1;
  uint8_t split_compounds = 1;
  uint8_t join_compound_parts = 1;
  uint8_t number_words = 1;
  uint8_t drop_single_letter_parts = 1;
};

// A configuration paired with its fingerprint; immutable once made.
class Tokenizer {
 public:
  uint64_t fingerprint() const { return fingerprint_; }
  const TokenizerConfig& config() const { return config_; }

 private:
  friend Tokenizer make_tokenizer(TokenizerConfig config);
  Tokenizer(uint64_t fingerprint, TokenizerConfig config)
      : fingerprint_(fingerprint), config_(std::move(config)) {}
  uint64_t fingerprint_;
  TokenizerConfig config_;
};

inline constexpr char kTokenizerDescriptionMagic[8] = {'Q', 'E', 'T', 'O', 'K', 'E', 'P', '1'};
inline constexpr size_t kTokenizerDescriptionHeaderBytes = 42;
inline constexpr uint32_t kStopWordCount = 33;
inline constexpr char kFoldUnicodeVersion[] = "14.0.0";
inline constexpr unsigned kBuiltinTokenizerProfiles = 3;

// Built-in configuration of a C API tokenizer_profile (0, 1 or 2); profiles
// beyond 2 are the caller's to refuse. Profile 0 is the default.
[[nodiscard]] TokenizerConfig builtin_tokenizer_config(unsigned profile);

// The canonical description that the fingerprint hashes ("QETOKEP1" header,
// then the sequence-map entries in key order).
[[nodiscard]] Bytes describe_tokenizer(const TokenizerConfig& config);

// XXH3-64 (seed 0) of the description. Never fails.
[[nodiscard]] uint64_t hash_tokenizer_descriptor(const TokenizerConfig& config);
[[nodiscard]] uint64_t compute_tokenizer_fingerprint(const TokenizerConfig& config);

[[nodiscard]] Tokenizer make_tokenizer(TokenizerConfig config);

// The built-in profile (0, 1 or 2, tried in that order) whose fingerprint is
// the given tokenizer identity; nothing when none matches (the caller reports
// an unsupported tokenizer epoch).
[[nodiscard]] std::optional<unsigned> builtin_tokenizer_profile(uint64_t fingerprint);

}  // namespace qe
