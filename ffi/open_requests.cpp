/*
 * Turns the caller's raw open records into owned paths, options and schemas, refusing bad input
 * before a store is touched. A plain open checks the record head, output pointer, path and modes
 * in that order. A namespace open adds the root, the name and the schema, then joins root and name
 * into the path; it shares build_open_options with the plain open but never reads the embedded
 * path. Checks stop at the first failure, so their order decides which error the caller sees.
 * Nothing is written through out_handle here.
 */
#include "open_requests.h"

#include <new>
#include <vector>

#include "epoch_request.h"
#include "record_checks.h"
#include "segment/column_definition.h"
#include "segment/column_type.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

// These three match the asserted sizes of the corresponding records in qe.h.
constexpr uint32_t kOpenRequestPrefix = 64;
constexpr uint32_t kNamespaceOpenRequestPrefix = 112;
constexpr uint32_t kNamespaceSchemaPrefix = 48;
constexpr uint64_t kMaxAttributeCount = (uint64_t{1} << 58) - 1;  // 32-byte records within a signed size
// 2^59 records of 32 bytes would take 2^64 bytes, one more than 64 bits can hold, so a larger
// count is reported as an overflow. Counts between the two limits fit unsigned but not signed, and
// get the oversize message.
constexpr uint64_t kAttributeCountOverflow = (uint64_t{1} << 59) - 1;

// Plain range tests, independent of the locale; bytes from 0x80 up never match.
bool is_ascii_alnum(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Alignment matters because a uint64_t is later stored through this pointer. Only the address is
// examined; the value behind it is neither read nor changed.
FfiOutcome check_out_handle(const uint64_t* out_handle) {
  if (out_handle == nullptr) return invalid_argument("output pointer is null");
  if (reinterpret_cast<uintptr_t>(out_handle) % 8 != 0) return invalid_argument("output pointer is misaligned");
  return Ok{};
}

// Only emptiness is judged here; the other path rules are applied by copy_path_input, whose error
// is passed on unchanged.
FfiResult<std::string> decode_store_path(const char* path, uint64_t length, std::string_view empty_message) {
  QE_TRY(std::string decoded, copy_path_input(path, length));
  if (decoded.empty()) return invalid_argument(std::string(empty_message));
  return decoded;
}

// The range checks must precede the narrowing casts: a durability_mode of 256 would otherwise
// become 0 as a uint8_t and pass for a valid mode. Budgets are copied without a check. Durability
// mode 2 gets through here and is left for the open to refuse.
FfiResult<OpenOptions> build_open_options(const qe_open_request& request) {
  if (request.access_mode > 1) return invalid_argument("access_mode discriminant is out of range");
  if (request.durability_mode > 2) return invalid_argument("durability_mode discriminant is out of range");
  if (request.commit_tier > 2) return invalid_argument("commit_tier discriminant is out of range");
  OpenOptions options;
  options.close_timeout = close_timeout_from_milliseconds(request.close_timeout_ms);
  options.memory_budget = request.memory_budget;
  options.temporary_memory_budget = request.temporary_memory_budget;
  options.adopt_stored_epoch = 0;
  options.access_mode = request.access_mode == 0 ? AccessMode::ReadWrite : AccessMode::ReadOnly;
  options.durability_mode = static_cast<uint8_t>(request.durability_mode);
  options.commit_tier = static_cast<uint8_t>(request.commit_tier);
  return options;
}

FfiResult<DecodedOpenRequest> decode_open_request(const qe_open_request* request, const uint64_t* out_handle) {
  QE_TRY_VOID(check_request_record(request, kOpenRequestPrefix));
  QE_TRY_VOID(check_out_handle(out_handle));
  DecodedOpenRequest decoded;
  QE_TRY(decoded.path, decode_store_path(request->path, request->path_length, "store path must not be empty"));
  QE_TRY(decoded.options, build_open_options(*request));
  return decoded;
}

// As neither a slash nor a leading dot is accepted, the joined path stays exactly one level below
// the root: ".." and "a/b" are refused, while "a..b" is allowed. Length and null are tested before
// the first byte is read.
FfiOutcome validate_namespace_name(const char* name, uint64_t length) {
  if (length < 1 || length > 255 || name == nullptr) return invalid_argument("namespace name is invalid");
  const auto* bytes = reinterpret_cast<const uint8_t*>(name);
  if (!is_ascii_alnum(bytes[0])) return invalid_argument("namespace name is invalid");
  for (uint64_t i = 1; i < length; ++i) {
    const uint8_t c = bytes[i];
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return invalid_argument("namespace name is invalid");
  }
  // Every accepted byte is ASCII, so the name is UTF-8 too.
  return Ok{};
}

// Produces the column schema and an epoch declaration in every successful case; when the caller
// supplies no epoch, a fixed one is made from the record's own numbers.
FfiResult<DecodedNamespaceSchema> decode_namespace_schema(const qe_namespace_schema* record) {
  QE_TRY_VOID(check_request_record(record, kNamespaceSchemaPrefix));
  const uint64_t count = record->attribute_count;
  if (count > kAttributeCountOverflow) return invalid_argument("element count overflows address space");
  if (count > kMaxAttributeCount) return invalid_argument(kOversizeInputMessage);
  // A null or misaligned pointer is accepted when the count is 0, since the array is then never
  // read.
  if (count != 0 && record->attributes == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  if (count != 0 && reinterpret_cast<uintptr_t>(record->attributes) % 8 != 0)
    return invalid_argument("input buffer pointer is misaligned");
  std::vector<ColumnDefinition> columns;
  // The count comes from the caller and may be far beyond available memory. A count above the
  // vector's max_size throws length_error and a failed allocation throws bad_alloc; both become a
  // status here instead of escaping as a fault.
  try {
    columns.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return ffi_err("namespace schema allocation failed", QE_ERR_OUT_OF_MEMORY);
  } catch (const std::length_error&) {
    return ffi_err("namespace schema allocation failed", QE_ERR_OUT_OF_MEMORY);
  }
  for (uint64_t i = 0; i < count; ++i) {
    const qe_attribute_declaration& attribute = record->attributes[i];
    if (attribute.attribute_id == 0) return invalid_argument("attribute_id zero is reserved for ts");
    QE_TRY(std::string name, copy_utf8_input_text(attribute.name, attribute.name_length, "attribute name"));
    auto type = column_type_from_code(attribute.attribute_type);
    if (!type) return invalid_argument("attribute_type discriminant is out of range");
    QE_TRY(bool nullable, decode_zero_or_one_flag(attribute.nullable, "nullable"));
    columns.push_back(ColumnDefinition{std::move(name), attribute.attribute_id, *type, nullable});
  }
  // The loop judges each attribute alone; the assembled list is then validated as a whole, and the
  // validator's message is passed to the caller.
  auto schema = validate_column_definitions(std::move(columns));
  if (!schema.ok()) return invalid_argument(schema.error().message());

  QE_TRY(bool has_vector_space, decode_zero_or_one_flag(record->has_vector_space, "has_vector_space"));
  // Checked before the cast to 16 bits, where 65536 would turn into 0. The check also applies to
  // record-only schemas, although their fixed identity uses 0 regardless.
  if (record->normalization > 1) return invalid_argument("normalization discriminant is out of range");
  const uint16_t normalization = static_cast<uint16_t>(record->normalization);
  DecodedNamespaceSchema decoded{std::move(schema).value(), {}};
  if (has_vector_space) {
    if (record->dimensions == 0) return invalid_argument("vector namespace dimensions must be nonzero");
    if (record->epoch != nullptr) {
      QE_TRY(decoded.declaration, decode_epoch_request(record->epoch));
      // Both halves of the declaration must agree with the schema: with dimensions 384, a
      // declaration of 384 and 768 is refused. A mismatch in dimensions is reported before one in
      // normalization.
      const EpochDeclaration& d = decoded.declaration.declaration;
      if (d.first.dimensions != record->dimensions || d.second.dimensions != record->dimensions)
        return invalid_argument("declared epoch dimensions do not match the namespace dimensions");
      if (d.first.normalization != normalization || d.second.normalization != normalization)
        return invalid_argument("declared epoch normalization does not match the namespace normalization");
    } else {
      decoded.declaration = make_fixed_epoch_identity("quorvane.vector-space", record->dimensions, normalization);
    }
  } else {
    // Dimensions 0 and 1 mean the same here: the fixed identity is built with 1 either way, so
    // both requests declare the same epoch.
    if (record->dimensions > 1) return invalid_argument("record-only namespace dimensions must be zero or one");
    if (record->epoch != nullptr) return invalid_argument("record-only namespace cannot declare an epoch");
    decoded.declaration = make_fixed_epoch_identity("quorvane.record-only", 1, 0);
  }
  return decoded;
}

FfiResult<DecodedNamespaceOpenRequest> decode_namespace_open_request(const qe_namespace_open_request* request,
                                                                     const uint64_t* out_handle,
                                                                     std::optional<uint32_t> tokenizer_profile) {
  QE_TRY_VOID(check_request_record(request, kNamespaceOpenRequestPrefix));
  QE_TRY_VOID(check_out_handle(out_handle));
  QE_TRY(std::string root, decode_store_path(request->namespace_root, request->namespace_root_length,
                                             "namespace root must not be empty"));
  // These two checks give oversized and null names their own messages; validate_namespace_name
  // would call both simply invalid. A name of length 0 passes them and is refused there.
  if (request->namespace_name_length > kMaxInputBytes) return invalid_argument(kOversizeInputMessage);
  if (request->namespace_name_length != 0 && request->namespace_name == nullptr)
    return invalid_argument("nonempty input buffer pointer is null");
  QE_TRY_VOID(validate_namespace_name(request->namespace_name, request->namespace_name_length));
  QE_TRY_VOID(check_record_head(&request->open, kOpenRequestPrefix));

  DecodedNamespaceOpenRequest decoded;
  // The schema is decoded before the modes in request->open, so a bad schema is reported ahead of
  // a bad access mode.
  QE_TRY(decoded.schema, decode_namespace_schema(request->schema));
  if (tokenizer_profile) {
    if (*tokenizer_profile > 2) return invalid_argument("tokenizer_profile discriminant is out of range");
    QE_TRY_VOID(check_request_record(request->schema, kNamespaceSchemaPrefix));
    const uint64_t fingerprint = compute_tokenizer_fingerprint(builtin_tokenizer_config(*tokenizer_profile));
    // Only an epoch supplied by the caller can disagree with the profile. A fixed identity made by
    // decode_namespace_schema carries no choice of the caller, so its tokenizer is simply replaced
    // below.
    if (request->schema->epoch != nullptr && decoded.schema.declaration.tokenizer_identity != fingerprint)
      return invalid_argument("namespace and epoch tokenizer profiles disagree");
    decoded.schema.declaration.tokenizer_identity = fingerprint;
  }
  decoded.path = join_store_path(root, std::string_view(request->namespace_name, request->namespace_name_length));
  QE_TRY(decoded.options, build_open_options(request->open));
  return decoded;
}

}  // namespace qe
