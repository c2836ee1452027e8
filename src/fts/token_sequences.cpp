#include "fts/token_sequences.h"

#include <algorithm>

#include "fts/analyzer.h"

namespace qe {

Result<TokenizerConfig, TextAnalysisError> add_token_sequences(
    TokenizerConfig config, std::span<const VocabularyEntry> entries) {
  // Surface forms are cut with the configuration's own switches; its map
  // plays no part in cutting them.
  TokenizerConfig cutter = config;
  cutter.token_sequences.clear();
  for (const VocabularyEntry& entry : entries) {
    if (entry.canonical.empty()) return Err(VocabularyError::empty_canonical_term());
    for (const std::string& surface : entry.surface_forms) {
      // A surface form with a position that no window can cover (say a
      // dropped single-letter part) could never match: it has no usable terms.
      std::optional<std::vector<std::string>> terms = sequence_key_terms(cutter, surface);
      if (!terms || terms->empty()) return Err(VocabularyError::surface_form_without_terms(surface));
      std::vector<std::string> key = std::move(*terms);
      if (key.size() > kMaxSurfaceFormTerms) {
        return Err(VocabularyError::too_many_terms(surface, key.size(), kMaxSurfaceFormTerms));
      }
      const uint64_t length = key.size();
      auto [it, inserted] = config.token_sequences.try_emplace(std::move(key), entry.canonical);
      if (!inserted && it->second != entry.canonical) {
        return Err(VocabularyError::surface_form_claimed(surface, it->second, entry.canonical));
      }
      config.max_sequence_tokens = std::max(config.max_sequence_tokens, length);
    }
  }
  return config;
}

}  // namespace qe
