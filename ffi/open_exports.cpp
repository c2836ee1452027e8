// The open exports: qe_open, qe_open_with_epoch, qe_open_inspection,
// qe_namespace_open, qe_namespace_open_with_tokenizer and qe_open_migrations. The open exports have no handle yet, so their failures
// are recorded process-wide; a failed open registers nothing and leaves no
// lock held (the partly opened store releases everything as it goes).
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "epoch_request.h"
#include "export_envelope.h"
#include "handle_registry.h"
#include "namespace/namespace_open_support.h"
#include "namespace/root_locks.h"
#include "namespace/routed_directory.h"
#include "open_requests.h"
#include "qe.h"
#include "record_checks.h"
#include "store/store.h"
#include "store_error_status.h"
#include "sys/interrupt.h"

namespace qe {
namespace {

// The asserted size of qe_open_migrations_result in qe.h.
constexpr uint32_t kOpenMigrationsPrefix = 24;
constexpr uint32_t kOpenMigrationsConstant = 0x00010002;

// Selects the epoch identity a handle is registered with: Declared takes it from the caller's
// declaration, or leaves it empty when there is none; StoreStamped reads it from the store once
// that is open.
enum class HandleIdentity : uint8_t { Declared, StoreStamped };

FfiError store_failure(const StoreError& error) { return map_store_error_to_status(error); }

// Compares text only and does not touch the disk: "/ns/./a" equals "/ns/a", but a symbolic link
// and its target count as different directories.
bool same_directory(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// Opens the store and registers it in a handle slot. Under a namespace root
// the open first lets the root's cleanup run (writable opens), holds the
// root's readers lock while it decides, and opens the directory the root
// routes the name to; a routed open of a writer also holds the path's own
// "writer.lock" (the logical writer lock) so that no second writer can open
// the name while its copy is open elsewhere.
FfiOutcome open_store_for_handle(std::string path, OpenOptions options, std::optional<DeclaredEpoch> declaration,
                                 std::optional<Schema> schema, uint64_t* out_handle,
                                 HandleIdentity identity_source = HandleIdentity::Declared) {
  // Stays empty for an open without a declaration, unless the identity is read from the store
  // further down.
  std::optional<EpochIdentity> stamped;
  if (declaration) {
    // The identity and the tokenizer profile are derived first, because the declaration is moved
    // into the options at the end of this block.
    stamped = epoch_identity_of_declaration(*declaration);
    auto profile = resolve_tokenizer_profile_for_epoch(declaration->tokenizer_identity);
    if (!profile.ok()) return invalid_argument(profile.error());
    options = set_open_tokenizer_identity(std::move(options), std::move(profile).value());
    options = set_open_epoch_declaration(std::move(options), std::move(*declaration));
  }
  if (schema) options = set_open_requested_schema(std::move(options), std::move(*schema));

  install_namespace_open_support();
  // Read now because options is moved into open_store below. Cleanup runs before the route is
  // read, so the route chosen reflects whatever the cleanup changed.
  const bool writable = !options.read_only();
  if (writable) {
    auto cleaned = cleanup_namespace_root_on_open(path);
    if (!cleaned.ok()) return Err(store_failure(cleaned.error()));
  }
  // This guard lives until the function returns, so it covers the routing decision, the open
  // itself and the registration of the handle.
  auto root_guard = lock_namespace_root_for_reading(path, writable);
  if (!root_guard.ok()) return Err(store_failure(root_guard.error()));
  auto routed = validate_routed_namespace_directory(path);
  if (!routed.ok()) return Err(store_failure(routed.error()));
  const std::string directory = std::move(routed).value();

  // Remains empty when the name is not routed away from its own path; the opened store's own
  // writer lock is then the only one involved.
  SharedStoreLockGuard logical_writer_lock;
  if (!same_directory(directory, path)) {
    auto taken = acquire_store_writer_lock(path, !writable);
    if (!taken.ok()) return Err(store_failure(taken.error()));
    logical_writer_lock = std::move(taken).value();
    // The route was read before this lock was held and may have changed in between, so it is read
    // again. If it first named directory A and now names B, opening A would use an outdated copy,
    // and the call reports the store as busy instead. A successful acquire may also leave the
    // guard empty, and then this step is skipped.
    if (logical_writer_lock) {
      auto again = validate_routed_namespace_directory(path);
      if (!again.ok()) return Err(store_failure(again.error()));
      if (!same_directory(again.value(), directory)) return Err(store_failure(StoreError::store_busy(path)));
      // A bare relative path such as "docs" has an empty parent, so "." is synced in its place;
      // "/data/ns/docs" syncs "/data/ns".
      const std::filesystem::path parent = std::filesystem::path(path).parent_path();
      const std::string parent_text = parent.empty() ? std::string(".") : parent.string();
      auto synced = shared_os_file_system()->sync_directory(parent_text, true);
      if (!synced.ok()) return Err(store_failure(make_store_io_error(parent_text, synced.error())));
    }
  }

  // Opens the routed directory, not the path the caller named. From here on, an early return drops
  // the store pointer and with it the partly finished open.
  auto opened = open_store(directory, std::move(options), shared_os_file_system(), create_system_clock());
  if (!opened.ok()) return Err(map_store_error_to_status(opened.error()));
  std::shared_ptr<Store> store = std::move(opened).value();
  {
    // The flag is copied out under a short guard, so writer_lock_mutex is free again before the
    // route is read from disk and before the second mutex is taken.
    bool holds_writer_lock = false;
    {
      PoisonGuard writer_lock(store->writer_lock_mutex);
      if (writer_lock.poisoned()) return Err(store_failure(StoreError::synchronization("writer lock")));
      holds_writer_lock = store->writer_lock != nullptr;
    }
    // A store that holds its writer lock gets one more route check, now that the lock is in place.
    // For a path that is not routed this is the first check made after locking; it catches a route
    // that appeared while the store was opening.
    if (holds_writer_lock) {
      auto again = validate_routed_namespace_directory(path);
      if (!again.ok()) return Err(store_failure(again.error()));
      if (!same_directory(again.value(), directory)) return Err(store_failure(StoreError::store_busy(path)));
    }
    // Hands the logical lock to the store, so it lasts as long as the store does rather than
    // ending with this function. On the failure returns above, the local guard still owns the lock
    // and releases it.
    PoisonGuard logical(store->logical_writer_lock_mutex);
    if (logical.poisoned()) return Err(store_failure(StoreError::synchronization("logical writer lock")));
    store->logical_writer_lock = std::move(logical_writer_lock);
  }
  // Can only happen here, since the stamp is read from the opened store. It replaces whatever
  // identity was set at the top.
  if (identity_source == HandleIdentity::StoreStamped) stamped = read_stamped_epoch_identity(*store);
  // Registration is the last step that can fail, and *out_handle is written only after it, so a
  // failed open leaves the caller's variable untouched.
  QE_TRY(uint64_t handle, register_handle(std::move(store), stamped));
  *out_handle = handle;
  return Ok{};
}

}  // namespace
}  // namespace qe

using namespace qe;

// Passes neither declaration nor schema, so the handle is registered without an epoch identity.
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
    // With both records invalid, the caller sees the epoch's error, even when out_handle is null
    // as well.
    QE_TRY(DeclaredEpoch declared, decode_epoch_request(epoch));
    QE_TRY(DecodedOpenRequest decoded, decode_open_request(request, out_handle));
    return open_store_for_handle(std::move(decoded.path), std::move(decoded.options), std::move(declared),
                                 std::nullopt, out_handle);
  });
}

// There is no request record here, so the output pointer is checked directly instead of through
// decode_open_request. The caller declares no epoch, hence StoreStamped.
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
    // Built by hand rather than with run_handle_export, because the output record has to be
    // checked before the handle is resolved. The outcome is recorded under the given handle value
    // even when that value does not resolve.
    FfiOutcome outcome = [&]() -> FfiOutcome {
      QE_TRY_VOID(check_output_record(out, kOpenMigrationsPrefix));
      QE_TRY(ResolvedHandle resolved, resolve_handle(handle));
      const auto* store = dynamic_cast<const Store*>(resolved.store.get());
      if (store == nullptr) return ffi_err("handle does not name an opened store", QE_ERR_INVALID_HANDLE);
      // The two bits are independent: a schema change together with a log repair gives 3, and an
      // uneventful open gives 0. The values are those saved at open time, so later writes do not
      // alter the answer.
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

// Without a tokenizer profile, the identity in the decoded declaration is used as it stands. A
// namespace open always passes a declaration, even for a schema without vectors, so the handle is
// registered with a declared identity.
extern "C" QE_API qe_status qe_namespace_open(const qe_namespace_open_request* request, uint64_t* out_handle) {
  return run_global_export([&]() -> FfiOutcome {
    QE_TRY(DecodedNamespaceOpenRequest decoded, decode_namespace_open_request(request, out_handle, std::nullopt));
    return open_store_for_handle(std::move(decoded.path), std::move(decoded.options),
                                 std::move(decoded.schema.declaration), std::move(decoded.schema.requested_schema),
                                 out_handle);
  });
}

extern "C" QE_API qe_status qe_namespace_open_with_tokenizer(const qe_namespace_open_request* request,
                                                             uint32_t tokenizer_profile, uint64_t* out_handle) {
  return run_global_export([&]() -> FfiOutcome {
    // The profile is range-checked and merged into the declaration during decoding; from there on
    // both namespace opens take the same path.
    QE_TRY(DecodedNamespaceOpenRequest decoded,
           decode_namespace_open_request(request, out_handle, tokenizer_profile));
    return open_store_for_handle(std::move(decoded.path), std::move(decoded.options),
                                 std::move(decoded.schema.declaration), std::move(decoded.schema.requested_schema),
                                 out_handle);
  });
}
