// Checks of the C records an export receives, and the copying of the
// buffers they point to into owned memory (the core never keeps a pointer
// into caller memory). Every check reports the first failure; all carry
// QE_ERR_INVALID_ARGUMENT except the fallible result copies (out of memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ffi_error.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

inline constexpr uint32_t kMaxAbiSize = 65536;
inline constexpr uint64_t kMaxInputBytes = 9223372036854775807ull;  // largest signed 64-bit value

// The fixed message of a buffer longer than the largest slice memory can hold.
inline constexpr const char* kOversizeInputMessage =
    "input buffer exceeds the largest slice that memory can hold";

// abi_size within [prefix, 64 KiB] and abi_reserved zero, for a record whose
// pointer has already been checked.
[[nodiscard]] FfiOutcome check_record_head(const void* record, uint32_t prefix_size);
// Only the size stamp (result records, whose second word is the generation).
[[nodiscard]] FfiOutcome check_record_size(const void* record, uint32_t prefix_size);

[[nodiscard]] FfiOutcome check_request_record(const void* record, uint32_t prefix_size);
[[nodiscard]] FfiOutcome check_output_record(const void* record, uint32_t prefix_size);
// As check_output_record, for the exports whose messages name the pointer
// "result" (maintenance and purges).
[[nodiscard]] FfiOutcome check_result_record(const void* record, uint32_t prefix_size);

// Checks a result record like an output record and sets every prefix byte
// after abi_size to 0, so a call that fails later leaves an empty result.
[[nodiscard]] FfiOutcome check_and_clear_result_record(void* record, uint32_t prefix_size);

[[nodiscard]] FfiResult<bool> decode_zero_or_one_flag(uint32_t value, std::string_view field_name);

[[nodiscard]] FfiResult<std::string> copy_utf8_input_text(const void* pointer, uint64_t length,
                                                          std::string_view field_name);
[[nodiscard]] FfiResult<std::string> copy_path_input(const void* pointer, uint64_t length);
[[nodiscard]] FfiResult<std::vector<float>> copy_f32_input_buffer(const void* pointer, uint64_t count);

// Checks an array of element records: the product count × element size, the
// pointer, then each element's head with `prefix_size`. For count 0 the
// pointer is not looked at (the export applies its own rule). The view
// borrows the caller's memory for the duration of the decode.
[[nodiscard]] FfiResult<std::span<const uint8_t>> copy_record_array(const void* pointer, uint64_t count,
                                                                     uint64_t element_size,
                                                                     uint32_t prefix_size);

// Fallible copies into result memory: AllocationFailed {component, bytes}.
[[nodiscard]] Result<std::vector<float>, StoreError> try_copy_vector_for_get(std::span<const float> values);
[[nodiscard]] Result<std::vector<uint8_t>, StoreError> try_copy_metadata_for_get(std::span<const uint8_t> bytes);
[[nodiscard]] Result<std::vector<uint8_t>, StoreError> try_copy_bytes_with_component(
    std::span<const uint8_t> bytes, const std::string& component);

}  // namespace qe
