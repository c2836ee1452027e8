/*
 * Pins down the bytes behind an embedding epoch fingerprint and the rules that tie a manifest's
 * epochs, alias and segments together. The fingerprint test builds the serialized form field by
 * field and hashes it with XXH3. The registry test runs a table of manifests through
 * build_epoch_registry and compares exact messages, so where a manifest breaks two rules the table
 * also fixes which one is reported. The same manifests then go through the payload encoder, which
 * must reach the same verdict.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include "manifest/epoch_registry.h"
#include "manifest/manifest_codec.h"
#include "manifest_test_support.h"

namespace qe {
namespace {

using namespace qe::test;

// The byte count goes first and no terminator follows, so neighbouring strings cannot run
// together: "ab", "c" and "a", "bc" give different bytes.
void put_prefixed(Bytes& out, const std::string& s) {
  append_u32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

TEST(EpochFingerprint, MatchesTheSerializationWorkedOutByHand) {
  EpochDeclaration decl;
  decl.first = descriptor("m", true);
  decl.second = descriptor("n", false);
  decl.declaration_bytes = {9, 8};

  // The eight tag bytes carry no length prefix. After them the order of fields and their widths
  // are part of the fingerprint, so changing either changes the ids that manifests store.
  Bytes expected = {'Q', 'E', 'E', 'M', 'B', 'E', 'P', '2'};
  for (const ModelDescriptor* d : {&decl.first, &decl.second}) {
    put_prefixed(expected, d->model_id);
    put_prefixed(expected, d->model_version);
    append_u32(expected, static_cast<uint32_t>(d->model_data.size()));
    append_bytes(expected, d->model_data);
    append_u32(expected, d->dimensions);
    append_u16(expected, d->normalization);
    put_prefixed(expected, d->prompt_prefix);
    append_u32(expected, d->model_param);
    append_u16(expected, d->runtime);
    append_u16(expected, d->compute_units);
    // A presence byte precedes the optional string, which keeps an absent build apart from an
    // empty one: 0 alone against 1 and a zero count.
    append_u8(expected, d->os_build ? 1 : 0);
    if (d->os_build) put_prefixed(expected, *d->os_build);
  }
  // The 2 is the length of declaration_bytes above and must change with it.
  append_u32(expected, 2);
  append_bytes(expected, decl.declaration_bytes);
  EXPECT_EQ(compute_embedding_epoch_fingerprint(decl), XXH3_64bits(expected.data(), expected.size()));
}

std::string hex(uint64_t v) { return format_hex64(v); }

TEST(EpochRegistry, RulesInOrder) {
  const EpochRegistryEntry a = registry_entry("a", 1);
  const EpochRegistryEntry b = registry_entry("b", 2);
  // Same embedding fingerprint as a, another tokenizer: a distinct entry.
  EpochRegistryEntry a2 = a;
  // Identity is the pair of embedding and tokenizer, so changing one half is enough to make a new
  // entry.
  a2.identity.tokenizer = 3;

  struct Case {
    const char* name;
    Manifest manifest;
    std::string message;  // empty: accepted
  };
  std::vector<Case> cases;
  // Starting from a new store's manifest leaves only the epochs, alias and segments to differ
  // between cases.
  auto with = [](std::vector<EpochRegistryEntry> epochs, std::optional<EpochIdentity> alias,
                 std::vector<SegmentMeta> segments) {
    Manifest m = new_store_manifest();
    m.epochs = std::move(epochs);
    m.published_alias = alias;
    m.segments = std::move(segments);
    return m;
  };

  cases.push_back({"empty registry, plain segments", with({}, {}, {segment(1), segment(2)}), ""});
  cases.push_back({"empty registry, one segment with an epoch",
                   with({}, {}, {segment(1), segment(2, 77)}),
                   "manifest segment " + segment_id(2).hex() + " names unknown embedding epoch " +
                       hex(77)});
  cases.push_back({"empty registry with an alias, checked before segments",
                   with({}, EpochIdentity{5, 6}, {segment(1, 77)}),
                   "manifest epoch alias (0000000000000005, 0000000000000006) does not name a "
                   "registry entry"});
  // A segment names only the embedding half, so its tag fits both entries, while the alias has to
  // pick one pair.
  cases.push_back({"same embedding, two tokenizers; segments match either",
                   with({a, a2}, a2.identity, {segment(1, a.identity.embedding)}), ""});
  EpochRegistryEntry wrong = a;
  // Flipping the lowest bit makes the stored id differ from the one computed from the declaration,
  // which itself stays intact.
  wrong.identity.embedding ^= 1;
  cases.push_back({"fingerprint mismatch comes before the duplicate check",
                   with({wrong, wrong}, wrong.identity, {}),
                   "manifest decode failed: persisted embedding epoch id " +
                       hex(wrong.identity.embedding) + " does not match complete identity " +
                       hex(a.identity.embedding)});
  // The two equal entries are not neighbours, so comparing adjacent entries alone would miss them.
  cases.push_back({"duplicate identity", with({a, b, a}, a.identity, {}),
                   "manifest decode failed: duplicate epoch registry identity (" +
                       hex(a.identity.embedding) + ", " + hex(1) + ")"});
  cases.push_back({"registry without alias", with({a}, {}, {}),
                   "manifest decode failed: non-empty epoch registry has no published alias"});
  cases.push_back({"alias with an unknown tokenizer half",
                   with({a}, EpochIdentity{a.identity.embedding, 9}, {}),
                   "manifest epoch alias (" + hex(a.identity.embedding) + ", " + hex(9) +
                       ") does not name a registry entry"});
  // Untagged segments pass only while the registry is empty, as in the first case; once it has
  // entries each segment needs a tag.
  cases.push_back({"segment without epoch", with({a, b}, b.identity, {segment(1, a.identity.embedding), segment(2)}),
                   "manifest decode failed: segment " + segment_id(2).hex() +
                       " has no embedding epoch tag"});
  cases.push_back({"segment with an unknown epoch", with({a}, a.identity, {segment(1, 12345)}),
                   "manifest segment " + segment_id(1).hex() + " names unknown embedding epoch " +
                       hex(12345)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_epoch_registry(c.manifest);
    if (c.message.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r.ok()) << r.error().message();
      // Accepted manifests also encode and decode.
      auto image = encode_manifest_payload(c.manifest);
      ASSERT_TRUE(image.ok());
      EXPECT_TRUE(decode_manifest_payload("m", image.value()).ok());
    } else {
      // A failed ASSERT leaves the whole test, so the cases after this one would not run; it
      // guards the error() call that follows.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
      // Neither written nor accepted.
      auto image = encode_manifest_payload(c.manifest);
      ASSERT_FALSE(image.ok());
      EXPECT_EQ(image.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace qe
