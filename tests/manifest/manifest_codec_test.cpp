/*
 * Pins the byte layout of the encoded manifest and the errors for input that breaks it. Encoder
 * tests build a Manifest, encode it, compare sizes, single fields or the whole image, and decode
 * it back. Decoder tests take a valid payload, either from Payload or cut out of an encoded image,
 * patch a few bytes and pass it through reframe, so that the frame is valid again and the payload
 * parser meets the damage. The framing test alters the finished image instead, so its failures
 * come out as Format errors rather than Decode errors.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <limits>

#include "manifest/manifest_codec.h"
#include "manifest_test_support.h"

namespace qe {
namespace {

using namespace qe::test;

// Turns one checksum into its eight stored bytes, so that it can be appended in the same way as
// the payload.
Bytes le64(uint64_t v) {
  Bytes b;
  append_u64(b, v);
  return b;
}

// Builds the smallest image by hand, apart from the encoder, so a change of layout cannot pass
// merely because encoder and decoder changed together. The sizes add up as 40 header bytes, 56
// payload bytes and two 8-byte checksums, 112 in all.
TEST(ManifestCodec, NewStoreGoldenBytes) {
  auto encoded = encode_manifest_payload(new_store_manifest());
  ASSERT_TRUE(encoded.ok()) << encoded.error().message();

  Bytes payload;
  append_u64(payload, 1);  // generation
  append_u64(payload, 0);  // absorbed
  append_u32(payload, 0);  // segments
  append_u32(payload, 0);  // epochs
  append_u32(payload, 0);  // columns after "ts"
  append_u32(payload, 0);  // reserved
  payload.resize(56, 0);   // absent alias block
  // After the eight magic bytes come the family 10 and the version 2 as little-endian u16 values,
  // then four zero bytes.
  Bytes expected = {'V', 'E', 'Z', 'O', 'V', 'E', 'Z', 'I', 10, 0, 2, 0, 0, 0, 0, 0};
  append_u64(expected, 32);
  // The length of the whole file, 40 + 56 + 16, followed by the length of the payload alone.
  append_u64(expected, 112);
  append_u64(expected, 56);
  append_bytes(expected, payload);
  append_bytes(expected, le64(XXH3_64bits(payload.data(), payload.size())));
  // The last checksum covers what stands before it, the payload checksum included, so it has to be
  // computed last: here it hashes 104 bytes.
  append_bytes(expected, le64(XXH3_64bits(expected.data(), expected.size())));
  ASSERT_EQ(expected.size(), 112u);
  EXPECT_EQ(encoded.value(), expected);

  auto decoded = decode_manifest_payload("manifest.qe", expected);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded.value(), new_store_manifest());
  // The payload stores a column count of 0, yet the schema has one column, because ts is implied
  // and not counted.
  EXPECT_EQ(decoded->schema.columns().size(), 1u);
}

// A manifest that uses both of its registry entries. Each segment's epoch is the embedding
// fingerprint of a registered entry and the alias is the identity of b. A segment whose epoch has
// no registry entry is refused, so the segments and the registry must be changed together.
Manifest full_manifest() {
  Manifest m;
  m.generation = 9;
  m.absorbed_seq = 1234;
  const EpochRegistryEntry a = registry_entry("model-a", 11);
  const EpochRegistryEntry b = registry_entry("model-b", 22);
  m.epochs = {a, b};
  m.published_alias = b.identity;
  m.segments = {segment(1, a.identity.embedding), segment(2, b.identity.embedding)};
  // segment() sets Bit4, so this puts a second scheme into the round trip.
  m.segments[1].scheme = QuantizationScheme::F16;
  m.schema = validate_column_definitions({{"tenant", 5, ColumnType::Id128, false},
                                          {"label", 6, ColumnType::DictionaryString, true}})
                 .value();
  return m;
}

TEST(ManifestCodec, RoundTripWithEveryField) {
  Manifest m = full_manifest();
  // One range with a negative lower bound and one empty range, so the round trip covers signed
  // bounds as well as the empty tag.
  m.segments[0].clustering_key_range = TimeBounds::bounded(-5, 3);
  m.segments[1].clustering_key_range = TimeBounds::empty();
  auto encoded = encode_manifest_payload(m);
  ASSERT_TRUE(encoded.ok()) << encoded.error().message();
  auto decoded = decode_manifest_payload("manifest.qe", encoded.value());
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded.value(), m);

  // C = 2 is stored; the Id128 column carries type code 7.
  const uint8_t* payload = encoded->data() + 40;
  // The column count follows two u64 and two u32 fields, 8 + 8 + 4 + 4 = 24. It counts tenant and
  // label but not ts.
  EXPECT_EQ(load_u32(payload + 24), 2u);
  const auto id_at = std::search(encoded->begin(), encoded->end(), std::begin("tenant"),
                                 std::end("tenant") - 1);
  ASSERT_NE(id_at, encoded->end());
  // Column entry: id (4), type code (2), nullable (2), name length (4), name.
  EXPECT_EQ(load_u16(&*(id_at - 8)), 7u);
}

// The encoder leaves the clustering extension out while all three segments are unstamped, and
// writes an entry for each of them as soon as one has a range. That adds 8 + 24 * 3 = 80 bytes to
// the plain 112 + 3 * 52 = 268.
TEST(ManifestCodec, ClusteringExtensionOnlyWhenNeeded) {
  Manifest m = new_store_manifest();
  m.segments = {segment(1), segment(2), segment(3)};
  auto plain = encode_manifest_payload(m);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->size(), 112u + 3 * 52);

  m.segments[1].clustering_key_range = TimeBounds::empty();
  auto extended = encode_manifest_payload(m);
  ASSERT_TRUE(extended.ok());
  ASSERT_EQ(extended->size(), plain->size() + 8 + 24 * 3);
  // Skips the 40-byte header, the 56-byte prefix with its alias block and three 52-byte segments.
  // No columns are stored here, so the extension starts right there, at offset 252.
  const uint8_t* ext = extended->data() + 40 + 56 + 3 * 52;
  EXPECT_EQ(std::memcmp(ext, "TSR1", 4), 0);
  EXPECT_EQ(load_u32(ext + 4), 3u);
  // An entry takes 24 bytes: a tag, seven zero bytes and two 8-byte bounds. With 8 bytes of magic
  // and count in front, the three tags lie at 8, 32 and 56.
  EXPECT_EQ(ext[8], 0);        // Unstamped
  EXPECT_EQ(ext[8 + 24], 1);   // Empty
  EXPECT_EQ(ext[8 + 48], 0);
  auto decoded = decode_manifest_payload("m", extended.value());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), m);

  // The lower bound is above the upper one. The encoder's message also names the segment, which
  // the decoder's message for the same fault does not.
  m.segments[2].clustering_key_range = TimeBounds::bounded(3, -5);
  auto inverted = encode_manifest_payload(m);
  ASSERT_FALSE(inverted.ok());
  EXPECT_EQ(inverted.error().message(), "manifest decode failed: segment " +
                                            segment_id(3).hex() +
                                            " clustering range 3..=-5 is inverted");
}

// A hand-built payload of one segment, no epochs and one column after "ts",
// with offsets known to the cases below.
struct Payload {
  // The payload alone, without header or checksums; it has to go through reframe before it can be
  // decoded.
  Bytes bytes;
  static constexpr size_t kReserved = 28;
  static constexpr size_t kAliasTag = 32;
  // The alias block spans offsets 32 to 55: one tag byte, seven reserved bytes, then two 8-byte
  // identity words, of which the tokenizer is the second.
  static constexpr size_t kAliasReserved = 33;
  static constexpr size_t kAliasTokenizer = 48;
  static constexpr size_t kSegment = 56;
  static constexpr size_t kColumn = 56 + 52;  // 14 bytes; the payload is 122

  // Appends the fields in stored order. The offsets above hold only while the widths here stay as
  // they are: the segment is 16 + 4 + 2 + 2 + 4 + 8 + 16 = 52 bytes.
  Payload() {
    append_u64(bytes, 3);
    append_u64(bytes, 4);
    append_u32(bytes, 1);
    append_u32(bytes, 0);
    append_u32(bytes, 1);
    append_u32(bytes, 0);
    bytes.resize(56, 0);
    const SegmentId id = segment_id(1);
    append_bytes(bytes, id.bytes);
    append_u32(bytes, 10);
    append_u16(bytes, 4);
    append_u16(bytes, 0);
    append_u32(bytes, 8);
    append_u64(bytes, 4096);
    // Sixteen zero bytes stand for an absent epoch: the tag at segment offset 36, seven reserved
    // bytes, and the id at 44.
    bytes.resize(bytes.size() + 16, 0);
    // Column id 5, type code 1, not nullable, name length 2, then the name: 4 + 2 + 2 + 4 + 2 = 14
    // bytes.
    append_u32(bytes, 5);
    append_u16(bytes, 1);
    append_u16(bytes, 0);
    append_u32(bytes, 2);
    append_bytes(bytes, Bytes{'a', 'b'});
  }
  // Overwrites bytes in place without growing the buffer, so offset plus patch length must stay
  // within it. Returning the object lets a case chain its edits; the case then copies bytes out
  // before the temporary is destroyed.
  Payload& set(size_t offset, Bytes patch) {
    std::copy(patch.begin(), patch.end(), bytes.begin() + offset);
    return *this;
  }
  Payload& cut(size_t size) {
    bytes.resize(size);
    return *this;
  }
  Payload& add(Bytes tail) {
    append_bytes(bytes, tail);
    return *this;
  }
};

// Builds the extension that follows the schema, taking each entry as {tag, lower, upper}. The
// count is passed apart from the entries, so a case can state 2 while supplying one.
Bytes range_extension(uint32_t count, std::vector<std::array<int64_t, 3>> entries) {
  Bytes ext = {'T', 'S', 'R', '1'};
  append_u32(ext, count);
  for (const auto& e : entries) {
    append_u8(ext, static_cast<uint8_t>(e[0]));
    ext.resize(ext.size() + 7, 0);
    // The cast keeps the two's complement bits, so -5 is stored as 0xfffffffffffffffb and reads
    // back as -5.
    append_u64(ext, static_cast<uint64_t>(e[1]));
    append_u64(ext, static_cast<uint64_t>(e[2]));
  }
  return ext;
}

TEST(ManifestCodec, DecodeErrorTable) {
  // The unpatched payload must decode first; otherwise a case could fail for a fault it did not
  // introduce.
  ASSERT_TRUE(decode_manifest_payload("m", reframe(Payload().bytes)).ok());
  struct Case {
    const char* name;
    Bytes payload;
    std::string detail;
  };
  // Positions in the truncation texts count from the start of the payload. Cut to 121 bytes, the
  // name at 120 has one of its two bytes left; three added bytes end at 125, too short for a
  // 4-byte extension magic. The name's second byte is at kColumn + 13, so 0xff there is invalid at
  // name index 1, while 0xe2 opens a longer sequence that the end of the name cuts off.
  const std::vector<Case> cases = {
      {"reserved", Payload().set(Payload::kReserved, {1}).bytes,
       "manifest reserved field is non-zero"},
      {"alias reserved", Payload().set(Payload::kAliasReserved + 6, {1}).bytes,
       "epoch alias reserved bytes are non-zero"},
      {"absent alias with identity", Payload().set(Payload::kAliasTokenizer, {1}).bytes,
       "absent epoch alias carries non-zero identity bytes"},
      {"alias tag 2", Payload().set(Payload::kAliasTag, {2}).bytes,
       "unknown epoch alias presence tag 2"},
      {"retired scheme", Payload().set(Payload::kSegment + 20, {3, 0}).bytes,
       "quantization scheme id 3 is permanently retired"},
      {"unknown scheme", Payload().set(Payload::kSegment + 20, {6, 0}).bytes,
       "unknown quantization scheme 6"},
      {"segment reserved", Payload().set(Payload::kSegment + 22, {0, 1}).bytes,
       "segment reserved field is non-zero"},
      {"segment epoch reserved", Payload().set(Payload::kSegment + 37, {1}).bytes,
       "segment epoch reserved bytes are non-zero"},
      {"segment absent epoch with id", Payload().set(Payload::kSegment + 44, {1}).bytes,
       "absent segment epoch tag carries a non-zero id"},
      {"segment epoch tag 2", Payload().set(Payload::kSegment + 36, {2}).bytes,
       "unknown segment epoch presence tag 2"},
      {"column type 0", Payload().set(Payload::kColumn + 4, {0, 0}).bytes,
       "unknown column type 0"},
      {"column type 8", Payload().set(Payload::kColumn + 4, {8, 0}).bytes,
       "unknown column type 8"},
      {"nullable 2", Payload().set(Payload::kColumn + 6, {2, 0}).bytes, "invalid nullable flag 2"},
      {"name not UTF-8", Payload().set(Payload::kColumn + 13, {0xff}).bytes,
       "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"name ends inside a sequence", Payload().set(Payload::kColumn + 13, {0xe2}).bytes,
       "invalid UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"column id 0", Payload().set(Payload::kColumn, {0}).bytes, "column id 0 is reserved for ts"},
      {"name cut", Payload().cut(121).bytes,
       "payload truncated at 120, need 2, total 121"},
      {"three extra bytes", Payload().add({'T', 'S', 'R'}).bytes,
       "payload truncated at 122, need 4, total 125"},
      {"unknown extension", Payload().add({'X', 'S', 'R', '1'}).bytes,
       "unknown manifest extension after schema"},
      {"range count", Payload().add(range_extension(2, {{0, 0, 0}})).bytes,
       "clustering range count 2 does not match segment count 1"},
      {"bytes after the extension", Payload().add(range_extension(1, {{1, 0, 0}})).add({0}).bytes,
       "clustering range extension has 25 bytes, expected 24"},
      {"empty range with bounds", Payload().add(range_extension(1, {{1, 0, 4}})).bytes,
       "clustering range tag 1 requires zero bounds"},
      {"inverted range", Payload().add(range_extension(1, {{2, 3, -5}})).bytes,
       "clustering range 3..=-5 is inverted"},
      {"range tag 3", Payload().add(range_extension(1, {{3, 0, 0}})).bytes,
       "unknown clustering range tag 3"},
      {"prefix cut", Payload().cut(20).bytes,
       "payload truncated at 20, need 4, total 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_manifest_payload("m", reframe(c.payload));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ManifestError::Decode>());
    EXPECT_EQ(r.error().message(), "manifest decode failed: " + c.detail);
  }
  // Signed order: -5..=3 is a valid range.
  auto valid = decode_manifest_payload("m", reframe(Payload().add(range_extension(1, {{2, -5, 3}})).bytes));
  ASSERT_TRUE(valid.ok());
  EXPECT_EQ(valid->segments[0].clustering_key_range, TimeBounds::bounded(-5, 3));
}

// Counts from the file far beyond the bytes present end with the truncation
// message; nothing is reserved from the count alone (ASan would catch a
// 4-billion-entry reservation).
TEST(ManifestCodec, HugeCountsFailCleanly) {
  struct Case {
    size_t offset;
    std::string detail;
  };
  // With the segment count raised, the first segment ends at 56 + 52 = 108 and a second needs a
  // 16-byte id where 14 bytes remain. With the epoch count raised, the column's bytes are read as
  // an entry: the first identity word ends at 116, the second would end at 124. With the column
  // count raised, the one real column ends exactly at 122.
  const Case cases[] = {
      {16, "payload truncated at 108, need 16, total 122"},  // segments
      {20, "payload truncated at 116, need 8, total 122"},   // epochs
      {24, "payload truncated at 122, need 4, total 122"},   // columns
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto r = decode_manifest_payload(
        "m", reframe(Payload().set(c.offset, {0xff, 0xff, 0xff, 0xff}).bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "manifest decode failed: " + c.detail);
  }
}

TEST(ManifestCodec, RegistryDescriptorChecks) {
  const Manifest m = full_manifest();
  const Bytes image = encode_manifest_payload(m).value();
  // Drops the 40-byte header and the two trailing checksums, which leaves a payload that reframe
  // can wrap again.
  const Bytes payload(image.begin() + 40, image.end() - 16);
  // The first descriptor starts after the prefix, alias, two segments and
  // the entry's identity words.
  const size_t d = 56 + 2 * 52 + 16;
  // Each of these fields has a 4-byte length in front: 4 + 7 for model-a, 4 + 2 for v1, 4 + 3 for
  // the data. The lengths come from the test support builders, so a changed string there shifts
  // the offsets below.
  const size_t after_strings = d + 4 + 7 + 4 + 2 + 4 + 3;  // model id, version, data
  const size_t normalization = after_strings + 4;
  const size_t runtime = normalization + 2 + 4 + 7 + 4;  // prompt prefix, model param
  const size_t compute_units = runtime + 2;
  const size_t os_tag = compute_units + 2;
  // Patches a fresh copy, so the cases do not build up on one another.
  auto patched = [&](size_t offset, Bytes patch) {
    Bytes p = payload;
    std::copy(patch.begin(), patch.end(), p.begin() + offset);
    return reframe(p);
  };
  ASSERT_TRUE(decode_manifest_payload("m", reframe(payload)).ok());
  const std::pair<Bytes, std::string> cases[] = {
      {patched(normalization, {2, 0}), "unknown embedding normalization 2"},
      {patched(runtime, {0, 0}), "unknown embedding runtime 0"},
      {patched(runtime, {4, 0}), "unknown embedding runtime 4"},
      {patched(compute_units, {5, 0}), "unknown embedding compute units 5"},
      {patched(os_tag + 3, {1}), "embedding OS-build reserved bytes are non-zero"},
      {patched(os_tag, {2}), "unknown embedding OS-build presence tag 2"},
  };
  for (const auto& [file, detail] : cases) {
    auto r = decode_manifest_payload("m", file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "manifest decode failed: " + detail);
  }

  // What the decoder refuses is never written.
  Manifest bad = m;
  bad.epochs[0].declaration.first.runtime = 9;
  // The fingerprint is computed again and carried over to the segment, so the registry stays
  // consistent and runtime 9 is the fault that gets reported.
  bad.epochs[0].identity.embedding = compute_embedding_epoch_fingerprint(bad.epochs[0].declaration);
  bad.segments[0].epoch_id = bad.epochs[0].identity.embedding;
  auto refused = encode_manifest_payload(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "manifest decode failed: unknown embedding runtime 9");
}

TEST(ManifestCodec, FramingFailuresAreFormatErrors) {
  Bytes image = encode_manifest_payload(new_store_manifest()).value();
  // Byte 10 is the low byte of the version, after eight magic bytes and the two-byte family. The
  // change also upsets the file checksum, so getting a Version error shows that the range is
  // checked first.
  image[10] = 3;  // version 3 of family 10
  auto r = decode_manifest_payload("/s/manifest.qe", image);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<ManifestError::Format>());
  EXPECT_EQ(r.error().message(),
            "artifact /s/manifest.qe failed Version: format family 10 version 3 is outside "
            "accepted range 2..=2");
  ASSERT_NE(r.error().cause(), nullptr);
  // The Format error keeps the frame's own error as its cause, and callers can read the failed
  // check and the accepted versions from there.
  const auto* format = dynamic_cast<const FormatError*>(r.error().cause());
  ASSERT_NE(format, nullptr);
  EXPECT_TRUE(format->version_range.has_value());

  Bytes damaged = encode_manifest_payload(new_store_manifest()).value();
  // Offset 50 lies 10 bytes into the payload, so both checksums are now wrong; the file checksum
  // is the one reported.
  damaged[50] ^= 1;
  r = decode_manifest_payload("m", damaged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(dynamic_cast<const FormatError*>(r.error().cause())->check, FormatCheck::FileChecksum);
}

}  // namespace
}  // namespace qe
