/*
 * Maps listing failures to a status and packs the names into a single allocation for the host.
 * Sizes are added up with overflow checks, the arena is filled, and it is then registered; the
 * result record is written last, so a failure leaves it untouched.
 */
#include "namespace_list_result.h"

#include <cstring>
#include <variant>

#include "result_arena.h"
#include "store_error_status.h"

namespace qe {
namespace {

constexpr uint64_t kNamespaceListEntryBytes = 16;

}  // namespace

FfiError namespace_listing_status(const NamespaceListingError& error) {
  using E = NamespaceListingError;
  if (const auto* routes = error.as<E::Routes>()) return map_store_error_to_status(routes->error);
  if (error.is<E::NameAllocation>() || error.is<E::ListAllocation>())
    return FfiError(error.message(), QE_ERR_OUT_OF_MEMORY);
  // Catch-all: a variant not tested above is reported as an I/O failure.
  return FfiError(error.message(), QE_ERR_IO);
}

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
  // Rounds up to whole 8-byte words. Names of 2 and 3 bytes need 2 * 16 + 5 = 37 bytes, hence 5
  // words; the earlier limit keeps the added 7 from wrapping.
  const uint64_t words = (total + 7) / 8;
  void* arena = allocate_word_arena(words);
  if (arena == nullptr) return ffi_err("namespace result arena allocation failed", QE_ERR_OUT_OF_MEMORY);
  auto* entries = static_cast<qe_namespace_list_entry*>(arena);
  uint8_t* bytes = static_cast<uint8_t*>(arena) + names.size() * kNamespaceListEntryBytes;
  for (size_t i = 0; i < names.size(); ++i) {
    std::memcpy(bytes, names[i].data(), names[i].size());
    // Entries point into the arena itself and the names get no terminator, so readers must use
    // name_length.
    entries[i].name = bytes;
    entries[i].name_length = names[i].size();
    bytes += names[i].size();
  }
  auto generation = register_result_allocation(arena, words, names.size());
  if (!generation.ok()) {
    // An unregistered arena still belongs to this function and would leak without this call.
    free_word_arena(arena);
    return Err(std::move(generation).error());
  }
  result->abi_reserved = generation.value();
  result->entries = arena;
  result->entry_count = names.size();
  return Ok{};
}

}  // namespace qe
