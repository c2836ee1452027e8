// LexicalFilterError: per-source selected-row sets that do not fit the
// lexical view they are meant for.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "sys/error.h"

namespace qe {

// ErrorVariant takes this struct as its list of alternatives, and each one words its own message
// from the numbers it carries, so BitmapCount{3, 4} reads "lexical filter supplied 3 segment
// bitmaps, expected 4".
struct LexicalFilterErrorVariants {
  struct BitmapCount {
    uint64_t supplied = 0, expected = 0;
    std::string message() const {
      return "lexical filter supplied " + std::to_string(supplied) + " segment bitmaps, expected " +
             std::to_string(expected);
    }
  };
  // Keeps the segment's row count beside the offending row, so the text shows both sides of the
  // mismatch.
  struct RowOutsideSegment {
    uint32_t row = 0;
    uint64_t segment = 0;
    uint32_t rows = 0;
    std::string message() const {
      return "lexical filter row " + std::to_string(row) + " is outside segment " + std::to_string(segment) +
             " row count " + std::to_string(rows);
    }
  };
  using Value = std::variant<BitmapCount, RowOutsideSegment>;
};

class LexicalFilterError final : public ErrorVariant<LexicalFilterErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
};

}  // namespace qe
