/*
 * Tests a character against one sorted range table per property, all through a single search.
 */
#include "fts/char_classes.h"

#include <span>

#include "fts/char_class_data.h"

namespace qe {

namespace {

// Finds the first range ending at or after c, then checks its start. Ranges must ascend without
// overlap: with 10-20 and 30-40, 25 lands on the second and fails.
bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) {
  size_t lo = 0, hi = ranges.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (ranges[mid].last < c) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < ranges.size() && ranges[lo].first <= c;
}

}  // namespace

bool has_alphabetic_property(char32_t c) { return in_ranges(kAlphabeticRanges, c); }
bool has_lowercase_property(char32_t c) { return in_ranges(kLowercaseRanges, c); }
bool has_uppercase_property(char32_t c) { return in_ranges(kUppercaseRanges, c); }
bool in_numeric_category(char32_t c) { return in_ranges(kNumericRanges, c); }

}  // namespace qe
