#include "fts/fold.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include "fts/char_class_data.h"
#include "fts/char_classes.h"
#include "fts/fold_table.h"

namespace qe {
namespace {

TEST(FoldTable, CommittedTableHasExpectedShapeAndDigests) {
  ASSERT_EQ(kFoldEntryCount, 8620u);
  ASSERT_EQ(kFoldTextBytes, 17573u);
  EXPECT_EQ(kFoldCodePoints[0], 0x41u);
  EXPECT_EQ(kFoldCodePoints[kFoldEntryCount - 1], 0xE01EEu);
  EXPECT_EQ(kFoldBoundaries[0], 0u);
  EXPECT_EQ(kFoldBoundaries[kFoldEntryCount], 17573u);
  size_t empty = 0, single = 0, multi = 0;
  for (size_t i = 0; i < kFoldEntryCount; ++i) {
    if (i > 0) {
      ASSERT_LT(kFoldCodePoints[i - 1], kFoldCodePoints[i]) << i;
    }
    ASSERT_LE(kFoldBoundaries[i], kFoldBoundaries[i + 1]) << i;
    size_t chars = 0;
    for (uint32_t b = kFoldBoundaries[i]; b < kFoldBoundaries[i + 1]; ++b) {
      chars += (kFoldText[b] & 0xC0) != 0x80;
    }
    // Each replacement starts on a character boundary.
    if (kFoldBoundaries[i] < kFoldTextBytes) {
      ASSERT_NE(kFoldText[kFoldBoundaries[i]] & 0xC0, 0x80) << i;
    }
    (chars == 0 ? empty : chars == 1 ? single : multi)++;
  }
  EXPECT_EQ(empty, 1946u);
  EXPECT_EQ(multi, 1162u);
  EXPECT_EQ(single, 5512u);
  EXPECT_EQ(XXH3_64bits(kFoldCodePoints, sizeof(kFoldCodePoints)), 17840005407779295795ull);
  EXPECT_EQ(XXH3_64bits(kFoldBoundaries, sizeof(kFoldBoundaries)), 11753327853692813516ull);
  EXPECT_EQ(XXH3_64bits(kFoldText, sizeof(kFoldText)), 1679762822238838825ull);
}

TEST(CharClassTables, CommittedTablesHaveExpectedDigests) {
  const std::pair<std::span<const CodePointRange>, uint64_t> tables[] = {
      {kAlphabeticRanges, 11811157951889566635ull},
      {kLowercaseRanges, 14336864299299763049ull},
      {kUppercaseRanges, 15289009164719306439ull},
      {kNumericRanges, 3149273124481000666ull},
  };
  // Range tables are stored as pairs of u32 (little-endian on every target).
  for (auto [ranges, digest] : tables) {
    for (size_t i = 0; i < ranges.size(); ++i) {
      ASSERT_LE(ranges[i].first, ranges[i].last);
      if (i > 0) {
        ASSERT_LT(ranges[i - 1].last + 1, ranges[i].first);
      }
    }
    EXPECT_EQ(XXH3_64bits(ranges.data(), ranges.size_bytes()), digest);
  }
}

TEST(FoldTable, LookupFindsEveryEntryAndNothingBetween) {
  for (size_t i = 0; i < kFoldEntryCount; ++i) {
    char32_t c = kFoldCodePoints[i];
    auto rep = fold_code_point(c);
    ASSERT_TRUE(rep) << i;
    ASSERT_EQ(rep->data(), reinterpret_cast<const char*>(kFoldText) + kFoldBoundaries[i]);
    ASSERT_EQ(rep->size(), kFoldBoundaries[i + 1] - kFoldBoundaries[i]);
    if (i + 1 < kFoldEntryCount && kFoldCodePoints[i + 1] != c + 1) {
      ASSERT_FALSE(fold_code_point(c + 1)) << i;
    }
  }
}

TEST(CharClasses, UnicodeFourteenClasses) {
  EXPECT_TRUE(is_word_char(0xAA));      // feminine ordinal: alphabetic
  EXPECT_TRUE(is_word_char(0xB2));      // superscript two: No
  EXPECT_FALSE(is_word_char(0xA9));     // copyright sign
  EXPECT_TRUE(is_word_char(0x0660));    // Arabic-Indic digit zero: Nd
  EXPECT_TRUE(is_numeric_char(0x2167)); // Roman numeral eight: Nl
  EXPECT_FALSE(is_word_char(0x4E00));   // ideographs are never word characters
  EXPECT_TRUE(is_ideographic_char(0x4E00));
  EXPECT_FALSE(is_word_char(0x3000));   // ideographic space
  EXPECT_FALSE(is_word_char(0x1F600));  // emoji
  EXPECT_TRUE(is_word_char(0x1E000));   // Glagolitic combining letter, Alphabetic in 14.0
  EXPECT_FALSE(is_word_char(0x1E030));  // Cyrillic modifier letter, new in 15.0
  EXPECT_FALSE(is_word_char(0x11F04));  // Kawi letter, new in 15.0
  EXPECT_TRUE(is_lower_case_char(0x00E9));
  EXPECT_TRUE(is_upper_case_char(0x00C9));
  EXPECT_TRUE(is_upper_case_char(0x24B6));  // circled capital A: Uppercase, not Lu
  EXPECT_FALSE(is_lower_case_char(0x00C9));
  for (char32_t c : U"#&'+-.@_") EXPECT_EQ(is_joiner_char(c), c != 0);
  EXPECT_FALSE(is_joiner_char(U'!'));
}

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TEST(Fold, SingleCharacterAndTokenTextDiffer) {
  struct Case {
    char32_t c;
    char32_t single;          // fold_char_single
    std::u32string_view text; // fold_token_text with the switch on
  };
  const Case cases[] = {
      {U'A', U'A', U"a"},              // ASCII capitals stay for the classes
      {U'z', U'z', U"z"},
      {0x00C9, U'e', U"e"},            // accent removed
      {0x00DF, 0x00DF, U"ss"},         // two characters: unchanged when single
      {0x0301, 0x0301, U""},           // combining accent folds to nothing
      {0xFB01, 0xFB01, U"fi"},
      {0x2460, U'1', U"1"},
      {0x3042, 0x3042, U"\u3042"},     // not in the table
      {0x304C, 0x304C, U"\u304C"},     // precomposed kana keep their sound mark
      {0xFF9E, 0x3099, U"\u3099"},     // halfwidth voiced mark
      {0x309B, U' ', U" "},            // the spacing sound marks fold to a space
      {0x309C, U' ', U" "},
      {0x1171E, 0x1171E, U""},
      {0xE01EF, 0xE01EF, U"\U000E01EF"},  // past the end of the table
      {0x2019, U'\'', U"'"},           // look-alikes
      {0xFF07, U'\'', U"'"},
      {0x02BC, U'\'', U"'"},
      {0x2011, U'-', U"-"},
      {0xFE63, U'-', U"-"},
      {0xFF21, U'a', U"a"},            // fullwidth A
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<uint32_t>(c.c)));
    EXPECT_EQ(fold_char_single(c.c), c.single);
    EXPECT_EQ(fold_token_text(true, utf8({&c.c, 1})), utf8(c.text));
  }
  EXPECT_FALSE(fold_code_point(0x40));
  EXPECT_EQ(fold_code_point(0x41), "a");
  EXPECT_EQ(fold_code_point(0x0301), "");
  EXPECT_FALSE(fold_code_point(0xE01EF));
  EXPECT_EQ(fold_code_point(0xE01EE), "");
  EXPECT_FALSE(fold_code_point(0x10FFFF));
}

TEST(Fold, TokenTextWithSwitchOffIsACopy) {
  const std::string strasse = "Stra\xC3\x9F" "e";
  EXPECT_EQ(fold_token_text(false, strasse), strasse);
  EXPECT_EQ(fold_token_text(true, strasse), "strasse");
  EXPECT_EQ(fold_token_text(true, "Caf\xC3\xA9 D\xE2\x80\x99O"), "cafe d'o");
  EXPECT_EQ(fold_token_text(true, ""), "");
}

}  // namespace
}  // namespace qe
