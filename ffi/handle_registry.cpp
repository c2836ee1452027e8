/*
 * Keeps the table that maps handle numbers to open stores, and the error text that callers read
 * back after a failure. register_handle fills a slot, resolve_handle copies its shared references
 * out for a call, and qe_close marks it closing, closes the store with the lock released, then
 * frees the slot under a new generation, which makes the old handle value stale. record_last_error
 * stores failures and record_caught_fault stores caught exceptions, each choosing between the slot
 * and one process-wide text. Both may take the registry lock, so callers must let go of it first.
 */
#include "handle_registry.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "store_error_status.h"

namespace qe {

namespace {

constexpr const char* kRegistryPoisoned = "global handle registry mutex is poisoned";
constexpr const char* kLastErrorPoisoned = "global last-error mutex is poisoned";
constexpr const char* kExhausted = "handle registry exhausted its u32 slot address space";

// The mutex guards the vector and the slots in it. Growth moves the slots, so a HandleSlot pointer
// or reference is good only while the lock is held.
struct HandleRegistry {
  PoisonableMutex mutex;
  std::vector<HandleSlot> slots;
};

// Created on first use and never destroyed, so exports stay usable while the
// process exits.
HandleRegistry& registry() {
  static HandleRegistry* r = new HandleRegistry();
  return *r;
}

struct GlobalLastError {
  PoisonableMutex mutex;
  std::string text;
};

// Never destroyed, like registry(), so a failure during process exit still has a place to be
// stored.
GlobalLastError& global_last_error() {
  static GlobalLastError* g = new GlobalLastError();
  return *g;
}

// Handle 0x0000000300000002 has generation 3 and slot index 2.
uint32_t generation_of(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
uint64_t index_of(uint64_t h) { return h & 0xffffffffu; }

// Checks 1 to 4 of handle resolution, under the registry lock.
FfiResult<HandleSlot*> find_live_slot(HandleRegistry& r, uint64_t h) {
  if (h == 0) return ffi_err("handle zero is permanently invalid", QE_ERR_INVALID_HANDLE);
  // Small numbers end here: handle 5 would be slot 5 with generation 0, which no registration
  // hands out.
  if (generation_of(h) == 0)
    return ffi_err("handle generation zero is permanently reserved", QE_ERR_INVALID_HANDLE);
  // Must come before the slot is indexed.
  if (index_of(h) >= r.slots.size())
    return ffi_err("handle slot was never allocated", QE_ERR_INVALID_HANDLE);
  HandleSlot& slot = r.slots[index_of(h)];
  // A released slot has no store and a newer generation. Once it is reused it has a store again,
  // and only the generation still tells the old handle apart.
  if (slot.generation != generation_of(h) || !slot.store)
    return ffi_err("handle is closed or belongs to a stale generation", QE_ERR_CLOSED);
  return &slot;
}

// Releases a slot: no store, fresh purge tokens, generation + 1 (wrapping).
void release_slot(HandleSlot& slot) {
  // last_error and writer_mutex stay as they are; register_handle resets both when it reuses the
  // slot.
  slot.store.reset();
  slot.declared_identity.reset();
  slot.record_only = 2;
  slot.poisoned = false;
  slot.closing = false;
  // Replaced, not emptied, because a running call may still hold the old registry through its
  // ResolvedHandle.
  slot.purge_tokens = std::make_shared<PurgeTokenRegistry>();
  slot.generation += 1;  // wraps from 2^32 - 1 to 0; such a slot is never reused
}

void store_process_wide(std::string text) {
  GlobalLastError& g = global_last_error();
  PoisonGuard guard(g.mutex);
  // The text is dropped when the lock is poisoned; the caller still returns its own status.
  if (guard.poisoned()) return;
  g.text = std::move(text);
}

}  // namespace

// Reuses the first free slot and otherwise appends one. A reused slot keeps the generation that
// release_slot left in it.
FfiResult<uint64_t> register_handle(std::shared_ptr<HandleStore> store,
                                    std::optional<EpochIdentity> declared_identity) {
  HandleRegistry& r = registry();
  PoisonGuard guard(r.mutex);
  if (guard.poisoned()) return ffi_err(kRegistryPoisoned, QE_ERR_SYNCHRONIZATION);

  for (size_t i = 0; i < r.slots.size(); ++i) {
    HandleSlot& slot = r.slots[i];
    // Generation 0 marks a slot whose counter has wrapped. It is skipped for good, since reuse
    // would hand out old handle values again.
    if (slot.store || slot.closing || slot.generation == 0) continue;
    if (i > 0xffffffffu) return ffi_err(kExhausted, QE_ERR_OUT_OF_MEMORY);
    slot.store = std::move(store);
    slot.declared_identity = declared_identity;
    slot.record_only = 2;
    // A new mutex, so a call still holding the previous store's writer mutex does not block
    // writers of this one.
    slot.writer_mutex = std::make_shared<PoisonableMutex>();
    slot.purge_tokens = std::make_shared<PurgeTokenRegistry>();
    slot.last_error.clear();  // keeps its storage
    slot.poisoned = false;
    slot.closing = false;
    return handle_value(slot.generation, static_cast<uint32_t>(i));
  }

  // The size is the next slot's index: 4294967295 is the last that fits the low half of a handle,
  // and 4294967296 is refused.
  if (r.slots.size() > 0xffffffffu) return ffi_err(kExhausted, QE_ERR_OUT_OF_MEMORY);
  try {
    // Room is made before the slot is built, so push_back has no need to reallocate. Capacity
    // starts at 4 or more and at least doubles each time.
    if (r.slots.size() == r.slots.capacity())
      r.slots.reserve(std::max<size_t>(4, r.slots.capacity() * 2));
    HandleSlot slot;
    slot.store = std::move(store);
    slot.declared_identity = declared_identity;
    slot.writer_mutex = std::make_shared<PoisonableMutex>();
    slot.purge_tokens = std::make_shared<PurgeTokenRegistry>();
    r.slots.push_back(std::move(slot));
  } catch (const std::bad_alloc&) {
    return ffi_err("handle registry allocation failed", QE_ERR_OUT_OF_MEMORY);
  }
  // A new slot starts at generation 1, so the very first handle is 1 << 32, or 4294967296.
  return handle_value(1, static_cast<uint32_t>(r.slots.size() - 1));
}

FfiResult<ResolvedHandle> resolve_handle(uint64_t h) {
  HandleRegistry& r = registry();
  PoisonGuard guard(r.mutex);
  if (guard.poisoned()) return ffi_err(kRegistryPoisoned, QE_ERR_SYNCHRONIZATION);
  QE_TRY(HandleSlot * slot, find_live_slot(r, h));
  // Tested before closing, so a handle that is both reports the caught fault.
  if (slot->poisoned) return ffi_err("handle was poisoned by a caught panic", QE_ERR_POISONED);
  if (slot->closing) return ffi_err("handle is closing", QE_ERR_CLOSING);
  // The store is asked once per registration; afterwards the slot holds 0 or 1 until it is
  // released.
  if (slot->record_only == 2) slot->record_only = slot->store->is_record_only_store() ? 1 : 0;
  ResolvedHandle out;
  out.declared_identity = slot->declared_identity;
  out.store = slot->store;
  out.writer_mutex = slot->writer_mutex;
  out.purge_tokens = slot->purge_tokens;
  out.record_only = slot->record_only == 1;
  return out;
}

uint32_t record_last_error(bool has_handle, uint64_t h, const FfiOutcome& outcome) {
  if (outcome.ok()) return QE_OK;  // success never clears a stored message
  const FfiError& error = outcome.error();
  // The slot already holds the text of the fault that poisoned it, and storing this error would
  // overwrite it.
  if (error.status() == QE_ERR_POISONED) return QE_ERR_POISONED;
  if (has_handle) {
    HandleRegistry& r = registry();
    PoisonGuard guard(r.mutex);
    if (guard.poisoned()) return error.status();
    // Only the generation has to match; unlike find_live_slot, this does not ask for a store. Any
    // other handle value falls through to the process-wide text.
    if (h != 0 && generation_of(h) != 0 && index_of(h) < r.slots.size() &&
        r.slots[index_of(h)].generation == generation_of(h)) {
      r.slots[index_of(h)].last_error = error.text();
      return error.status();
    }
  }
  // The registry guard ended with the block above, so the two locks are not held together.
  store_process_wide(error.text());
  return error.status();
}

void record_caught_fault(bool has_handle, uint64_t h, const std::string& message) noexcept {
  // A fault raised here ends the process (noexcept).
  if (has_handle) {
    HandleRegistry& r = registry();
    PoisonGuard guard(r.mutex);  // poison marks are ignored: the fault is stored anyway
    if (h != 0 && generation_of(h) != 0 && index_of(h) < r.slots.size()) {
      HandleSlot& slot = r.slots[index_of(h)];
      if (slot.generation == generation_of(h) && slot.store) {
        // From here on resolve_handle refuses the handle, and the next qe_close releases the slot.
        slot.poisoned = true;
        slot.last_error = message;
        return;
      }
    }
  }
  GlobalLastError& g = global_last_error();
  PoisonGuard guard(g.mutex);
  g.text = message;
}

std::string describe_current_exception() noexcept {
  return describe_panic_payload(std::current_exception());
}

std::string describe_panic_payload(std::exception_ptr payload) noexcept {
  constexpr const char* kNonString = "non-string panic payload crossed the ABI boundary";
  if (!payload) return kNonString;
  try {
    // The inner try sorts the exception by type. The outer one catches whatever a handler itself
    // throws while it copies the text, which matters because this function is noexcept.
    try {
      std::rethrow_exception(payload);
    } catch (const std::exception& e) {
      return e.what();
    } catch (const std::string& s) {
      return s;
    } catch (const char* s) {
      return s != nullptr ? std::string(s) : std::string(kNonString);
    } catch (...) {
      return kNonString;
    }
  } catch (...) {
    // Copying the text failed (out of memory): say what we can.
    return std::string();
  }
}

std::optional<HandleSlotView> inspect_handle_slot(uint32_t index) {
  HandleRegistry& r = registry();
  PoisonGuard guard(r.mutex);
  if (index >= r.slots.size()) return std::nullopt;
  const HandleSlot& s = r.slots[index];
  return HandleSlotView{s.generation, s.store != nullptr, s.poisoned, s.closing};
}

}  // namespace qe

using namespace qe;

// Does not go through resolve_handle, so the message of a poisoned or closing handle can still be
// read.
extern "C" QE_API qe_status qe_last_error_message(uint64_t handle, char* buffer, size_t capacity,
                                                  size_t* out_length) {
  const bool has_handle = handle != 0;
  try {
    auto outcome = [&]() -> FfiOutcome {
      if (out_length == nullptr) return invalid_argument("output pointer is null");
      if (reinterpret_cast<uintptr_t>(out_length) % 8 != 0)
        return invalid_argument("output pointer is misaligned");
      std::string text;
      if (handle != 0) {
        HandleRegistry& r = registry();
        PoisonGuard guard(r.mutex);
        if (guard.poisoned()) return ffi_err(kRegistryPoisoned, QE_ERR_SYNCHRONIZATION);
        if (generation_of(handle) == 0)
          return ffi_err("handle generation zero is permanently reserved", QE_ERR_INVALID_HANDLE);
        if (index_of(handle) >= r.slots.size())
          return ffi_err("handle slot was never allocated", QE_ERR_INVALID_HANDLE);
        const HandleSlot& slot = r.slots[index_of(handle)];
        if (slot.generation != generation_of(handle) || !slot.store)
          return ffi_err("handle is closed or belongs to a stale generation", QE_ERR_CLOSED);
        // Copied under the lock, so the caller's buffer is filled after the lock is gone.
        text = slot.last_error;
      } else {
        GlobalLastError& g = global_last_error();
        PoisonGuard guard(g.mutex);
        if (guard.poisoned()) return ffi_err(kLastErrorPoisoned, QE_ERR_SYNCHRONIZATION);
        text = g.text;
      }
      *out_length = text.size();
      // With capacity 0 the call only reports the length, and buffer may be null. The length
      // leaves out the terminator.
      if (capacity == 0) return Ok{};
      if (buffer == nullptr) return invalid_argument("last-error buffer is null with nonzero capacity");
      // One byte more than the text is needed for the terminator: a 10-byte message needs a
      // capacity of 11.
      if (capacity <= text.size()) return invalid_argument("last-error buffer capacity is too small");
      std::memcpy(buffer, text.data(), text.size());
      buffer[text.size()] = '\0';
      return Ok{};
    }();
    // The lambda has returned and its guards are gone, so taking the registry lock again here
    // cannot deadlock.
    return record_last_error(has_handle, handle, outcome);
  } catch (...) {
    record_caught_fault(has_handle, handle, describe_current_exception());
    return QE_ERR_PANIC;
  }
}

extern "C" QE_API qe_status qe_close(uint64_t handle) {
  try {
    std::shared_ptr<HandleStore> store;
    {
      HandleRegistry& r = registry();
      PoisonGuard guard(r.mutex);
      if (guard.poisoned()) return QE_ERR_SYNCHRONIZATION;  // recording would fail the same way
      auto found = find_live_slot(r, handle);
      if (!found.ok()) {
        // record_last_error takes this same mutex, so it must be released first.
        guard.unlock();
        return record_last_error(true, handle, Err(std::move(found).error()));
      }
      HandleSlot& slot = *found.value();
      // Tested before closing, because a slot whose close_store threw is both: closing was set
      // first and record_caught_fault poisoned it later. A second qe_close can then still free it.
      if (slot.poisoned) {
        // Released without an orderly close; the store goes with its last reference.
        release_slot(slot);
        return QE_ERR_POISONED;
      }
      if (slot.closing) {
        guard.unlock();
        return record_last_error(true, handle, ffi_err("handle is already closing", QE_ERR_CLOSING));
      }
      // Set under the lock, so a concurrent qe_close or resolve_handle is turned away while the
      // store closes unlocked.
      slot.closing = true;
      store = slot.store;
    }

    // The store close runs without any registry lock.
    std::optional<FfiError> close_failure;
    auto closed = store->close_store();
    // Remembered instead of returned, because the slot has to be released even when the store
    // fails to close.
    if (!closed.ok()) close_failure = map_store_error_to_status(closed.error());

    std::optional<FfiError> release_failure;
    {
      HandleRegistry& r = registry();
      PoisonGuard guard(r.mutex);
      if (guard.poisoned()) {
        release_failure = FfiError(kRegistryPoisoned, QE_ERR_SYNCHRONIZATION);
      } else if (handle == 0 || generation_of(handle) == 0 || index_of(handle) >= r.slots.size()) {
        release_failure = FfiError("handle slot was never allocated", QE_ERR_INVALID_HANDLE);
      } else if (r.slots[index_of(handle)].generation == generation_of(handle)) {
        release_slot(r.slots[index_of(handle)]);
      } else {
        // Possible when another call poisons the handle during the close and a second qe_close
        // then releases the slot.
        release_failure = FfiError("handle became stale while closing", QE_ERR_CLOSED);
      }
    }
    // This reference outlives release_slot, so the store is not destroyed there under the registry
    // lock. Calls that resolved the handle earlier keep it alive through their own references.
    store.reset();

    // The slot's generation has moved on, so a failure is stored process-wide.
    if (close_failure) return record_last_error(true, handle, Err(std::move(*close_failure)));
    // Reached only when the store itself closed cleanly; a close failure takes precedence.
    if (release_failure) return record_last_error(true, handle, Err(std::move(*release_failure)));
    return QE_OK;
  } catch (...) {
    record_caught_fault(true, handle, describe_current_exception());
    return QE_ERR_PANIC;
  }
}
