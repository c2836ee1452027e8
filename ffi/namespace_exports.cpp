// The namespace exports that take no handle: qe_namespace_batch,
// qe_namespace_delete_cascade, qe_namespace_declare_cascade and
// qe_namespace_list. Their messages are the process-wide last error.
#include <cstring>
#include <string>
#include <vector>

#include "export_envelope.h"
#include "namespace/namespace_listing.h"
#include "namespace/namespace_transaction.h"
#include "namespace_batch_requests.h"
#include "qe.h"
#include "record_checks.h"
#include "result_arena.h"
#include "store_error_status.h"

namespace qe {
namespace {

constexpr uint32_t kCascadeRulePrefix = 20;
constexpr uint32_t kNamespaceListRequestPrefix = 24;
constexpr uint32_t kNamespaceListResultPrefix = 24;
constexpr uint64_t kNamespaceListEntryBytes = 16;

// The rule record is 4-byte aligned; only its first 20 bytes are read.
FfiOutcome check_cascade_rule_record(const qe_cascade_rule* rule) {
  if (rule == nullptr) return invalid_argument("request pointer is null");
  if (reinterpret_cast<uintptr_t>(rule) % 4 != 0) return invalid_argument("request pointer is misaligned");
  return check_record_head(rule, kCascadeRulePrefix);
}

void copy_generations(const std::vector<uint64_t>& values, uint64_t* generations) {
  for (size_t i = 0; i < values.size(); ++i) generations[i] = values[i];
}

// One word arena: the entries, then every name's bytes back to back.
FfiOutcome fill_namespace_list_result(const std::vector<std::string>& names, qe_namespace_list_result* result) {
  if (names.empty()) {
    result->abi_reserved = 0;
    result->entries = nullptr;
    result->entry_count = 0;
    return Ok{};
  }
  uint64_t name_bytes = 0;
  for (const std::string& name : names) {
    if (__builtin_add_overflow(name_bytes, name.size(), &name_bytes))
      return invalid_argument("namespace name bytes overflow");
  }
  uint64_t total = 0;
  if (__builtin_mul_overflow(uint64_t{names.size()}, kNamespaceListEntryBytes, &total) ||
      __builtin_add_overflow(total, name_bytes, &total) || total > UINT64_MAX - 7)
    return invalid_argument("namespace arena bytes overflow");
  const uint64_t words = (total + 7) / 8;
  void* arena = allocate_word_arena(words);
  if (arena == nullptr) return ffi_err("namespace result arena allocation failed", QE_ERR_OUT_OF_MEMORY);
  auto* entries = static_cast<qe_namespace_list_entry*>(arena);
  uint8_t* bytes = static_cast<uint8_t*>(arena) + names.size() * kNamespaceListEntryBytes;
  for (size_t i = 0; i < names.size(); ++i) {
    std::memcpy(bytes, names[i].data(), names[i].size());
    entries[i].name = bytes;
    entries[i].name_length = names[i].size();
    bytes += names[i].size();
  }
  auto generation = register_result_allocation(arena, words, names.size());
  if (!generation.ok()) {
    free_word_arena(arena);
    return Err(std::move(generation).error());
  }
  result->abi_reserved = generation.value();
  result->entries = arena;
  result->entry_count = names.size();
  return Ok{};
}

}  // namespace
}  // namespace qe

using namespace qe;

extern "C" QE_API qe_status qe_namespace_delete_cascade(const qe_namespace_batch_request* request) {
  return run_global_export([&]() -> FfiOutcome {
    QE_TRY(DecodedNamespaceBatch decoded, decode_namespace_batch_request(request, NamespaceBatchMode::DeleteCascade));
    auto generations = run_namespace_delete_cascade(decoded.root, std::move(decoded.participants));
    if (!generations.ok()) return Err(map_store_error_to_status(generations.error()));
    copy_generations(generations.value(), decoded.generations);
    return Ok{};
  });
}

extern "C" QE_API qe_status qe_namespace_declare_cascade(const qe_namespace_batch_request* request,
                                                        const qe_cascade_rule* rule) {
  return run_global_export([&]() -> FfiOutcome {
    QE_TRY_VOID(check_cascade_rule_record(rule));
    QE_TRY(DecodedNamespaceBatch decoded, decode_namespace_batch_request(request, NamespaceBatchMode::DeclareCascade));
    if (rule->parent_index >= decoded.participants.size()) return invalid_argument("parent index out of bounds");
    if (rule->child_index >= decoded.participants.size()) return invalid_argument("child index out of bounds");
    CascadeRule declared{decoded.participants[rule->parent_index].name, decoded.participants[rule->child_index].name,
                         rule->attribute_id};
    auto done = run_namespace_cascade_declaration(decoded.root, std::move(decoded.participants), std::move(declared));
    if (!done.ok()) return Err(map_store_error_to_status(done.error()));
    return Ok{};
  });
}

extern "C" QE_API qe_status qe_namespace_list(const qe_namespace_list_request* request,
                                              qe_namespace_list_result* result) {
  return run_global_export([&]() -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kNamespaceListRequestPrefix));
    QE_TRY_VOID(check_output_record(result, kNamespaceListResultPrefix));
    QE_TRY(std::string root, decode_namespace_root(request->root, request->root_length));
    if (root.empty()) return invalid_argument("namespace root must not be empty");
    auto names = list_namespace_names(root);
    if (!names.ok()) return ffi_err(names.error().message(), QE_ERR_IO);
    return fill_namespace_list_result(names.value(), result);
  });
}

extern "C" QE_API qe_status qe_namespace_batch(const qe_namespace_batch_request* request) {
  return run_global_export([&]() -> FfiOutcome {
    QE_TRY(DecodedNamespaceBatch decoded, decode_namespace_batch_request(request, NamespaceBatchMode::Plain));
    auto generations = run_namespace_transaction(decoded.root, std::move(decoded.participants), PlainTransaction{});
    if (!generations.ok()) return Err(map_store_error_to_status(generations.error()));
    copy_generations(generations.value(), decoded.generations);
    return Ok{};
  });
}
