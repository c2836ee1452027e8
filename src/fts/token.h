// One analyzer output: a term with its byte span, position and kind.
#pragma once

#include <cstdint>
#include <string>

namespace qe {

enum class TokenKind : uint8_t {
  Word = 0,       // cut from the text; no digit, numeric character or joiner
  Literal = 1,    // cut from the text with a digit, numeric character or joiner;
                  // ideographic tokens; the whole text of a compound word
  Synthetic = 3,  // made by the analyzer: joined parts, sequence replacements, number words
};

struct Token {
  std::string term;       // valid UTF-8, never empty
  uint32_t start = 0;     // byte span [start, end) in the analyzed text
  uint32_t end = 0;
  uint32_t position = 0;  // counted from 0
  TokenKind kind = TokenKind::Word;

  bool operator==(const Token&) const = default;
};

}  // namespace qe
