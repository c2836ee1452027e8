/*
 * Turns log payload bytes into WalMutation values, and deletes and documents back into bytes.
 * decode_wal_mutation_payload picks a decoder by frame kind; the decoder moves a WalPayloadReader
 * through the fields in stored order, returns at the first error and finally requires that no
 * bytes are left. Kinds 7 and 8 share decode_wal_full_document, a batch member having its index
 * and count in front. For a multi-document write the records are encoded as kind 7 first and then
 * go through split_wal_batch_into_members. Field order is fixed by the stored format, so encoder
 * and decoder must change together.
 */
#include "wal/wal_payload.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "sys/utf8_check.h"
#include "wal/wal_attributes.h"
#include "wal/wal_payload_reader.h"

namespace qe {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Version 1 and reserved 0 (kinds 1 to 6 and 9).
Result<void, WalMutationError> read_common_prefix(WalPayloadReader& r) {
  QE_TRY(const uint16_t version, r.u16());
  // The version is judged before the next field, so an unsupported version is reported as such and
  // not as bad flags.
  if (version != 1) return Err(WalMutationError::version(version));
  QE_TRY(const uint16_t reserved, r.u16());
  if (reserved != 0) return Err(WalMutationError::flags(reserved));
  return Ok{};
}

Result<DocId, WalMutationError> read_doc_id(WalPayloadReader& r) {
  QE_TRY(ByteView b, r.take(16));
  DocId id;
  std::memcpy(id.data(), b.data(), id.size());
  return id;
}

// D coordinates from exactly 4·D bytes, each finite.
Result<std::vector<float>, WalMutationError> decode_coordinates(ByteView bytes, uint32_t dims) {
  // Allocates before looking at the bytes, so callers must first have taken exactly 4·dims bytes;
  // that bounds the allocation by the payload's real size.
  std::vector<float> out(dims);
  for (uint32_t i = 0; i < dims; ++i) {
    // Loading the integer and copying its bits into the float works at any alignment, which
    // matters because the coordinates can start at any offset in the payload.
    const uint32_t bits = load_u32(bytes.data() + 4 * size_t{i});
    float f;
    std::memcpy(&f, &bits, 4);
    if (!std::isfinite(f)) return Err(WalMutationError::non_finite_vector(i));
    out[i] = f;
  }
  return out;
}

// Must be the last step of a decoder: it turns unread bytes into an error, so a payload with 3
// bytes too many fails with a count of 3.
Result<void, WalMutationError> expect_end(const WalPayloadReader& r) {
  if (r.remaining() != 0) return Err(WalMutationError::trailing_bytes(r.remaining()));
  return Ok{};
}

std::string bytes_to_string(ByteView b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Kinds 1, 4, 5 and 6.
Result<DocumentRecord, WalMutationError> decode_compact_upsert(uint16_t kind, ByteView payload) {
  // The four compact kinds differ only in two optional fields: kind 4 adds the timestamp, kind 5
  // the text, kind 6 both, and kind 1 neither.
  const bool has_timestamp = kind == 4 || kind == 6;
  const bool has_text = kind == 5 || kind == 6;
  WalPayloadReader r(payload);
  QE_TRY_VOID(read_common_prefix(r));
  DocumentRecord doc;
  QE_TRY(doc.id, read_doc_id(r));
  QE_TRY(doc.revision, r.u64());
  if (has_timestamp) {
    QE_TRY(const uint64_t ts, r.u64());
    // The signed value is stored as its 64-bit pattern, so all bits set reads back as −1.
    doc.timestamp = static_cast<int64_t>(ts);
  }
  // Both lengths come before both bodies: the text length, the coordinate count, then the text and
  // the coordinates. Without text the length stays 0 and adds nothing to the sum below.
  uint32_t text_length = 0;
  if (has_text) {
    QE_TRY(text_length, r.u32());
  }
  QE_TRY(const uint32_t dims, r.u32());
  if (dims == 0) return Err(WalMutationError::empty_vector());
  // Summed in 64 bits, where two u32 fields cannot overflow it. A text of 5 bytes with 3
  // coordinates needs 5 + 12 = 17 bytes; with fewer left the payload is refused before anything is
  // copied.
  const uint64_t body = uint64_t{text_length} + 4 * uint64_t{dims};
  if (body > r.remaining()) return Err(WalMutationError::truncated());
  if (has_text) {
    QE_TRY(ByteView text, r.take(text_length));
    doc.text = Bytes(text.begin(), text.end());
  }
  QE_TRY(ByteView coords, r.take(4 * uint64_t{dims}));
  QE_TRY(doc.vector, decode_coordinates(coords, dims));
  QE_TRY_VOID(expect_end(r));
  return doc;
}

Result<WalDelete, WalMutationError> decode_delete(ByteView payload) {
  WalPayloadReader r(payload);
  QE_TRY_VOID(read_common_prefix(r));
  QE_TRY(const uint32_t count, r.u32());
  if (count == 0) return Err(WalMutationError::empty_delete());
  // The product needs 64 bits: a count of 2^28 times 16 would wrap to 0 in 32 bits, pass this
  // check and lead to a huge reservation.
  if (16 * uint64_t{count} > r.remaining()) return Err(WalMutationError::truncated());
  WalDelete del;
  del.ids.reserve(count);  // checked against the bytes present above
  for (uint32_t i = 0; i < count; ++i) {
    QE_TRY(DocId id, read_doc_id(r));
    del.ids.push_back(id);
  }
  QE_TRY_VOID(expect_end(r));
  return del;
}

Result<WalAttributeUpdate, WalMutationError> decode_attribute_update(ByteView payload) {
  WalPayloadReader r(payload);
  QE_TRY_VOID(read_common_prefix(r));
  WalAttributeUpdate update;
  QE_TRY(update.id, read_doc_id(r));
  QE_TRY(update.revision, r.u64());
  QE_TRY(update.column_id, r.u32());
  QE_TRY(const uint8_t type, r.u8());
  // The type byte and these three fill a 4-byte group. With the value length after them the fixed
  // part is 4 + 16 + 8 + 4 + 4 + 4 = 40 bytes, and the value must fill the rest exactly.
  QE_TRY(ByteView reserved, r.take(3));
  if (reserved[0] != 0 || reserved[1] != 0 || reserved[2] != 0) {
    // Joins the bytes with the first one lowest: 01 02 00 becomes 1 + 2·256 = 513, printed as
    // 0x000201.
    return Err(
        WalMutationError::reserved(reserved[0] | (reserved[1] << 8) | (reserved[2] << 16)));
  }
  QE_TRY(const uint32_t length, r.u32());
  QE_TRY(ByteView value, r.take(length));
  QE_TRY(update.value, decode_wal_attribute_value(type, value));
  QE_TRY_VOID(expect_end(r));
  return update;
}

Result<WalBatchMember, WalMutationError> decode_batch_member(ByteView payload) {
  WalPayloadReader r(payload);
  // Tested before either field is read, which also makes subspan(8) below valid.
  if (r.remaining() < 8) return Err(WalMutationError::truncated());
  QE_TRY(const uint32_t index, r.u32());
  QE_TRY(const uint32_t count, r.u32());
  if (!(count >= 2 && index < count)) return Err(WalMutationError::batch_position(index, count));
  // The document decoder runs its own reader over everything after the header, so its end check
  // covers the whole member and `r` needs none.
  QE_TRY(DocumentRecord doc, decode_wal_full_document(payload.subspan(8)));
  return WalBatchMember{std::move(doc), index, count};
}

}  // namespace

Result<WalMutation, WalMutationError> decode_wal_mutation_payload(uint16_t kind,
                                                                  ByteView payload) {
  switch (kind) {
    case kWalKindCompactUpsert:
    case kWalKindCompactUpsertTimestamp:
    case kWalKindCompactUpsertText:
    case kWalKindCompactUpsertTimestampText: {
      QE_TRY(DocumentRecord doc, decode_compact_upsert(kind, payload));
      return WalMutation(WalUpsert{std::move(doc)});
    }
    case kWalKindDelete: {
      QE_TRY(WalDelete del, decode_delete(payload));
      return WalMutation(std::move(del));
    }
    case kWalKindAttributeUpdate: {
      QE_TRY(WalAttributeUpdate update, decode_attribute_update(payload));
      return WalMutation(std::move(update));
    }
    case kWalKindDocument: {
      QE_TRY(DocumentRecord doc, decode_wal_full_document(payload));
      return WalMutation(WalUpsert{std::move(doc)});
    }
    case kWalKindBatchMember: {
      QE_TRY(WalBatchMember member, decode_batch_member(payload));
      return WalMutation(std::move(member));
    }
    // Kind 9 lands here too, since it wraps another mutation in a transaction binding; replay
    // sends it to decode_bound_wal_record instead of this function.
    default: return Err(WalMutationError::unknown_operation(kind));
  }
}

Result<Bytes, WalMutationError> encode_wal_delete_payload(const std::vector<DocId>& ids) {
  if (ids.empty()) return Err(WalMutationError::empty_delete());
  if (ids.size() > kU32Max) return Err(WalMutationError::length_overflow());
  Bytes out;
  // Version, reserved and count take 2 + 2 + 4 = 8 bytes, so two ids make a payload of 40. The ids
  // are written in the given order, duplicates included.
  out.reserve(8 + 16 * ids.size());
  append_u16(out, 1);
  append_u16(out, 0);
  append_u32(out, static_cast<uint32_t>(ids.size()));
  for (const DocId& id : ids) append_bytes(out, id);
  return out;
}

// The 28 bytes are bitmap 4, id 16 and revision 8. The timestamp and the attribute count are
// included even when absent: 3 coordinates and a 5-byte text give 28 + 4 + 12 + 8 + 9 + 4 = 65,
// though only 53 are written. The 24 bytes per attribute are an estimate; a longer list merely
// makes the buffer grow.
uint64_t wal_document_payload_bound(const DocumentRecord& doc) {
  return 28 + 4 + 4 * doc.vector.size() + (doc.metadata ? 4 + doc.metadata->size() : 0) + 8 +
         (doc.text ? 4 + doc.text->size() : 0) + 4 + 24 * doc.attributes.size();
}

Result<void, WalMutationError> append_wal_document_payload(const DocumentRecord& doc, Bytes& out) {
  if (doc.vector.empty()) return Err(WalMutationError::empty_vector());
  for (size_t i = 0; i < doc.vector.size(); ++i) {
    if (!std::isfinite(doc.vector[i])) return Err(WalMutationError::non_finite_vector(i));
  }
  if (doc.vector.size() > kU32Max) return Err(WalMutationError::length_overflow());
  if (doc.metadata) {
    if (doc.metadata->size() > kU32Max) return Err(WalMutationError::length_overflow());
    // The decoder refuses metadata that is not UTF-8; never write a record
    // that could not be replayed.
    ByteView m(reinterpret_cast<const uint8_t*>(doc.metadata->data()), doc.metadata->size());
    if (!is_valid_utf8(m)) return Err(WalMutationError::utf8());
  }
  if (doc.text && doc.text->size() > kU32Max) return Err(WalMutationError::length_overflow());

  // The vector bit is always set, as a document without coordinates was refused above.
  uint32_t bitmap = kWalFieldVector;
  if (doc.metadata) bitmap |= kWalFieldMetadata;
  if (doc.timestamp) bitmap |= kWalFieldTimestamp;
  if (doc.text) bitmap |= kWalFieldText;
  // Follows attributes_given and not the list's size, so a list given empty is still written and
  // stays distinct from none given.
  if (doc.attributes_given) bitmap |= kWalFieldAttributes;

  // From here on bytes reach `out`. The optional fields must follow in the order of their bits,
  // because the decoder tests the bits in that order and nothing else marks where a field begins.
  append_u32(out, bitmap);
  append_bytes(out, doc.id);
  append_u64(out, doc.revision);
  append_u32(out, static_cast<uint32_t>(doc.vector.size()));
  // The coordinates' bit patterns, little-endian like every stored value
  // (copied as they lie in memory, so the host must be little-endian).
  static_assert(std::endian::native == std::endian::little);
  const auto* coordinates = reinterpret_cast<const uint8_t*>(doc.vector.data());
  out.insert(out.end(), coordinates, coordinates + 4 * doc.vector.size());
  if (doc.metadata) {
    append_u32(out, static_cast<uint32_t>(doc.metadata->size()));
    append_bytes(out, ByteView(reinterpret_cast<const uint8_t*>(doc.metadata->data()),
                               doc.metadata->size()));
  }
  if (doc.timestamp) append_u64(out, static_cast<uint64_t>(*doc.timestamp));
  if (doc.text) {
    append_u32(out, static_cast<uint32_t>(doc.text->size()));
    append_bytes(out, *doc.text);
  }
  if (doc.attributes_given) QE_TRY_VOID(append_wal_attribute_list(doc.attributes, out));
  return Ok{};
}

Result<Bytes, WalMutationError> encode_wal_document_payload(const DocumentRecord& doc) {
  // Room for the batch member header as well, which a multi-document write
  // puts in front (split_wal_batch_into_members) without another allocation.
  Bytes out;
  out.reserve(kWalBatchMemberHeaderBytes + wal_document_payload_bound(doc));
  QE_TRY_VOID(append_wal_document_payload(doc, out));
  return out;
}

Result<DocumentRecord, WalMutationError> decode_wal_full_document(ByteView payload) {
  WalPayloadReader r(payload);
  QE_TRY(const uint32_t bitmap, r.u32());
  // Five field bits are defined, so 31 is the largest known bitmap. An unknown bit is refused
  // because its field's length is unknown too, and the fields after it could not be found.
  if (bitmap >= 32) return Err(WalMutationError::field_bitmap(bitmap & ~uint32_t{31}));
  DocumentRecord doc;
  QE_TRY(doc.id, read_doc_id(r));
  QE_TRY(doc.revision, r.u64());
  // A document without this bit is accepted and simply carries no coordinates here, while a set
  // bit with a count of 0 is an error.
  if (bitmap & kWalFieldVector) {
    QE_TRY(const uint32_t dims, r.u32());
    if (dims == 0) return Err(WalMutationError::empty_vector());
    QE_TRY(ByteView coords, r.take(4 * uint64_t{dims}));
    QE_TRY(doc.vector, decode_coordinates(coords, dims));
  }
  if (bitmap & kWalFieldMetadata) {
    QE_TRY(const uint32_t length, r.u32());
    QE_TRY(ByteView metadata, r.take(length));
    if (!is_valid_utf8(metadata)) return Err(WalMutationError::utf8());
    doc.metadata = bytes_to_string(metadata);
  }
  if (bitmap & kWalFieldTimestamp) {
    QE_TRY(const uint64_t ts, r.u64());
    doc.timestamp = static_cast<int64_t>(ts);
  }
  if (bitmap & kWalFieldText) {
    QE_TRY(const uint32_t length, r.u32());
    QE_TRY(ByteView text, r.take(length));
    doc.text = Bytes(text.begin(), text.end());
  }
  if (bitmap & kWalFieldAttributes) {
    QE_TRY(std::vector<AttributeValue> attributes, decode_wal_attribute_list(r));
    doc = set_document_attributes(std::move(doc), std::move(attributes));
  }
  QE_TRY_VOID(expect_end(r));
  return doc;
}

Result<std::vector<WalPayloadRecord>, WalMutationError> split_wal_batch_into_members(
    std::vector<WalPayloadRecord> batch) {
  // A single record keeps its kind, whatever it is, because a batch of one would be refused by
  // decode_batch_member.
  if (batch.size() <= 1) return batch;
  if (batch.size() > kU32Max) return Err(WalMutationError::length_overflow());
  // All kinds are checked before any record is changed, as only a kind 7 payload can be read back
  // behind the member header.
  for (const WalPayloadRecord& record : batch) {
    if (record.kind != kWalKindDocument) {
      return Err(WalMutationError::unknown_operation(record.kind));
    }
  }
  const uint32_t count = static_cast<uint32_t>(batch.size());
  for (uint32_t i = 0; i < count; ++i) {
    WalPayloadRecord& record = batch[i];
    // Member 1 of 3 gets the header 01 00 00 00 03 00 00 00, and its document payload moves up by
    // 8 bytes.
    uint8_t header[kWalBatchMemberHeaderBytes];
    store_u32(header, i);
    store_u32(header + 4, count);
    // In place when the payload has room (document payloads are made so).
    record.payload.insert(record.payload.begin(), header, header + kWalBatchMemberHeaderBytes);
    record.kind = kWalKindBatchMember;
  }
  return batch;
}

}  // namespace qe
