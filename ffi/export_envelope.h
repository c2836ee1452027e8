// The envelope every export runs in.
//
// With a handle: resolve it, try-lock its writer mutex for mutating exports
// (never wait), run the body, release what was taken, record the outcome.
// Any exception escaping the body (std::bad_alloc included) is caught here:
// the handle is poisoned, the fault's text becomes its last error and the
// export returns QE_ERR_PANIC. The writer guard is unwound by the fault and
// so marks the writer mutex poisoned too. Nothing ever unwinds into the host.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "ffi_error.h"
#include "handle_registry.h"
#include "sys/poisonable_mutex.h"

namespace qe {

enum class ExportAccess : uint8_t { Read, Mutating };

// checks: () -> FfiOutcome, the checks of the call's own records, which run
// before the handle is looked at; body: (ResolvedHandle&) -> FfiOutcome
template <class Checks, class Body>
uint32_t run_checked_handle_export(uint64_t handle, ExportAccess access, Checks&& checks, Body&& body) noexcept {
  try {
    FfiOutcome outcome = [&]() -> FfiOutcome {
      QE_TRY_VOID(checks());
      QE_TRY(ResolvedHandle resolved, resolve_handle(handle));
      std::optional<PoisonGuard> writer;
      if (access == ExportAccess::Mutating) {
        writer.emplace(*resolved.writer_mutex, std::try_to_lock);
        if (!writer->owns_lock())
          return ffi_err("another FFI writer call is active on this handle", QE_ERR_BUSY);
        if (writer->poisoned())
          return ffi_err("per-handle writer mutex is poisoned", QE_ERR_SYNCHRONIZATION);
      }
      return body(resolved);
    }();
    return record_last_error(true, handle, outcome);
  } catch (...) {
    record_caught_fault(true, handle, describe_current_exception());
    return QE_ERR_PANIC;
  }
}

// body: (ResolvedHandle&) -> FfiOutcome
template <class Body>
uint32_t run_handle_export(uint64_t handle, ExportAccess access, Body&& body) noexcept {
  return run_checked_handle_export(
      handle, access, [] { return FfiOutcome(Ok{}); }, std::forward<Body>(body));
}

// Exports without a handle: the outcome is recorded process-wide.
// body: () -> FfiOutcome
template <class Body>
uint32_t run_global_export(Body&& body) noexcept {
  try {
    FfiOutcome outcome = body();
    return record_last_error(false, 0, outcome);
  } catch (...) {
    record_caught_fault(false, 0, describe_current_exception());
    return QE_ERR_PANIC;
  }
}

}  // namespace qe
