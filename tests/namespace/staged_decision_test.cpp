/*
 * Checks the binary form of a staged decision and the transaction identities it is built from. The
 * decision tests encode a small decision, then either decode it back, damage its bytes, or hand
 * the encoder values it must refuse. Damaged bytes usually get a fresh checksum so that the
 * decoder reaches the structural check being tested. The identity tests pin bit layouts, hashes
 * and text parsing to fixed values, so a change in any of them shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "namespace/staged_decision.h"
#include "namespace/transaction_identity.h"
#include "namespace_test_support.h"
#include "sys/checksum.h"

namespace qe {
namespace {

using namespace_test::io_text;

// The top 32 bits are 7, the low 32 bits are 42 and the 64 bits between are zero.
constexpr TransactionId kTx = (TransactionId{7} << 96) | 42;

// Only the identity and the sequence range vary between tests; the transaction id is fixed, so
// participants built here agree on it unless a test changes it.
TransactionBinding binding(unsigned __int128 identity, uint64_t first = 1, uint64_t last = 1) {
  return TransactionBinding{kTx, identity, first, last, 0x1234, 9};
}

StagedDecision one_participant(std::string name = "a") {
  StagedDecision decision;
  decision.participants.emplace(std::move(name), StagedParticipant{staged_manifest_file_name(kTx), binding(5)});
  return decision;
}

// Replaces the trailing 8-byte checksum with one computed over the edited bytes. The old sum must
// go first, because the hash covers everything before it and not itself.
Bytes resealed(Bytes bytes) {
  bytes.erase(bytes.end() - 8, bytes.end());
  append_u64(bytes, xxh3_64(bytes.data(), bytes.size()));
  return bytes;
}

TEST(StagedDecision, LengthFormulaAndRoundTrip) {
  const StagedDecision decision = one_participant();
  auto encoded = encode_staged_decision(decision);
  ASSERT_TRUE(encoded.ok()) << encoded.error().message();
  const size_t manifest_name = staged_manifest_file_name(kTx).size();
  // The bracketed part is one participant: the 1 is the length of the name "a", and the two 2s are
  // fixed overhead beside the two names. The closing 8 is the checksum.
  EXPECT_EQ(encoded.value().size(), 8 + 4 + (2 + 1 + 2 + manifest_name + 64) + 4 + 16 + 8);
  auto decoded = decode_staged_decision("r/.qe-namespaces", encoded.value());
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded.value(), decision);
}

TEST(StagedDecision, CanonicalRefusals) {
  StagedDecision two = one_participant("a");
  two.participants.emplace("b", StagedParticipant{staged_manifest_file_name(kTx), binding(6)});
  Bytes bytes = encode_staged_decision(two).value();

  // Entries swapped into descending name order (same lengths, same bytes).
  const size_t entry = 2 + 1 + 2 + staged_manifest_file_name(kTx).size() + 64;
  Bytes swapped = bytes;
  std::copy(bytes.begin() + 12 + entry, bytes.begin() + 12 + 2 * entry, swapped.begin() + 12);
  std::copy(bytes.begin() + 12, bytes.begin() + 12 + entry, swapped.begin() + 12 + entry);
  EXPECT_EQ(io_text(decode_staged_decision("p", resealed(swapped)).error()), "noncanonical staged decision");

  Bytes extra = bytes;
  // Puts one surplus byte just before the checksum, so the content parses but does not end where
  // it should.
  extra.insert(extra.end() - 8, 0);
  EXPECT_EQ(io_text(decode_staged_decision("p", resealed(extra)).error()), "noncanonical staged decision");
  Bytes fewer = bytes;
  // The ninth byte from the end is the last one before the checksum, so the content is one byte
  // short.
  fewer.erase(fewer.end() - 9);
  EXPECT_EQ(io_text(decode_staged_decision("p", resealed(fewer)).error()), "truncated staged decision");

  Bytes empty = bytes;
  // The count at offset 8 is zeroed and both entries are cut out, so count and length still agree
  // and the emptiness itself is what gets refused.
  store_u32(empty.data() + 8, 0);
  empty.erase(empty.begin() + 12, empty.begin() + 12 + 2 * entry);
  EXPECT_EQ(io_text(decode_staged_decision("p", resealed(empty)).error()), "empty staged decision");

  Bytes bad_sum = bytes;
  // Not resealed on purpose: flipping one bit of the stored sum must fail the checksum test.
  bad_sum.back() ^= 1;
  EXPECT_EQ(io_text(decode_staged_decision("p", bad_sum).error()), "staged checksum/version");
}

TEST(StagedDecision, EncoderRefusals) {
  struct Case {
    const char* what;
    StagedDecision decision;
    std::string error;
  };
  // Builds a valid one-participant decision and applies a single change to it, so each case has
  // one reason to fail.
  auto with = [](auto change) {
    StagedDecision d = one_participant();
    change(d.participants.begin()->second);
    return d;
  };
  StagedDecision other_tx = one_participant("a");
  TransactionBinding b = binding(6);
  // Names and identities differ between the two participants, leaving the mismatched transaction
  // id as the cause of the refusal.
  b.transaction_id = kTx + 1;
  other_tx.participants.emplace("b", StagedParticipant{staged_manifest_file_name(kTx), b});
  StagedDecision same_identity = one_participant("a");
  // Both participants carry identity 5 under different names; identities must be unique within a
  // decision.
  same_identity.participants.emplace("b", StagedParticipant{staged_manifest_file_name(kTx), binding(5)});
  StagedDecision bad_name;
  bad_name.participants.emplace("_a", StagedParticipant{staged_manifest_file_name(kTx), binding(5)});

  const Case cases[] = {
      {"empty", StagedDecision{}, "empty staged decision"},
      {"differing ids", other_tx, "staged participant identity or manifest"},
      {"repeated identity", same_identity, "staged participant identity or manifest"},
      {"bad name", bad_name, "staged participant identity or manifest"},
      {"manifest prefix", with([](StagedParticipant& p) { p.staged_manifest_name = "manifest-1"; }),
       "staged participant identity or manifest"},
      {"manifest dots", with([](StagedParticipant& p) { p.staged_manifest_name = ".qe-manifest-1..2"; }),
       "staged participant identity or manifest"},
      {"range 0xFFFFFFFF", with([](StagedParticipant& p) { p.binding.last_prepared_sequence = 0x100000000ull; }),
       "transaction binding"},
      {"first 0", with([](StagedParticipant& p) { p.binding.first_prepared_sequence = 0; }), "transaction binding"},
      {"generation 0", with([](StagedParticipant& p) { p.binding.staged_manifest_generation = 0; }),
       "transaction binding"},
  };
  for (const Case& c : cases) {
    auto encoded = encode_staged_decision(c.decision);
    ASSERT_FALSE(encoded.ok()) << c.what;
    // The encoder is given no path, so its errors carry the fixed name .qe-namespaces, unlike the
    // decoder, which takes a path argument.
    EXPECT_EQ(encoded.error().message(), "store I/O .qe-namespaces: " + c.error) << c.what;
  }
  // Largest range accepted. With first = 1, a last of 0xFFFFFFFF gives a difference of 0xFFFFFFFE,
  // while 0x100000000 in the table above gives 0xFFFFFFFF and is refused.
  StagedDecision widest = with([](StagedParticipant& p) { p.binding.last_prepared_sequence = 0xFFFFFFFFull; });
  EXPECT_TRUE(encode_staged_decision(widest).ok());  // last - first = 0xFFFFFFFE
}

TEST(TransactionIdentity, IdBitLayout) {
  const uint64_t t = 0x0123456789ABCDEFull;
  const TransactionId id = compose_transaction_id(0xA1B2C3D4u, t, 5);
  EXPECT_EQ(static_cast<uint32_t>(id >> 96), 0xA1B2C3D4u);
  // Shifting by 32 drops the low field, and the cast to 64 bits drops the top one, leaving the
  // middle value alone.
  EXPECT_EQ(static_cast<uint64_t>(id >> 32), t);
  EXPECT_EQ(static_cast<uint32_t>(id), 5u);
  EXPECT_NE(compose_transaction_id(1, t, 5), compose_transaction_id(1, t, 6));

  auto made = make_transaction_id("/");
  ASSERT_TRUE(made.ok());
  // The top 32 bits of a generated id are the process id; the rest varies, so it is not compared.
  EXPECT_EQ(static_cast<uint32_t>(made.value() >> 96), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(format_transaction_id(12345), "12345");
  EXPECT_EQ(acceptance_marker_file_name(5), ".qe-accepted-5");
}

TEST(TransactionIdentity, ParticipantIdentityHashesCanonicalRootTabName) {
  // XXH3-128("/r\ta") = 0x5ee76a5a48eebc68'6431304b20908b1e (high, low).
  const unsigned __int128 expected =
      (static_cast<unsigned __int128>(0x5ee76a5a48eebc68ull) << 64) | 0x6431304b20908b1eull;
  // Pins the hash input to root, tab, name. Changing the separator or the order would change the
  // identity.
  EXPECT_EQ(participant_identity_of_text("/r", "a"), expected);

  namespace_test::ScratchDir dir;
  std::filesystem::create_directories(dir.at("real"));
  std::filesystem::create_directory_symlink(dir.at("real"), dir.at("link"));
  const std::string canonical = std::filesystem::canonical(dir.at("real")).string();
  // The link is resolved before hashing, so a root reached by two paths gives the same identity.
  // The expected value uses the canonical path because the scratch directory may itself lie behind
  // a link.
  auto through_link = compute_participant_identity(dir.at("link"), "n");
  ASSERT_TRUE(through_link.ok());
  EXPECT_EQ(through_link.value(), participant_identity_of_text(canonical, "n"));
  EXPECT_EQ(compute_participant_identity(dir.at("missing"), "n").error().variant(), StoreError::Variant::Io);
}

TEST(TransactionIdentity, TagAndParsing) {
  uint8_t bytes[16];
  // The tag hashes the id as two 64-bit halves, low half first: 42, then 7 << 32, which is what
  // remains of 7 << 96 after dropping 64 bits.
  store_u64(bytes, 42);
  store_u64(bytes + 8, 7ull << 32);
  EXPECT_EQ(transaction_tag(kTx), xxh3_64(bytes, 16));
  // One leading plus is accepted, but a sign alone, a minus or trailing text is not. The two long
  // numbers are 2^128 - 1, the largest id, and 2^128, which must be refused and not wrap to 0.
  const std::pair<const char*, std::optional<TransactionId>> cases[] = {
      {"5", 5}, {"+5", 5}, {"", std::nullopt}, {"+", std::nullopt}, {"-5", std::nullopt},
      {"5a", std::nullopt}, {"340282366920938463463374607431768211455", ~TransactionId{0}},
      {"340282366920938463463374607431768211456", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_transaction_id(text), value) << text;
}

}  // namespace
}  // namespace qe
