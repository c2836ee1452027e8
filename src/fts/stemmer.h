// The English stemmer (Snowball English, "Porter2"), so that inflected forms
// of an English word meet in one term.
#pragma once

#include <string>
#include <string_view>

namespace qe {

// Stem of a term of valid UTF-8. Terms of fewer than three characters and
// terms that match no rule come back unchanged. Never fails.
[[nodiscard]] std::string stem_english(std::string_view term);

// Same, written into out (replacing its contents; reuses its capacity).
void stem_english_into(std::string_view term, std::string& out);

// Same, replacing term by its stem.
void stem_english_in_place(std::string& term);

}  // namespace qe
