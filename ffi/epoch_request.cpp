/*
 * Turns the C epoch record into values that own their memory, so the declared epoch does not refer
 * to the caller's buffers afterwards. The record's plain fields are checked first, then the same
 * descriptor decoder runs for the document model and the query model. The first failure ends the
 * decoding, so the order of the steps decides which error the host sees.
 */
#include "epoch_request.h"

#include "record_checks.h"

namespace qe {
namespace {

constexpr uint32_t kEpochRequestPrefix = 240;

// A zero length is accepted whatever the pointer is: null with length 0 gives empty bytes, null
// with length 5 is an error. The length limit is tested first, before any memory is read.
FfiResult<Bytes> copy_input_bytes(const void* pointer, uint64_t length) {
  if (length > kMaxInputBytes) return invalid_argument(kOversizeInputMessage);
  if (length == 0) return Bytes();
  if (pointer == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  const auto* bytes = static_cast<const uint8_t*>(pointer);
  Bytes out;
  // Turns a failed allocation into an ordinary error; if it escaped, the envelope would report
  // QE_ERR_PANIC and, for a call with a handle, poison that handle.
  try {
    out.assign(bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    return invalid_argument("input copy allocation failed");
  }
  return out;
}

}  // namespace

FfiResult<ModelDescriptor> decode_model_descriptor(const qe_model_descriptor& d) {
  ModelDescriptor out;
  if (d.has_os_build > 1) return invalid_argument("has_os_build must be zero or one");
  if (d.has_os_build == 0) {
    // Text sent without its flag is refused, not dropped, so the caller learns of the mismatch.
    if (d.os_build_length != 0) return invalid_argument("os_build bytes were supplied without has_os_build");
  } else {
    QE_TRY(std::string os_build, copy_utf8_input_text(d.os_build, d.os_build_length, "os_build"));
    out.os_build = std::move(os_build);
  }
  QE_TRY(out.model_id, copy_utf8_input_text(d.model_id, d.model_id_length, "model_id"));
  QE_TRY(out.model_version, copy_utf8_input_text(d.model_version, d.model_version_length, "model_version"));
  QE_TRY(out.model_data, copy_input_bytes(d.model_bytes, d.model_bytes_length));
  // Must come before the narrowing cast: 65537 would turn into 1 and pass as a valid value.
  if (d.normalization > 1) return invalid_argument("normalization discriminant is out of range");
  out.normalization = static_cast<uint16_t>(d.normalization);
  QE_TRY(out.prompt_prefix, copy_utf8_input_text(d.prompt_prefix, d.prompt_prefix_length, "prompt_prefix"));
  // The range starts at 1, so a descriptor left zeroed is refused.
  if (d.runtime < 1 || d.runtime > 3) return invalid_argument("runtime discriminant is out of range");
  if (d.compute_units < 1 || d.compute_units > 4)
    return invalid_argument("compute_units discriminant is out of range");
  out.runtime = static_cast<uint16_t>(d.runtime);
  out.compute_units = static_cast<uint16_t>(d.compute_units);
  out.dimensions = d.dims;
  out.model_param = d.model_parameter;
  return out;
}

FfiResult<DeclaredEpoch> decode_epoch_request(const qe_epoch_request* record) {
  QE_TRY_VOID(check_request_record(record, kEpochRequestPrefix));
  if (record->reserved != 0) return invalid_argument("epoch request reserved field must be zero");
  // Profiles 0 to 2 are accepted; this guards the built-in configuration lookup below.
  if (record->tokenizer_profile > 2) return invalid_argument("tokenizer_profile discriminant is out of range");
  DeclaredEpoch declared;
  declared.tokenizer_identity =
      compute_tokenizer_fingerprint(builtin_tokenizer_config(record->tokenizer_profile));
  QE_TRY(declared.declaration.first, decode_model_descriptor(record->document_model));
  QE_TRY(declared.declaration.second, decode_model_descriptor(record->query_model));
  QE_TRY(declared.declaration.declaration_bytes, copy_input_bytes(record->epoch_bytes, record->epoch_bytes_length));
  return declared;
}

}  // namespace qe
