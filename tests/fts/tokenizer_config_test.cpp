/*
 * Pins the byte layout that describes a tokenizer configuration and the fingerprint taken from it,
 * which is the 64-bit XXH3 hash of those bytes. The expected bytes are built here by hand,
 * independently of describe_tokenizer, so a changed width, order or value shows up as a
 * difference. A description is a 42-byte header followed by the token sequence entries in key
 * order. Any change to this layout changes the fingerprints as well.
 */
#include "fts/tokenizer_config.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>

namespace qe {
namespace {

// The 42-byte header, written out field by field.
Bytes header(uint16_t fold, uint16_t stop, uint32_t stop_count, uint16_t stem, uint8_t split,
             uint8_t join, uint8_t numbers, uint8_t drop, uint16_t profile, uint32_t entries) {
  // Numbers are written low byte first. The fold switch lands at offset 10, the stop word switch
  // at 24 and its count at 26, the stem switch at 30, four single-byte switches from 32, the
  // profile id at 36 and the entry count at 38.
  Bytes b = {'Q', 'E', 'T', 'O', 'K', 'E', 'P', '1',
             0x01, 0x00, static_cast<uint8_t>(fold), static_cast<uint8_t>(fold >> 8),
             0x02, 0x00, 0x06, 0x00, 0x00, 0x00, '1', '4', '.', '0', '.', '0',
             static_cast<uint8_t>(stop), static_cast<uint8_t>(stop >> 8)};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(stop_count >> (8 * i)));
  b.push_back(static_cast<uint8_t>(stem));
  b.push_back(static_cast<uint8_t>(stem >> 8));
  b.insert(b.end(), {split, join, numbers, drop});
  b.push_back(static_cast<uint8_t>(profile));
  b.push_back(static_cast<uint8_t>(profile >> 8));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(entries >> (8 * i)));
  return b;
}

// Writes a text as a four-byte length, low byte first, and then its bytes without a terminator, so
// "new" takes 7 bytes. The length keeps neighbouring texts from running together.
void add_text(Bytes& b, std::string_view text) {
  uint32_t n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
  b.insert(b.end(), text.begin(), text.end());
}

uint64_t hash(const Bytes& b) { return XXH3_64bits(b.data(), b.size()); }

TEST(TokenizerConfig, BuiltinProfilesDescribeAndHashByteForByte) {
  // The profile id in the header is one above the index passed to builtin_tokenizer_config, so
  // index 0 is written as 1.
  const Bytes expected[3] = {header(1, 1, 33, 1, 1, 1, 1, 1, 1, 0),
                             header(1, 0, 0, 0, 1, 1, 0, 0, 2, 0),
                             header(1, 1, 33, 1, 1, 1, 1, 1, 3, 0)};
  uint64_t fingerprints[3];
  for (unsigned p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    TokenizerConfig config = builtin_tokenizer_config(p);
    EXPECT_TRUE(config.token_sequences.empty());
    EXPECT_EQ(config.max_sequence_tokens, 0u);
    Bytes description = describe_tokenizer(config);
    ASSERT_EQ(description.size(), 42u);
    EXPECT_EQ(description, expected[p]);
    fingerprints[p] = compute_tokenizer_fingerprint(config);
    EXPECT_EQ(fingerprints[p], hash(expected[p]));
    // Both hashing functions and the finished tokenizer must agree with the hash of the
    // handwritten bytes.
    EXPECT_EQ(hash_tokenizer_descriptor(config), fingerprints[p]);
    Tokenizer tokenizer = make_tokenizer(config);
    EXPECT_EQ(tokenizer.fingerprint(), fingerprints[p]);
    EXPECT_EQ(tokenizer.config().profile_id, p + 1);
  }
  for (unsigned p = 0; p < 3; ++p) EXPECT_EQ(builtin_tokenizer_profile(fingerprints[p]), p);
  // One flipped bit makes a fingerprint that belongs to no built-in profile, and the lookup
  // answers with an empty optional.
  EXPECT_FALSE(builtin_tokenizer_profile(fingerprints[0] ^ 1));
  EXPECT_NE(fingerprints[0], fingerprints[1]);
  EXPECT_NE(fingerprints[0], fingerprints[2]);
  EXPECT_NE(fingerprints[1], fingerprints[2]);
  // Profiles 0 and 2 differ only in the profile id at offset 36.
  Bytes d0 = describe_tokenizer(builtin_tokenizer_config(0));
  Bytes d2 = describe_tokenizer(builtin_tokenizer_config(2));
  // Offset 36 is the low byte of the profile id, 1 against 3. The comparison demands a difference
  // there and equality at the other 41 offsets, including the id's high byte.
  for (size_t i = 0; i < 42; ++i) EXPECT_EQ(d0[i] == d2[i], i != 36) << i;
}

TEST(TokenizerConfig, SwitchValuesAreWrittenAsStored) {
  TokenizerConfig config = builtin_tokenizer_config(0);
  config.stop_words = 0;
  Bytes off = describe_tokenizer(config);
  // Offsets 24 and 26 hold the stop word switch and the stop word count; switching the words off
  // must clear the count too.
  EXPECT_EQ(load_u16(off.data() + 24), 0u);
  EXPECT_EQ(load_u32(off.data() + 26), 0u);
  config.stop_words = 7;  // any nonzero value means 33 stop words in force
  config.fold_text = 0;
  config.split_compounds = 0;
  Bytes on = describe_tokenizer(config);
  // The switch is written as the 7 that was stored, not reduced to 1, so two configurations that
  // both enable stop words can still have different fingerprints.
  EXPECT_EQ(on, header(0, 7, 33, 1, 0, 1, 1, 1, 1, 0));
}

TEST(TokenizerConfig, MaxSequenceTokensIsNotHashed) {
  TokenizerConfig a = builtin_tokenizer_config(0);
  TokenizerConfig b = a;
  // Equal fingerprints therefore say nothing about whether this member is equal.
  b.max_sequence_tokens = 5;
  EXPECT_EQ(compute_tokenizer_fingerprint(a), compute_tokenizer_fingerprint(b));
}

TEST(TokenizerConfig, SequenceEntriesAreHashedInKeyOrder) {
  TokenizerConfig config = builtin_tokenizer_config(0);
  config.token_sequences[{"new", "york"}] = "newyork";
  Bytes one = describe_tokenizer(config);
  ASSERT_EQ(one.size(), 42u + 30u);  // 4 + (4 + 3) + (4 + 4) + (4 + 7)
  Bytes expected = header(1, 1, 33, 1, 1, 1, 1, 1, 1, 1);
  // An entry starts with the number of terms in its key, then come the key terms and last the
  // canonical term, each with its own length.
  expected.insert(expected.end(), {2, 0, 0, 0});
  add_text(expected, "new");
  add_text(expected, "york");
  add_text(expected, "newyork");
  EXPECT_EQ(one, expected);

  // Inserted out of order: written as ["a"], ["a", "b"], ["b"] (a prefix first).
  TokenizerConfig first = builtin_tokenizer_config(0);
  first.token_sequences[{"b"}] = "x";
  first.token_sequences[{"a", "b"}] = "y";
  first.token_sequences[{"a"}] = "z";
  TokenizerConfig second = builtin_tokenizer_config(0);
  second.token_sequences[{"a"}] = "z";
  second.token_sequences[{"a", "b"}] = "y";
  second.token_sequences[{"b"}] = "x";
  Bytes ordered = header(1, 1, 33, 1, 1, 1, 1, 1, 1, 3);
  ordered.insert(ordered.end(), {1, 0, 0, 0});
  add_text(ordered, "a");
  add_text(ordered, "z");
  ordered.insert(ordered.end(), {2, 0, 0, 0});
  add_text(ordered, "a");
  add_text(ordered, "b");
  add_text(ordered, "y");
  ordered.insert(ordered.end(), {1, 0, 0, 0});
  add_text(ordered, "b");
  add_text(ordered, "x");
  EXPECT_EQ(describe_tokenizer(first), ordered);
  EXPECT_EQ(compute_tokenizer_fingerprint(first), hash(ordered));
  // Both maps hold the same entries but were filled in opposite orders, so the fingerprint depends
  // on content and not on insertion order.
  EXPECT_EQ(compute_tokenizer_fingerprint(second), hash(ordered));
}

}  // namespace
}  // namespace qe
