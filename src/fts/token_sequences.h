// Builds a configuration's token-sequence map from canonical terms and their
// surface forms: each surface form is analyzed into its key (the terms the
// analyzer matches sequences against) and maps to its canonical term.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "fts/text_analysis_error.h"
#include "fts/tokenizer_config.h"
#include "sys/result.h"

namespace qe {

// Most terms a surface form may analyze into.
inline constexpr size_t kMaxSurfaceFormTerms = 8;

struct VocabularyEntry {
  std::string canonical;
  std::vector<std::string> surface_forms;
};

// The configuration with the entries added to its map and max_sequence_tokens
// raised to the longest key. Refuses an empty canonical term, a surface form
// of no terms (or with a position no sequence can match, such as a dropped
// single-letter part) or of more than eight, and a surface form whose key
// another canonical term already holds.
[[nodiscard]] Result<TokenizerConfig, TextAnalysisError> add_token_sequences(
    TokenizerConfig config, std::span<const VocabularyEntry> entries);

}  // namespace qe
