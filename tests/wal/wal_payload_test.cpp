/*
 * Pins the byte layout of WAL mutation payloads and transaction bindings, and the errors for input
 * that breaks it. Golden tests compare encoder output with bytes put together by hand; round trips
 * send encoded values through the decoders and compare what comes back. The helpers below write
 * payloads without the document and delete encoders, so that bytes can be made which those
 * encoders refuse to write. Error tests compare message text as well as error kinds, so a change
 * of wording fails here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "wal/transaction_binding.h"
#include "wal/wal_attributes.h"
#include "wal/wal_payload.h"

namespace qe {
namespace {

// Bytes count up from seed and wrap at 256: doc_id(1) is 1 to 16, doc_id(2) is 2 to 17. Two
// different seeds differ at every position, so mixed-up ids cannot compare equal.
DocId doc_id(uint8_t seed) {
  DocId id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed + i);
  return id;
}

void put_f32(Bytes& out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  append_u32(out, bits);
}

// The negative timestamp and column 4 check signs. The string in column 7 has a two-byte UTF-8
// character, so its length in bytes (5) differs from its length in characters (4).
DocumentRecord full_document() {
  DocumentRecord doc;
  doc.id = doc_id(1);
  doc.revision = 42;
  doc.vector = {0.5f, -1.25f, 3.0f};
  doc.text = Bytes{'h', 'i'};
  doc.metadata = "{\"k\":\"v\"}";
  doc.timestamp = -7;
  return set_document_attributes(
      std::move(doc), {{3, TypedValue(uint64_t{9})},
                       {4, TypedValue(int64_t{-2})},
                       {5, TypedValue(2.5)},
                       {6, TypedValue(true)},
                       {7, TypedValue(std::string("caf\xc3\xa9"))},
                       {8, TypedValue(doc_id(50))}});
}

// Bit 100 and the low 5 put set bits in both halves of the 128-bit id, so losing the upper half
// would show.
TransactionBinding binding(uint64_t first, uint64_t last) {
  TransactionBinding b;
  b.transaction_id = (static_cast<unsigned __int128>(1) << 100) | 5;
  b.participant_identity = 77;
  b.first_prepared_sequence = first;
  b.last_prepared_sequence = last;
  b.staged_manifest_digest = 0xdeadbeef;
  b.staged_manifest_generation = 3;
  return b;
}

TEST(WalPayload, DocumentGoldenBytes) {
  DocumentRecord doc;
  doc.id = doc_id(0);
  doc.revision = 2;
  doc.vector = {1.0f};
  auto bytes = encode_wal_document_payload(doc);
  ASSERT_TRUE(bytes.ok());
  Bytes expected;
  append_u32(expected, 1);  // bitmap: vector only
  append_bytes(expected, doc.id);
  append_u64(expected, 2);
  append_u32(expected, 1);
  append_u32(expected, 0x3f800000);
  EXPECT_EQ(bytes.value(), expected);

  // Attributes given but empty: bit 16 and a list of count 0, read back as
  // an empty list marked present.
  doc = set_document_attributes(std::move(doc), {});
  bytes = encode_wal_document_payload(doc);
  ASSERT_TRUE(bytes.ok());
  // The first 36 bytes stay apart from the bitmap, which goes from 1 to 17; the count of 0 follows
  // at the end. Without bit 16 neither is written, and that is how a reader tells a missing list
  // from an empty one.
  expected[0] = 1 | 16;
  append_u32(expected, 0);
  EXPECT_EQ(bytes.value(), expected);
  auto decoded = decode_wal_full_document(bytes.value());
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->attributes_given);
  EXPECT_TRUE(decoded->attributes.empty());
}

TEST(WalPayload, AttributeListGoldenBytes) {
  auto bytes = encode_wal_attribute_list({{9, TypedValue(true)}, {2, TypedValue(std::string("ab"))}});
  ASSERT_TRUE(bytes.ok());
  // An entry is column id, type byte, three reserved zero bytes, value length and value, so 12
  // bytes plus the value; the whole is 4 + 13 + 14 = 31. Column 9 stays ahead of column 2: the
  // encoder keeps the given order.
  const Bytes expected = {2, 0, 0, 0,                                      // count
                          9, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1,           // Bool true
                          2, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'};  // string
  EXPECT_EQ(bytes.value(), expected);
}

TEST(WalPayload, RoundTripOfEveryKind) {
  // Kind 7 with every field.
  const DocumentRecord doc = full_document();
  auto encoded = encode_wal_document_payload(doc);
  ASSERT_TRUE(encoded.ok());
  auto decoded = decode_wal_mutation_payload(kWalKindDocument, encoded.value());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(std::get<WalUpsert>(decoded.value()).document, doc);

  // Kind 2.
  auto del = encode_wal_delete_payload({doc_id(1), doc_id(2)});
  ASSERT_TRUE(del.ok());
  // A u16 version, u16 flags and u32 count make 8 bytes; two ids of 16 follow.
  EXPECT_EQ(del->size(), 8u + 32u);
  decoded = decode_wal_mutation_payload(kWalKindDelete, del.value());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(std::get<WalDelete>(decoded.value()).ids, (std::vector<DocId>{doc_id(1), doc_id(2)}));

  // Kind 8, from splitting a batch of two documents.
  DocumentRecord second = doc;
  second.id = doc_id(2);
  auto batch = split_wal_batch_into_members(
      {{kWalKindDocument, encoded.value()},
       {kWalKindDocument, encode_wal_document_payload(second).value()}});
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    // Splitting turns kind 7 into 8 and puts the member's index and the batch size into the
    // payload. A reader tells a complete batch from a cut one by these two numbers.
    EXPECT_EQ(batch.value()[i].kind, kWalKindBatchMember);
    auto member = decode_wal_mutation_payload(kWalKindBatchMember, batch.value()[i].payload);
    ASSERT_TRUE(member.ok());
    const auto& m = std::get<WalBatchMember>(member.value());
    EXPECT_EQ(m.index, i);
    EXPECT_EQ(m.count, 2u);
    EXPECT_EQ(m.document.id, doc_id(static_cast<uint8_t>(1 + i)));
  }
  // A single document stays kind 7.
  auto single = split_wal_batch_into_members({{kWalKindDocument, encoded.value()}});
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single.value(), (std::vector<WalPayloadRecord>{{kWalKindDocument, encoded.value()}}));

  // Kind 9 around a kind-2 payload.
  const TransactionBinding b = binding(10, 11);
  auto bound = encode_bound_wal_record(b, 1, 2, kWalKindDelete, del.value());
  ASSERT_TRUE(bound.ok());
  // The binding takes 64 of the 78 bytes and starts at offset 4, which leaves 10 for member index,
  // member count and inner kind.
  EXPECT_EQ(bound->size(), 78u + del->size());
  auto record = decode_bound_wal_record(bound.value());
  ASSERT_TRUE(record.ok());
  EXPECT_TRUE(record->binding == b);
  EXPECT_EQ(record->member_index, 1u);
  EXPECT_EQ(record->member_count, 2u);
  EXPECT_EQ(record->inner_kind, kWalKindDelete);
  EXPECT_EQ(std::get<WalDelete>(record->mutation).ids.size(), 2u);
  auto standalone = decode_transaction_binding(encode_transaction_binding(b));
  ASSERT_TRUE(standalone.ok());
  EXPECT_TRUE(standalone.value() == b);

  // Kinds 1, 4, 5 and 6 (read only), built by hand.
  for (uint16_t kind : {1, 4, 5, 6}) {
    SCOPED_TRACE(kind);
    const bool ts = kind == 4 || kind == 6;
    const bool text = kind == 5 || kind == 6;
    // The order matters here: version, flags, id, revision, timestamp (kinds 4 and 6), text length
    // (5 and 6), dimension, text bytes, coordinates. The text length stands before the dimension,
    // yet the text itself comes after it.
    Bytes p;
    append_u16(p, 1);
    append_u16(p, 0);
    append_bytes(p, doc_id(3));
    append_u64(p, 5);
    // A signed time is stored as the same bits in a u64: -9 becomes 0xfffffffffffffff7.
    if (ts) append_u64(p, static_cast<uint64_t>(int64_t{-9}));
    if (text) append_u32(p, 3);
    append_u32(p, 2);
    if (text) append_bytes(p, Bytes{'a', 'b', 'c'});
    put_f32(p, 1.5f);
    put_f32(p, -2.0f);
    auto m = decode_wal_mutation_payload(kind, p);
    ASSERT_TRUE(m.ok()) << m.error().message();
    const DocumentRecord& d = std::get<WalUpsert>(m.value()).document;
    EXPECT_EQ(d.id, doc_id(3));
    EXPECT_EQ(d.revision, 5u);
    EXPECT_EQ(d.vector, (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(d.timestamp.has_value(), ts);
    if (ts) {
      EXPECT_EQ(*d.timestamp, -9);
    }
    EXPECT_EQ(d.text.has_value(), text);
    // These layouts carry no metadata or attributes. attributes_given has to stay false, or
    // encoding the record again would add an empty list that was not there.
    EXPECT_FALSE(d.metadata.has_value());
    EXPECT_FALSE(d.attributes_given);
  }

  // Kind 3 (read only), with a value and with null.
  for (bool null : {false, true}) {
    Bytes p;
    append_u16(p, 1);
    append_u16(p, 0);
    append_bytes(p, doc_id(4));
    append_u64(p, 8);
    append_u32(p, 12);
    // Null is type 0 with length 0. It is accepted in this kind, while ErrorTable has type 0
    // refused inside an attribute list. The other pass uses type 2, a signed integer, with length
    // 8.
    append_u8(p, null ? 0 : 2);
    append_bytes(p, Bytes{0, 0, 0});
    append_u32(p, null ? 0 : 8);
    if (!null) append_u64(p, static_cast<uint64_t>(int64_t{-3}));
    auto m = decode_wal_mutation_payload(kWalKindAttributeUpdate, p);
    ASSERT_TRUE(m.ok()) << m.error().message();
    const auto& u = std::get<WalAttributeUpdate>(m.value());
    EXPECT_EQ(u.column_id, 12u);
    EXPECT_EQ(u.revision, 8u);
    if (null) {
      EXPECT_FALSE(u.value.has_value());
    } else {
      EXPECT_EQ(u.value, std::optional<TypedValue>(TypedValue(int64_t{-3})));
    }
  }
}

TEST(WalPayload, DocumentWithoutVectorBitDecodesWithEmptyVector) {
  Bytes p;
  // With the vector bit clear there is no dimension field, and the timestamp follows the revision
  // directly. A set bit with dimension 0 is a different input and fails as EmptyVector in
  // ErrorTable.
  append_u32(p, kWalFieldTimestamp);
  append_bytes(p, doc_id(1));
  append_u64(p, 1);
  append_u64(p, 99);
  auto d = decode_wal_full_document(p);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->vector.empty());
  EXPECT_EQ(d->timestamp, std::optional<int64_t>(99));
}

struct ErrorCase {
  const char* name;
  uint16_t kind;
  Bytes payload;
  WalMutationError::Kind error;
  std::string message;
};

// Checks nothing. Dimension and coordinates are written only if the vector bit is set, so empty
// coords give a dimension of 0 with the bit and no vector at all without it. Bytes for other bits
// must come in tail, already encoded.
Bytes document_with(uint32_t bitmap, const std::vector<float>& coords, Bytes tail = {}) {
  Bytes p;
  append_u32(p, bitmap);
  append_bytes(p, doc_id(1));
  append_u64(p, 1);
  if (bitmap & kWalFieldVector) {
    append_u32(p, static_cast<uint32_t>(coords.size()));
    for (float f : coords) put_f32(p, f);
  }
  append_bytes(p, tail);
  return p;
}

// The length field follows value.size(), so a wrong length is made by passing a value of the wrong
// size: type 1 with 4 bytes gives "needs 8 bytes, got 4".
Bytes attribute_list_payload(uint8_t type, Bytes value) {
  Bytes list;
  append_u32(list, 1);
  append_u32(list, 3);
  append_u8(list, type);
  append_bytes(list, Bytes{0, 0, 0});
  append_u32(list, static_cast<uint32_t>(value.size()));
  append_bytes(list, value);
  return document_with(kWalFieldVector | kWalFieldAttributes, {1.0f}, list);
}

// count and id_bytes can disagree: (1, 17) leaves one byte over, (0xffffffff, 16) promises more
// ids than follow.
Bytes delete_payload(uint32_t count, size_t id_bytes) {
  Bytes p;
  append_u16(p, 1);
  append_u16(p, 0);
  append_u32(p, count);
  p.resize(p.size() + id_bytes, 0xab);
  return p;
}

// The document behind the position is valid, so a refusal can come only from index and count.
Bytes member(uint32_t index, uint32_t count) {
  Bytes p;
  append_u32(p, index);
  append_u32(p, count);
  append_bytes(p, document_with(kWalFieldVector, {1.0f}));
  return p;
}

TEST(WalPayload, ErrorTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  using K = WalMutationError::Kind;
  Bytes metadata_not_utf8;
  append_u32(metadata_not_utf8, 1);
  append_u8(metadata_not_utf8, 0xff);
  Bytes reserved_entry = attribute_list_payload(1, Bytes(8, 0));
  // Offset 46: 36 bytes up to the end of the vector, 4 of list count, 4 of column id, 1 of type,
  // then the second reserved byte. The bytes 00 01 00 read as little-endian give the 0x000100 in
  // the message.
  reserved_entry[document_with(kWalFieldVector, {1.0f}).size() + 4 + 4 + 1 + 1] = 1;
  Bytes flags = delete_payload(1, 16);
  flags[2] = 0x10;
  Bytes version = delete_payload(1, 16);
  version[0] = 2;
  // Positions in the messages count from zero, so a NaN in third place is coordinate 2. Two rows
  // declare a count of 0xffffffff and expect Truncated; code that reserved room for that many
  // 16-byte ids before comparing the count with the bytes left would ask for nearly 64 GiB.
  const ErrorCase cases[] = {
      {"bitmap 32", 7, document_with(32, {}), K::FieldBitmap,
       "WAL upsert-v2 field bitmap 0x00000020 names reserved fields"},
      {"NaN third coordinate", 7, document_with(kWalFieldVector, {1, 2, nan}),
       K::NonFiniteVector, "WAL upsert vector coordinate 2 is non-finite"},
      {"zero dimension", 7, document_with(kWalFieldVector, {}), K::EmptyVector,
       "WAL upsert vector is empty"},
      {"metadata not UTF-8", 7,
       document_with(kWalFieldVector | kWalFieldMetadata, {1.0f}, metadata_not_utf8), K::Utf8,
       "WAL metadata string is not valid UTF-8"},
      {"trailing byte", 7, document_with(kWalFieldVector, {1.0f}, {0}), K::TrailingBytes,
       "WAL mutation payload has 1 trailing bytes"},
      {"cut document", 7, Bytes(10, 0), K::Truncated, "WAL mutation payload is truncated"},
      {"bool 2", 7, attribute_list_payload(4, {2}), K::Boolean,
       "WAL metadata Boolean byte 2 is not canonical zero or one"},
      {"u64 of 4 bytes", 7, attribute_list_payload(1, Bytes(4, 0)), K::ValueLength,
       "WAL metadata value kind 1 needs 8 bytes, got 4"},
      {"null in a list", 7, attribute_list_payload(0, {}), K::ValueKind,
       "WAL metadata value kind 0 is unknown"},
      {"type 7", 7, attribute_list_payload(7, {}), K::ValueKind,
       "WAL metadata value kind 7 is unknown"},
      {"string not UTF-8", 7, attribute_list_payload(5, {0xc3}), K::Utf8,
       "WAL metadata string is not valid UTF-8"},
      {"entry reserved", 7, reserved_entry, K::Reserved,
       "WAL metadata payload reserved bytes are 0x000100, expected zero"},
      {"empty delete", 2, delete_payload(0, 0), K::EmptyDelete,
       "WAL delete document list is empty"},
      {"delete extra byte", 2, delete_payload(1, 17), K::TrailingBytes,
       "WAL mutation payload has 1 trailing bytes"},
      {"delete count beyond bytes", 2, delete_payload(0xffffffff, 16), K::Truncated,
       "WAL mutation payload is truncated"},
      {"version", 2, version, K::Version, "WAL mutation payload version 2 is unsupported"},
      {"flags", 2, flags, K::Flags, "WAL mutation payload flags 0x0010 are non-zero"},
      {"one-member batch", 8, member(0, 1), K::BatchPosition,
       "WAL batch member 0 of 1 is not a valid position"},
      {"index 3 of 3", 8, member(3, 3), K::BatchPosition,
       "WAL batch member 3 of 3 is not a valid position"},
      {"attribute count beyond bytes", 7,
       document_with(kWalFieldVector | kWalFieldAttributes, {1.0f}, {0xff, 0xff, 0xff, 0xff, 1}),
       K::Truncated, "WAL mutation payload is truncated"},
      {"member header cut", 8, Bytes(7, 0), K::Truncated, "WAL mutation payload is truncated"},
      {"kind 9 is not a plain payload", 9, Bytes{}, K::UnknownOperation,
       "WAL mutation operation 9 is unknown"},
      {"kind 0", 0, Bytes{}, K::UnknownOperation, "WAL mutation operation 0 is unknown"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_wal_mutation_payload(c.kind, c.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.error);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(WalPayload, EncoderRefusals) {
  DocumentRecord doc;
  // A default record has no coordinates. The encoder refuses it, although the decoder accepts a
  // document whose vector bit is clear.
  auto r = encode_wal_document_payload(doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "WAL upsert vector is empty");

  doc.vector = {1.0f, std::numeric_limits<float>::infinity()};
  r = encode_wal_document_payload(doc);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), WalMutationError::Kind::NonFiniteVector);
  EXPECT_EQ(r.error().as<WalMutationError::NonFiniteVector>()->index, 1u);

  // Nothing that the decoder would refuse is written.
  doc.vector = {1.0f};
  doc = set_document_attributes(std::move(doc), {{1, TypedValue(std::string("\xff"))}});
  r = encode_wal_document_payload(doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), WalMutationError::Kind::Utf8);

  auto empty = encode_wal_delete_payload({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), WalMutationError::Kind::EmptyDelete);

  auto mixed = split_wal_batch_into_members({{7, {}}, {2, {}}});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().message(), "WAL mutation operation 2 is unknown");
}

TEST(WalPayload, TransactionBoundRecordChecks) {
  const Bytes inner = encode_wal_delete_payload({doc_id(1)}).value();

  // Equal first and last: exactly one member, index 0.
  EXPECT_TRUE(encode_bound_wal_record(binding(5, 5), 0, 1, 2, inner).ok());
  // The member count has to equal last - first + 1, here 1. Count 2 fails although index 0 is
  // below it; the next call has the right count and an index past the end.
  auto r = encode_bound_wal_record(binding(5, 5), 0, 2, 2, inner);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "WAL batch member 0 of 2 is not a valid position");
  r = encode_bound_wal_record(binding(5, 5), 1, 1, 2, inner);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), WalMutationError::Kind::BatchPosition);

  // Inner kinds 8 and 9 are refused.
  for (uint16_t kind : {8, 9}) {
    r = encode_bound_wal_record(binding(5, 5), 0, 1, kind, inner);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "WAL mutation operation " + std::to_string(kind) + " is unknown");
  }
  // The inner payload is trial-decoded before anything is written.
  r = encode_bound_wal_record(binding(5, 5), 0, 1, 7, inner);
  // Read as kind 7, the 24 delete bytes give bitmap 1 and a 16-byte id, leaving 4 bytes for an
  // 8-byte revision.
  ASSERT_FALSE(r.ok());

  // The binding span: last − first of 2^32 − 1 is one too many.
  const uint64_t span = std::numeric_limits<uint32_t>::max();
  // The count last - first + 1 has to fit 32 bits: 1 to 4294967295 gives 4294967295, and one
  // sequence more gives 2^32.
  EXPECT_TRUE(is_valid_transaction_binding(binding(1, span)));
  EXPECT_FALSE(is_valid_transaction_binding(binding(1, 1 + span)));
  r = encode_bound_wal_record(binding(1, 1 + span), 0, 1, 2, inner);
  ASSERT_FALSE(r.ok());
  // A count of 1 does not match this span either, so the message shows that the binding is checked
  // before the position.
  EXPECT_EQ(r.error().message(), "invalid transaction binding");
  // Zero ids, sequence or generation.
  TransactionBinding zero = binding(1, 1);
  zero.participant_identity = 0;
  EXPECT_FALSE(is_valid_transaction_binding(zero));
  // Rebuilt first: the zero participant left from above would be refused as well and hide the
  // generation check.
  zero = binding(1, 1);
  zero.staged_manifest_generation = 0;
  EXPECT_FALSE(is_valid_transaction_binding(zero));
  EXPECT_FALSE(is_valid_transaction_binding(binding(0, 0)));
  EXPECT_FALSE(is_valid_transaction_binding(binding(5, 4)));

  // Decoding applies the same checks to bytes from the file.
  Bytes bad = encode_bound_wal_record(binding(5, 6), 0, 2, 2, inner).value();
  // The binding starts at 4 and its last sequence at 40 within it. The low byte changes from 6 to
  // 4, which makes the span 5 to 4.
  bad[4 + 40] = 4;  // last sequence below first
  auto d = decode_bound_wal_record(bad);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind(), WalMutationError::Kind::TransactionBinding);
  Bytes short_record = encode_bound_wal_record(binding(5, 6), 0, 2, 2, inner).value();
  // 70 bytes still hold the whole binding (4 + 64 = 68) and cut the fields after it, so this fails
  // as Truncated and not as a bad binding.
  short_record.resize(70);
  d = decode_bound_wal_record(short_record);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind(), WalMutationError::Kind::Truncated);

  // A standalone binding is exactly 64 bytes.
  const auto raw = encode_transaction_binding(binding(1, 2));
  auto s = decode_transaction_binding(ByteView(raw).first(63));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), WalMutationError::Kind::Truncated);
  Bytes longer(raw.begin(), raw.end());
  longer.push_back(0);
  longer.push_back(0);
  s = decode_transaction_binding(longer);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "WAL mutation payload has 2 trailing bytes");
  // u128 fields are little-endian.
  EXPECT_EQ(raw[0], 5);
  // Bit 100 is bit 4 of byte 12 (100 = 12 * 8 + 4), hence 0x10.
  EXPECT_EQ(raw[12], 0x10);
}

}  // namespace
}  // namespace qe
