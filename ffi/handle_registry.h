// The process-wide registry of store handles, the last-error storage and the
// recording of caught faults.
//
// A handle is (generation << 32) | slot index. Slots are never removed; a
// released slot is reused with the generation it was left with, so a handle
// value is not handed out again until the generation wraps. The registry
// mutex and the process-wide last-error mutex are never held together, and
// neither is held while store code runs.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "manifest/epoch_identity.h"
#include "ffi_error.h"
#include "store/handle_store.h"
#include "store/purge_admission.h"
#include "sys/poisonable_mutex.h"
#include "sys/store_error.h"

namespace qe {

// ---- purge tokens ----
// A handle's purge tokens: each admission qe_purge made on the handle, by
// token, until qe_await_physical_purge succeeds with it. Never persisted;
// the slot hands out a fresh registry at registration and release.
struct PurgeTokenRegistry {
  PoisonableMutex mutex;  // "purge-token registry"
  std::unordered_map<uint64_t, PurgeAdmission> tokens;
};
// ---- end purge tokens ----

struct HandleSlot {
  std::optional<EpochIdentity> declared_identity;
  std::string last_error;
  std::shared_ptr<PoisonableMutex> writer_mutex;
  std::shared_ptr<PurgeTokenRegistry> purge_tokens;
  std::shared_ptr<HandleStore> store;
  uint32_t generation = 1;
  bool poisoned = false;
  bool closing = false;
  uint8_t record_only = 2;  // 0 no, 1 yes, 2 not yet known
};

// What an export gets from resolve_handle: its own references, so releasing
// the slot never frees anything under a running call.
struct ResolvedHandle {
  std::optional<EpochIdentity> declared_identity;
  std::shared_ptr<HandleStore> store;
  std::shared_ptr<PoisonableMutex> writer_mutex;
  std::shared_ptr<PurgeTokenRegistry> purge_tokens;
  bool record_only = false;
};

inline constexpr uint64_t handle_value(uint32_t generation, uint32_t slot) {
  return (static_cast<uint64_t>(generation) << 32) | slot;
}

[[nodiscard]] FfiResult<uint64_t> register_handle(std::shared_ptr<HandleStore> store,
                                                  std::optional<EpochIdentity> declared_identity);
[[nodiscard]] FfiResult<ResolvedHandle> resolve_handle(uint64_t handle);

// The last step of every export: records a failure on the handle (when it
// names a slot of the current generation) or process-wide, and returns the
// status. Success and status 5 store nothing.
uint32_t record_last_error(bool has_handle, uint64_t handle, const FfiOutcome& outcome);

// Records a caught fault: poisons the live slot `handle` names and stores the
// message there, or stores it process-wide. Ignores poisoned locks.
void record_caught_fault(bool has_handle, uint64_t handle, const std::string& message) noexcept;

// The text of a caught fault: what() of a std::exception, a thrown string's
// text, else "non-string panic payload crossed the ABI boundary".
std::string describe_panic_payload(std::exception_ptr payload) noexcept;
// The same for the exception being handled (call inside a catch block).
std::string describe_current_exception() noexcept;

// Test support: the number of slots and a slot's flags.
struct HandleSlotView {
  uint32_t generation;
  bool has_store;
  bool poisoned;
  bool closing;
};
std::optional<HandleSlotView> inspect_handle_slot(uint32_t index);

}  // namespace qe
