/*
 * Turns an analyzer configuration into a fixed byte layout and hashes those bytes, so that equal
 * settings give equal 64-bit identities. The description is the single input of the hash, and a
 * setting left out of it cannot tell two configurations apart. A Tokenizer is made by hashing a
 * configuration and storing both together, while the reverse lookup rebuilds the built-in
 * configurations and compares their hashes.
 */
#include "fts/tokenizer_config.h"

#include <limits>

#include "sys/checksum.h"

namespace qe {

namespace {

// Counts and lengths that do not fit a u32 are written as its maximum.
uint32_t saturate_u32(size_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(v);
}

void append_text(Bytes& out, const std::string& text) {
  append_u32(out, saturate_u32(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

// Profile ids run one above the argument. An argument above 2 matches no branch and gets the same
// configuration as 0.
TokenizerConfig builtin_tokenizer_config(unsigned profile) {
  TokenizerConfig config;  // defaults are profile 0
  if (profile == 1) {
    config.profile_id = 2;
    config.stop_words = 0;
    config.stemming = 0;
    config.number_words = 0;
    config.drop_single_letter_parts = 0;
  } else if (profile == 2) {
    // Only the id differs from profile 0, and that alone gives this profile its own fingerprint.
    config.profile_id = 3;
  }
  return config;
}

Bytes describe_tokenizer(const TokenizerConfig& config) {
  Bytes out;
  out.reserve(256);
  out.insert(out.end(), kTokenizerDescriptionMagic, kTokenizerDescriptionMagic + 8);
  append_u16(out, 1);
  append_u16(out, config.fold_text);
  append_u16(out, 2);
  // The size without the terminating zero, here 6.
  append_u32(out, sizeof(kFoldUnicodeVersion) - 1);
  out.insert(out.end(), kFoldUnicodeVersion, kFoldUnicodeVersion + sizeof(kFoldUnicodeVersion) - 1);
  append_u16(out, config.stop_words);
  append_u32(out, config.stop_words != 0 ? kStopWordCount : 0);
  append_u16(out, config.stemming);
  append_u8(out, config.split_compounds);
  append_u8(out, config.join_compound_parts);
  append_u8(out, config.number_words);
  append_u8(out, config.drop_single_letter_parts);
  append_u16(out, config.profile_id);
  append_u32(out, saturate_u32(config.token_sequences.size()));
  // The map iterates in key order, so insertion order does not change the bytes. Length prefixes
  // keep the keys {"ab", "c"} and {"a", "bc"} apart.
  for (const auto& [key, replacement] : config.token_sequences) {
    append_u32(out, saturate_u32(key.size()));
    for (const auto& term : key) append_text(out, term);
    append_text(out, replacement);
  }
  return out;
}

uint64_t hash_tokenizer_descriptor(const TokenizerConfig& config) {
  Bytes description = describe_tokenizer(config);
  return xxh3_64(description.data(), description.size());
}

uint64_t compute_tokenizer_fingerprint(const TokenizerConfig& config) {
  return hash_tokenizer_descriptor(config);
}

Tokenizer make_tokenizer(TokenizerConfig config) {
  // Hashed first, because the next line moves the configuration away.
  uint64_t fingerprint = hash_tokenizer_descriptor(config);
  return Tokenizer(fingerprint, std::move(config));
}

std::optional<unsigned> builtin_tokenizer_profile(uint64_t fingerprint) {
  for (unsigned profile = 0; profile < kBuiltinTokenizerProfiles; ++profile) {
    if (compute_tokenizer_fingerprint(builtin_tokenizer_config(profile)) == fingerprint) return profile;
  }
  return std::nullopt;
}

}  // namespace qe
