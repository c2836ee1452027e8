/*
 * Turns typed attribute values into log bytes and back, singly and as counted lists. Writing a
 * list takes each entry's type byte from the variant alternative it holds, leaves room for the
 * length, appends the value and then fills the length in. Reading passes each entry's value bytes
 * to the single-value decoder. Both directions refuse strings that are not UTF-8, and the first
 * failure ends the whole list.
 */
#include "wal/wal_attributes.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "sys/utf8_check.h"

namespace qe {

namespace {

// The smallest entry: column id, type byte, three reserved bytes, length.
constexpr size_t kMinEntryBytes = 12;

}  // namespace

// The alternative held by the variant picks the type byte here and the byte layout in
// append_wal_attribute_value, so the two visitors must change together. No overload gives
// kWalValueNull.
uint8_t wal_value_type(const TypedValue& value) {
  struct Visitor {
    uint8_t operator()(uint64_t) const { return kWalValueU64; }
    uint8_t operator()(const Id128&) const { return kWalValueId128; }
    uint8_t operator()(int64_t) const { return kWalValueI64; }
    uint8_t operator()(double) const { return kWalValueF64; }
    uint8_t operator()(bool) const { return kWalValueBool; }
    uint8_t operator()(const std::string&) const { return kWalValueString; }
  };
  return std::visit(Visitor{}, value);
}

Result<std::optional<TypedValue>, WalMutationError> decode_wal_attribute_value(uint8_t type,
                                                                              ByteView bytes) {
  // Stays empty for strings, whose length is free, and for unknown types, which the second switch
  // refuses whatever their length.
  std::optional<uint64_t> needed;
  switch (type) {
    case kWalValueNull: needed = 0; break;
    case kWalValueU64:
    case kWalValueI64:
    case kWalValueF64: needed = 8; break;
    case kWalValueBool: needed = 1; break;
    case kWalValueId128: needed = 16; break;
    default: break;
  }
  // Settles the length before the loads below, which keeps load_u64 and bytes[0] inside the view.
  // A bool with 2 value bytes fails here as value_length(4, 1, 2).
  if (needed && *needed != bytes.size()) {
    return Err(WalMutationError::value_length(type, *needed, bytes.size()));
  }
  switch (type) {
    case kWalValueNull: return std::optional<TypedValue>();
    case kWalValueU64: return std::optional<TypedValue>(TypedValue(load_u64(bytes.data())));
    case kWalValueI64:
      // The cast restores the sign: eight 0xFF bytes load as 2^64 - 1 and become -1.
      return std::optional<TypedValue>(TypedValue(static_cast<int64_t>(load_u64(bytes.data()))));
    case kWalValueF64: {
      double d;
      const uint64_t bits = load_u64(bytes.data());
      std::memcpy(&d, &bits, 8);
      return std::optional<TypedValue>(TypedValue(d));
    }
    case kWalValueBool:
      // Only 0 and 1 are accepted, so a bool has one encoding and a byte of 2 is an error rather
      // than true.
      if (bytes[0] > 1) return Err(WalMutationError::boolean(bytes[0]));
      return std::optional<TypedValue>(TypedValue(bytes[0] == 1));
    case kWalValueString:
      if (!is_valid_utf8(bytes)) return Err(WalMutationError::utf8());
      return std::optional<TypedValue>(
          TypedValue(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    case kWalValueId128: {
      Id128 id;
      std::memcpy(id.data(), bytes.data(), id.size());
      return std::optional<TypedValue>(TypedValue(id));
    }
    default: return Err(WalMutationError::value_kind(type));
  }
}

// A value that fails adds nothing to `out`, as both string checks run before the append.
Result<void, WalMutationError> append_wal_attribute_value(const TypedValue& value, Bytes& out) {
  struct Visitor {
    Bytes& out;
    Result<void, WalMutationError> operator()(uint64_t v) const {
      append_u64(out, v);
      return Ok{};
    }
    Result<void, WalMutationError> operator()(const Id128& v) const {
      append_bytes(out, v);
      return Ok{};
    }
    Result<void, WalMutationError> operator()(int64_t v) const {
      append_u64(out, static_cast<uint64_t>(v));
      return Ok{};
    }
    Result<void, WalMutationError> operator()(double v) const {
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      append_u64(out, bits);
      return Ok{};
    }
    Result<void, WalMutationError> operator()(bool v) const {
      append_u8(out, v ? 1 : 0);
      return Ok{};
    }
    Result<void, WalMutationError> operator()(const std::string& v) const {
      ByteView bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size());
      if (v.size() > std::numeric_limits<uint32_t>::max()) {
        return Err(WalMutationError::length_overflow());
      }
      // Refuse what the decoder would refuse: a record written now must
      // replay after a crash.
      if (!is_valid_utf8(bytes)) return Err(WalMutationError::utf8());
      append_bytes(out, bytes);
      return Ok{};
    }
  };
  return std::visit(Visitor{out}, value);
}

// On failure `out` keeps the count and the entries written so far, with the header of the failing
// one, so a caller that goes on using the buffer must cut it back.
Result<void, WalMutationError> append_wal_attribute_list(const std::vector<AttributeValue>& entries,
                                                         Bytes& out) {
  if (entries.size() > std::numeric_limits<uint32_t>::max()) {
    return Err(WalMutationError::length_overflow());
  }
  append_u32(out, static_cast<uint32_t>(entries.size()));
  for (const AttributeValue& entry : entries) {
    append_u32(out, entry.column_id);
    append_u8(out, wal_value_type(entry.value));
    append_u8(out, 0);
    append_u8(out, 0);
    append_u8(out, 0);
    // An offset rather than a pointer, because appending the value may move the buffer's storage.
    const size_t length_at = out.size();
    append_u32(out, 0);
    QE_TRY_VOID(append_wal_attribute_value(entry.value, out));
    // Takes off the 4 length bytes themselves: with length_at 20 and a u64 value, `out` ends at 32
    // and 32 - 20 - 4 stores 8.
    store_u32(out.data() + length_at, static_cast<uint32_t>(out.size() - length_at - 4));
  }
  return Ok{};
}

Result<Bytes, WalMutationError> encode_wal_attribute_list(
    const std::vector<AttributeValue>& entries) {
  Bytes out;
  QE_TRY_VOID(append_wal_attribute_list(entries, out));
  return out;
}

Result<std::vector<AttributeValue>, WalMutationError> decode_wal_attribute_list(
    WalPayloadReader& reader) {
  QE_TRY(const uint32_t count, reader.u32());
  std::vector<AttributeValue> entries;
  // Never reserve from the count alone: at most what the bytes can hold.
  entries.reserve(std::min<size_t>(count, reader.remaining() / kMinEntryBytes));
  for (uint32_t i = 0; i < count; ++i) {
    QE_TRY(const uint32_t column_id, reader.u32());
    QE_TRY(const uint8_t type, reader.u8());
    QE_TRY(ByteView reserved, reader.take(3));
    if (reserved[0] != 0 || reserved[1] != 0 || reserved[2] != 0) {
      // Reports the three bytes as one little-endian number: 0, 1, 0 gives 256.
      return Err(WalMutationError::reserved(reserved[0] | (reserved[1] << 8) |
                                            (reserved[2] << 16)));
    }
    QE_TRY(const uint32_t length, reader.u32());
    QE_TRY(ByteView value_bytes, reader.take(length));
    QE_TRY(std::optional<TypedValue> value, decode_wal_attribute_value(type, value_bytes));
    // The value decoder accepts type 0 with no bytes, so null has to be refused here; the
    // dereference below relies on it.
    if (!value) return Err(WalMutationError::value_kind(kWalValueNull));
    entries.push_back(AttributeValue{column_id, std::move(*value)});
  }
  return entries;
}

}  // namespace qe
