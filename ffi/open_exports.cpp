// The open exports: qe_open, qe_open_with_epoch, qe_open_inspection and
// qe_open_migrations. The open exports have no handle yet, so their failures
// are recorded process-wide; a failed open registers nothing and leaves no
// lock held (the partly opened store releases everything as it goes).
#include <cstring>
#include <memory>
#include <optional>

#include "epoch_request.h"
#include "export_envelope.h"
#include "handle_registry.h"
#include "open_requests.h"
#include "qe.h"
#include "record_checks.h"
#include "store/store.h"
#include "store_error_status.h"
#include "sys/interrupt.h"

namespace qe {
namespace {

constexpr uint32_t kOpenMigrationsPrefix = 24;
constexpr uint32_t kOpenMigrationsConstant = 0x00010002;

enum class HandleIdentity : uint8_t { Declared, StoreStamped };

// Opens the store and registers it in a handle slot. Namespace routing
// (the root's cleanup, its readers lock, route validation and the logical
// writer lock of a routed directory) joins here with namespaces.
FfiOutcome open_store_for_handle(std::string path, OpenOptions options, std::optional<DeclaredEpoch> declaration,
                                 std::optional<Schema> schema, uint64_t* out_handle,
                                 HandleIdentity identity_source = HandleIdentity::Declared) {
  std::optional<EpochIdentity> stamped;
  if (declaration) {
    stamped = epoch_identity_of_declaration(*declaration);
    auto profile = resolve_tokenizer_profile_for_epoch(declaration->tokenizer_identity);
    if (!profile.ok()) return invalid_argument(profile.error());
    options = set_open_tokenizer_identity(std::move(options), std::move(profile).value());
    options = set_open_epoch_declaration(std::move(options), std::move(*declaration));
  }
  if (schema) options = set_open_requested_schema(std::move(options), std::move(*schema));

  auto opened = open_store(std::move(path), std::move(options), shared_os_file_system(), create_system_clock());
  if (!opened.ok()) return Err(map_store_error_to_status(opened.error()));
  std::shared_ptr<Store> store = std::move(opened).value();
  if (identity_source == HandleIdentity::StoreStamped) stamped = read_stamped_epoch_identity(*store);
  QE_TRY(uint64_t handle, register_handle(std::move(store), stamped));
  *out_handle = handle;
  return Ok{};
}

}  // namespace
}  // namespace qe

using namespace qe;

extern "C" QE_API qe_status qe_open(const qe_open_request* request, uint64_t* out_handle) {
  return run_global_export([&]() -> FfiOutcome {
    QE_TRY(DecodedOpenRequest decoded, decode_open_request(request, out_handle));
    return open_store_for_handle(std::move(decoded.path), std::move(decoded.options), std::nullopt, std::nullopt,
                                 out_handle);
  });
}

extern "C" QE_API qe_status qe_open_with_epoch(const qe_open_request* request, const qe_epoch_request* epoch,
                                               uint64_t* out_handle) {
  return run_global_export([&]() -> FfiOutcome {
    QE_TRY(DeclaredEpoch declared, decode_epoch_request(epoch));
    QE_TRY(DecodedOpenRequest decoded, decode_open_request(request, out_handle));
    return open_store_for_handle(std::move(decoded.path), std::move(decoded.options), std::move(declared),
                                 std::nullopt, out_handle);
  });
}

extern "C" QE_API qe_status qe_open_inspection(const char* path, uint64_t path_length, uint64_t* out_handle) {
  return run_global_export([&]() -> FfiOutcome {
    QE_TRY_VOID(check_out_handle(out_handle));
    QE_TRY(std::string decoded, decode_store_path(path, path_length, "store path must not be empty"));
    return open_store_for_handle(std::move(decoded), make_inspection_open_options(), std::nullopt, std::nullopt,
                                 out_handle, HandleIdentity::StoreStamped);
  });
}

extern "C" QE_API qe_status qe_open_migrations(uint64_t handle, qe_open_migrations_result* out) {
  // The record is checked before the handle; its failure is still the
  // handle's last error.
  try {
    FfiOutcome outcome = [&]() -> FfiOutcome {
      QE_TRY_VOID(check_output_record(out, kOpenMigrationsPrefix));
      QE_TRY(ResolvedHandle resolved, resolve_handle(handle));
      const auto* store = dynamic_cast<const Store*>(resolved.store.get());
      if (store == nullptr) return ffi_err("handle does not name an opened store", QE_ERR_INVALID_HANDLE);
      uint32_t flags = 0;
      if (store->schema_changed_at_open) flags |= 1u;
      if (store->log_repaired_at_open) flags |= 2u;
      out->abi_reserved = 0;
      out->generation = store->generation_at_open;
      out->flags = flags;
      out->constant = kOpenMigrationsConstant;
      return Ok{};
    }();
    return record_last_error(true, handle, outcome);
  } catch (...) {
    record_caught_fault(true, handle, describe_current_exception());
    return QE_ERR_PANIC;
  }
}
