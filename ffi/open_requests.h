// Decoding the open requests of the C interface into OpenOptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ffi_error.h"
#include "qe.h"
#include "segment/schema.h"
#include "store/open_options.h"

namespace qe {

struct DecodedOpenRequest {
  std::string path;
  OpenOptions options;
};

// The request head, then the output pointer, then the path, then the modes
// (build_open_options). Every failure is QE_ERR_INVALID_ARGUMENT.
[[nodiscard]] FfiResult<DecodedOpenRequest> decode_open_request(const qe_open_request* request,
                                                                const uint64_t* out_handle);

// The modes and numbers of an open request (its head already checked).
[[nodiscard]] FfiResult<OpenOptions> build_open_options(const qe_open_request& request);

// out_handle: not null, 8-byte aligned.
[[nodiscard]] FfiOutcome check_out_handle(const uint64_t* out_handle);

// A store path: the frame's buffer rules, no NUL byte, UTF-8, not empty
// (`empty_message` names what must not be empty).
[[nodiscard]] FfiResult<std::string> decode_store_path(const char* path, uint64_t length,
                                                       std::string_view empty_message);

// 1 to 255 bytes; the first an ASCII letter or digit, the others ASCII
// letters, digits, '.', '_' or '-'.
[[nodiscard]] FfiOutcome validate_namespace_name(const char* name, uint64_t length);

struct DecodedNamespaceSchema {
  Schema requested_schema;  // "ts" followed by the attributes in request order
  DeclaredEpoch declaration;
};

[[nodiscard]] FfiResult<DecodedNamespaceSchema> decode_namespace_schema(const qe_namespace_schema* record);

struct DecodedNamespaceOpenRequest {
  std::string path;  // the root joined with the name
  OpenOptions options;
  DecodedNamespaceSchema schema;
};

// `tokenizer_profile` is given only by the open that names one.
[[nodiscard]] FfiResult<DecodedNamespaceOpenRequest> decode_namespace_open_request(
    const qe_namespace_open_request* request, const uint64_t* out_handle,
    std::optional<uint32_t> tokenizer_profile);

}  // namespace qe
