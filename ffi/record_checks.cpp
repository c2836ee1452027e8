/*
 * Validates the C records and buffers passed to the exports and copies buffer contents into owned
 * memory. Record checks go from the pointer to the size stamp to the reserved word, because each
 * step reads memory the previous one vouched for. Buffer copies test the length first, then
 * emptiness, then the pointer, so a null pointer with length 0 is a valid empty input. Allocation
 * failures are turned into error values instead of escaping as exceptions.
 */
#include "record_checks.h"

#include <cstring>
#include <new>

#include "sys/bytes.h"

namespace qe {

namespace {

bool aligned(const void* p, uintptr_t alignment) {
  return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

FfiOutcome check_pointer(const void* record, const char* null_message, const char* misaligned_message) {
  if (record == nullptr) return invalid_argument(null_message);
  // Records start on 8-byte boundaries. Null has to be tested first because address 0 passes the
  // alignment test.
  if (!aligned(record, 8)) return invalid_argument(misaligned_message);
  return Ok{};
}

// Allocates without aborting: an allocation failure becomes a value.
template <class T>
bool try_assign(std::vector<T>& out, const T* data, size_t count) {
  try {
    out.assign(data, data + count);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    // The vector throws this when count exceeds its max_size, before it tries to allocate; callers
    // see the same failure as for exhausted memory.
    return false;
  }
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool is_well_formed_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which
    // belong in one byte. F5 and above are left out below because they would exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the continuation bytes are read: a sequence cut off at the end of the
    // buffer would otherwise be read past its last byte.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and ends as
      // 0x20AC.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, an overlong form; ED A0 80
    // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, just past the limit.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

FfiOutcome check_record_size(const void* record, uint32_t prefix_size) {
  // The first word of the record is its size as the caller states it. Sizes above the prefix are
  // accepted, so for a 160-byte prefix 160 to 65536 pass and 159 fails.
  const uint32_t abi_size = load_u32(static_cast<const uint8_t*>(record));
  if (abi_size > kMaxAbiSize) return invalid_argument("abi_size exceeds the 64 KiB ABI limit");
  if (abi_size < prefix_size) return invalid_argument("abi_size is smaller than the ABI v1 prefix");
  return Ok{};
}

FfiOutcome check_record_head(const void* record, uint32_t prefix_size) {
  QE_TRY_VOID(check_record_size(record, prefix_size));
  if (load_u32(static_cast<const uint8_t*>(record) + 4) != 0)
    return invalid_argument("abi_reserved must be zero");
  return Ok{};
}

FfiOutcome check_request_record(const void* record, uint32_t prefix_size) {
  QE_TRY_VOID(check_pointer(record, "request pointer is null", "request pointer is misaligned"));
  return check_record_head(record, prefix_size);
}

FfiOutcome check_output_record(const void* record, uint32_t prefix_size) {
  QE_TRY_VOID(check_pointer(record, "output pointer is null", "output pointer is misaligned"));
  return check_record_head(record, prefix_size);
}

FfiOutcome check_result_record(const void* record, uint32_t prefix_size) {
  QE_TRY_VOID(check_pointer(record, "result pointer is null", "result pointer is misaligned"));
  return check_record_head(record, prefix_size);
}

FfiOutcome check_and_clear_result_record(void* record, uint32_t prefix_size) {
  QE_TRY_VOID(check_output_record(record, prefix_size));
  // The clearing starts at offset 4 to keep the caller's abi_size. It covers the known prefix and
  // leaves any bytes the caller declared beyond it untouched. A record that fails the check above
  // is not modified.
  if (prefix_size > 4) std::memset(static_cast<uint8_t*>(record) + 4, 0, prefix_size - 4);
  return Ok{};
}

FfiResult<bool> decode_zero_or_one_flag(uint32_t value, std::string_view field_name) {
  if (value > 1) return invalid_argument(std::string(field_name) + " must be zero or one");
  return value == 1;
}

FfiResult<std::string> copy_utf8_input_text(const void* pointer, uint64_t length,
                                            std::string_view field_name) {
  if (length > kMaxInputBytes) return invalid_argument(kOversizeInputMessage);
  if (length == 0) return std::string();
  if (pointer == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  const auto* bytes = static_cast<const uint8_t*>(pointer);
  if (!is_well_formed_utf8(bytes, length))
    return invalid_argument(std::string(field_name) + " is not valid UTF-8");
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

FfiResult<std::string> copy_path_input(const void* pointer, uint64_t length) {
  if (length > kMaxInputBytes) return invalid_argument(kOversizeInputMessage);
  if (length == 0) return std::string();
  if (pointer == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  const auto* bytes = static_cast<const uint8_t*>(pointer);
  // A zero byte is valid UTF-8, so the check below would let it through, yet a path handed on as a
  // C string would end there and name a different file.
  if (std::memchr(bytes, 0, length) != nullptr)
    return invalid_argument("path contains an interior NUL byte");
  if (!is_well_formed_utf8(bytes, length)) return invalid_argument("path is not valid UTF-8");
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

FfiResult<std::vector<float>> copy_f32_input_buffer(const void* pointer, uint64_t count) {
  // The limits are 2^62 - 1 and 2^61 - 1. Above the first, count times 4 no longer fits in 64
  // bits; above the second, the byte size exceeds the largest signed 64-bit value, since 2^61
  // floats are 2^63 bytes.
  if (count > 4611686018427387903ull) return invalid_argument("element count overflows address space");
  if (count > 2305843009213693951ull) return invalid_argument(kOversizeInputMessage);
  if (count == 0) return std::vector<float>();
  if (pointer == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  if (!aligned(pointer, 4)) return invalid_argument("input buffer pointer is misaligned");
  std::vector<float> out;
  if (!try_assign(out, static_cast<const float*>(pointer), count))
    return invalid_argument("input copy allocation failed");
  return out;
}

FfiResult<std::span<const uint8_t>> copy_record_array(const void* pointer, uint64_t count,
                                                       uint64_t element_size, uint32_t prefix_size) {
  uint64_t bytes = 0;
  // The product is checked before anything is addressed, as the loop below relies on i *
  // element_size staying in range.
  if (__builtin_mul_overflow(count, element_size, &bytes))
    return invalid_argument("element count overflows address space");
  if (bytes > kMaxInputBytes) return invalid_argument(kOversizeInputMessage);
  if (count == 0) return std::span<const uint8_t>();
  if (pointer == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  if (!aligned(pointer, 8)) return invalid_argument("input buffer pointer is misaligned");
  const auto* base = static_cast<const uint8_t*>(pointer);
  // The stride is element_size, not the abi_size inside each record: three elements of 56 bytes
  // have their heads at 0, 56 and 112. The first bad head ends the check.
  for (uint64_t i = 0; i < count; ++i) QE_TRY_VOID(check_record_head(base + i * element_size, prefix_size));
  // Despite the function's name nothing is copied; the span points into the caller's buffer and is
  // valid only as long as that is.
  return std::span<const uint8_t>(base, bytes);
}

Result<std::vector<float>, StoreError> try_copy_vector_for_get(std::span<const float> values) {
  std::vector<float> out;
  // The error reports the size in bytes, 4 per float, rather than the element count.
  if (!try_assign(out, values.data(), values.size()))
    return Err(StoreError::allocation_failed("get vector", values.size() * 4));
  return out;
}

Result<std::vector<uint8_t>, StoreError> try_copy_metadata_for_get(std::span<const uint8_t> bytes) {
  return try_copy_bytes_with_component(bytes, "get metadata");
}

Result<std::vector<uint8_t>, StoreError> try_copy_bytes_with_component(std::span<const uint8_t> bytes,
                                                                       const std::string& component) {
  std::vector<uint8_t> out;
  if (!try_assign(out, bytes.data(), bytes.size()))
    return Err(StoreError::allocation_failed(component, bytes.size()));
  return out;
}

}  // namespace qe
