/*
 * Pins the text format of the stored cascade rules and the check that keeps the rules free of
 * cycles. Payloads are written out by hand and framed with a correct checksum, so a refusal comes
 * from the rule parser and not from the frame. Decoding accepts one spelling per rule set, the one
 * the encoder writes, and also refuses a file whose rules form a cycle. The last test calls the
 * cycle check directly with a rule set and one new rule.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include "namespace/cascade_rules.h"
#include "namespace_test_support.h"

namespace qe {
namespace {

using namespace_test::io_text;
using namespace_test::text_bytes;

// The framed record built from its definition: magic, payload, then the
// XXH3-64 of both, little-endian.
Bytes cascade_file(std::string_view payload) {
  Bytes out = text_bytes("QENS0001");
  const Bytes body = text_bytes(payload);
  out.insert(out.end(), body.begin(), body.end());
  // Taken while out holds just the magic and the payload; the loop below then appends the sum with
  // its lowest byte first.
  const uint64_t sum = XXH3_64bits(out.data(), out.size());
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(sum >> (8 * i)));
  return out;
}

TEST(CascadeRules, EncodesTheVersionLineThenOneLinePerRuleInSetOrder) {
  // Given out of order to show the sorting: "B" comes before "a" by byte value, and attribute 4
  // before 30 because attributes compare as numbers, not as text.
  const CascadeRuleSet rules = {{"b", "c", 5}, {"a", "b", 30}, {"a", "b", 4}, {"B", "a", 0}};
  EXPECT_EQ(encode_cascade_rules(rules), cascade_file("QECASCADE1\nB\ta\t0\na\tb\t4\na\tb\t30\nb\tc\t5\n"));
  EXPECT_EQ(encode_cascade_rules({}), cascade_file("QECASCADE1\n"));

  // 4294967295 is the largest 32-bit attribute; the table below refuses the next number.
  auto decoded = decode_cascade_rules("f", cascade_file("QECASCADE1\na\tb\t4294967295\n"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded.value(), (CascadeRuleSet{{"a", "b", 4294967295u}}));
}

TEST(CascadeRules, RefusesDamagedOrNoncanonicalFiles) {
  struct Case {
    std::string payload;
    std::string error;
  };
  // "+" and "7x" are not numbers and fail at the attribute. "+7", "07", a missing last newline and
  // rules out of order can be read, but differ from the canonical text of the same rules and fail
  // later as noncanonical.
  const Case cases[] = {
      {"QECASCADE1", "cascade version"},
      {"QECASCADE2\n", "cascade version"},
      {"QECASCADE1\n\n", "cascade parent"},
      {"QECASCADE1\na\n", "cascade child"},
      {"QECASCADE1\na\tb\n", "cascade attribute"},
      {"QECASCADE1\na\tb\t\n", "cascade attribute"},
      {"QECASCADE1\na\tb\t+\n", "cascade attribute"},
      {"QECASCADE1\na\tb\t7x\n", "cascade attribute"},
      {"QECASCADE1\na\tb\t4294967296\n", "cascade attribute"},
      {"QECASCADE1\na\tb\t7\tx\n", "invalid cascade rule"},
      {"QECASCADE1\n_a\tb\t7\n", "invalid cascade rule"},
      {"QECASCADE1\na\tb/c\t7\n", "invalid cascade rule"},
      {"QECASCADE1\na\tb\t7\na\tb\t7\n", "duplicate cascade rule"},
      {"QECASCADE1\nb\tc\t1\na\tb\t1\n", "noncanonical cascade record"},
      {"QECASCADE1\na\tb\t+7\n", "noncanonical cascade record"},
      {"QECASCADE1\na\tb\t07\n", "noncanonical cascade record"},
      {"QECASCADE1\na\tb\t7", "noncanonical cascade record"},
      {std::string("QECASCADE1\n\xff\tb\t7\n"), "cascade UTF-8"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_cascade_rules("f", cascade_file(c.payload));
    ASSERT_FALSE(decoded.ok()) << c.payload;
    EXPECT_EQ(io_text(decoded.error()), c.error) << c.payload;
  }
  Bytes damaged = cascade_file("QECASCADE1\n");
  // Flips a bit in the stored checksum while the payload stays valid, so the frame check is what
  // fails.
  damaged.back() ^= 1;
  EXPECT_EQ(io_text(decode_cascade_rules("f", damaged).error()), "namespace record checksum/version");
}

TEST(CascadeRules, AFileHoldingACycleIsRefused) {
  // In set order a -> b comes first and b -> a closes the cycle, so the reported path starts at b.
  auto decoded = decode_cascade_rules("f", cascade_file("QECASCADE1\na\tb\t1\nb\ta\t1\n"));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().variant(), StoreError::Variant::CascadeCycle);
  EXPECT_EQ(decoded.error().message(), "cascade cycle: b -> a -> b");
}

TEST(CascadeRules, CycleCheckPrintsThePathFromTheNewParent) {
  const CascadeRuleSet chain = {{"A", "B", 3}, {"B", "C", 5}};
  // The new rule C -> A is printed first, followed by the existing path A -> B -> C that leads
  // back to its parent.
  auto closing = check_cascade_cycle(chain, {"C", "A", 1});
  ASSERT_FALSE(closing.ok());
  EXPECT_EQ(closing.error().variant(), StoreError::Variant::CascadeCycle);
  EXPECT_EQ(closing.error().message(), "cascade cycle: C -> A -> B -> C");

  auto self = check_cascade_cycle({}, {"A", "A", 1});
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().message(), "cascade cycle: A -> A");

  // The shortest path back is reported, and edges that only fan out pass.
  const CascadeRuleSet wide = {{"A", "B", 1}, {"A", "D", 1}, {"B", "C", 1}, {"C", "D", 1}, {"D", "E", 1}};
  // Two paths lead from A to E: A -> D -> E, and the longer A -> B -> C -> D -> E. The message
  // shows the shorter one.
  EXPECT_EQ(check_cascade_cycle(wide, {"E", "A", 1}).error().message(), "cascade cycle: E -> A -> D -> E");
  // E has no outgoing edge, so nothing leads from it back to A, and a second route to the same
  // store is no cycle.
  EXPECT_TRUE(check_cascade_cycle(wide, {"A", "E", 2}).ok());
  EXPECT_TRUE(check_cascade_cycle(wide, {"B", "D", 1}).ok());
}

}  // namespace
}  // namespace qe
