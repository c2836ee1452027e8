// Test helper: two lexical maps hold the same thing as a reader sees it,
// list numbers and the byte estimate included.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "fts/lexical_map.h"

namespace qe {

inline void expect_same_lexical_map(const LexicalMap& got, const LexicalMap& want) {
  ASSERT_EQ(got.row_count(), want.row_count());
  ASSERT_EQ(got.key_count(), want.key_count());
  ASSERT_EQ(got.list_count(), want.list_count());
  EXPECT_EQ(got.free_lists(), want.free_lists());
  EXPECT_EQ(got.field_lengths(), want.field_lengths());
  EXPECT_EQ(got.estimated_bytes(), want.estimated_bytes());
  EXPECT_EQ(got.estimated_bytes(), estimate_lexical_map_bytes(got));
  for (const LexicalMapEntry& e : collect_lexical_map_postings(want)) {
    ASSERT_EQ(got.find_list(e.key.term, e.key.field), e.list) << e.key.term;
    EXPECT_EQ(got.list_postings(e.list), want.list_postings(e.list)) << e.key.term;
  }
}

}  // namespace qe
