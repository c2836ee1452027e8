// The attribute-list encoding shared by document payloads and the active
// segment's per-row attributes, and the typed-value encoding under it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "segment/attribute_value.h"
#include "sys/bytes.h"
#include "sys/result.h"
#include "wal/wal_mutation_error.h"
#include "wal/wal_payload_reader.h"

namespace qe {

// Value type bytes of the log.
inline constexpr uint8_t kWalValueNull = 0;
inline constexpr uint8_t kWalValueU64 = 1;
inline constexpr uint8_t kWalValueI64 = 2;
inline constexpr uint8_t kWalValueF64 = 3;
inline constexpr uint8_t kWalValueBool = 4;
inline constexpr uint8_t kWalValueString = 5;
inline constexpr uint8_t kWalValueId128 = 6;

// The type byte a value is written with.
[[nodiscard]] uint8_t wal_value_type(const TypedValue& value);

// One typed value of type `type` from its L value bytes; none for null.
[[nodiscard]] Result<std::optional<TypedValue>, WalMutationError> decode_wal_attribute_value(
    uint8_t type, ByteView bytes);

// Appends one value's bytes (without type or length); LengthOverflow for a
// string of 2^32 bytes or more, Utf8 for a string that is not UTF-8.
[[nodiscard]] Result<void, WalMutationError> append_wal_attribute_value(const TypedValue& value,
                                                                        Bytes& out);

// u32 count, then per entry: u32 column id, type byte, three zero bytes, u32
// value length and the value.
[[nodiscard]] Result<void, WalMutationError> append_wal_attribute_list(
    const std::vector<AttributeValue>& entries, Bytes& out);
[[nodiscard]] Result<Bytes, WalMutationError> encode_wal_attribute_list(
    const std::vector<AttributeValue>& entries);

// Reads one list at the reader's position and advances past it. A null entry
// is refused (ValueKind 0).
[[nodiscard]] Result<std::vector<AttributeValue>, WalMutationError> decode_wal_attribute_list(
    WalPayloadReader& reader);

}  // namespace qe
