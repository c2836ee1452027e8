/*
 * Keeps a process-wide table that maps 64-bit token ids to shared cancel states, and turns a
 * request's token or deadline into its interruption context. Creating a token fills a free slot or
 * appends one, cancelling looks the state up by id, and freeing empties the slot for reuse. The
 * slot table is read and changed only under the registry mutex, while cancelling and the final
 * release of a state happen outside it. A poisoned mutex makes these calls fail with
 * QE_ERR_SYNCHRONIZATION.
 */
#include "cancel_registry.h"

#include <algorithm>
#include <new>
#include <vector>

#include "export_envelope.h"
#include "sys/poisonable_mutex.h"

namespace qe {

namespace {

constexpr const char* kPoisoned = "cancel registry mutex is poisoned";
constexpr const char* kExhausted = "handle registry exhausted its u32 slot address space";

// An empty state with a nonzero generation marks a free slot; an empty state with generation 0
// marks a retired one. Generations start at 1, so no issued id has a zero upper half.
struct CancelSlot {
  CancelStateRef state;
  uint32_t generation = 1;
};

struct CancelRegistry {
  PoisonableMutex mutex;
  std::vector<CancelSlot> slots;
};

// Allocated once and never deleted, so a call made during static destruction still finds a live
// mutex and table.
CancelRegistry& cancel_registry() {
  static CancelRegistry* r = new CancelRegistry();
  return *r;
}

// For example, id 0x0000000300000005 is generation 3 of slot 5.
uint32_t generation_of(uint64_t id) { return static_cast<uint32_t>(id >> 32); }
uint64_t index_of(uint64_t id) { return id & 0xffffffffu; }

// Checks 1 to 4 of token resolution; the caller holds the registry lock.
FfiResult<CancelSlot*> find_token_slot(CancelRegistry& r, uint64_t id) {
  if (index_of(id) >= r.slots.size())
    return ffi_err("cancel-token slot was never allocated", QE_ERR_INVALID_HANDLE);
  CancelSlot& slot = r.slots[index_of(id)];
  // Both tests are needed. After one free, slot 0 is at generation 2 with no state: the old id (1
  // << 32) fails the first test, and a made-up id (2 << 32) fails the second.
  if (slot.generation != generation_of(id) || !slot.state)
    return ffi_err("cancel token is closed or stale", QE_ERR_CLOSED);
  // Points into the vector, so it is valid only while the lock is held: create_token may
  // reallocate the slots.
  return &slot;
}

FfiOutcome check_token_id(uint64_t id) {
  if (id == 0) return ffi_err("handle zero is permanently invalid", QE_ERR_INVALID_HANDLE);
  if (generation_of(id) == 0)
    return ffi_err("handle generation zero is permanently reserved", QE_ERR_INVALID_HANDLE);
  return Ok{};
}

FfiResult<uint64_t> create_token() {
  CancelStateRef state = create_cancel_state();
  CancelRegistry& r = cancel_registry();
  PoisonGuard guard(r.mutex);
  if (guard.poisoned()) return ffi_err(kPoisoned, QE_ERR_SYNCHRONIZATION);
  for (size_t i = 0; i < r.slots.size(); ++i) {
    CancelSlot& slot = r.slots[i];
    if (slot.state || slot.generation == 0) continue;
    // A larger index would spill into the generation half of the id.
    if (i > 0xffffffffu) return ffi_err(kExhausted, QE_ERR_OUT_OF_MEMORY);
    slot.state = std::move(state);
    return (static_cast<uint64_t>(slot.generation) << 32) | i;
  }
  if (r.slots.size() > 0xffffffffu) return ffi_err(kExhausted, QE_ERR_OUT_OF_MEMORY);
  try {
    // Capacity grows 0, 4, 8, 16. A failed allocation is caught below and becomes
    // QE_ERR_OUT_OF_MEMORY; uncaught, it would reach the envelope and be reported as QE_ERR_PANIC.
    if (r.slots.size() == r.slots.capacity())
      r.slots.reserve(std::max<size_t>(4, r.slots.capacity() * 2));
    r.slots.push_back(CancelSlot{std::move(state), 1});
  } catch (const std::bad_alloc&) {
    return ffi_err("cancel registry allocation failed", QE_ERR_OUT_OF_MEMORY);
  }
  return (uint64_t{1} << 32) | (r.slots.size() - 1);
}

}  // namespace

FfiResult<CancelStateRef> resolve_cancel_token(uint64_t id) {
  QE_TRY_VOID(check_token_id(id));
  CancelRegistry& r = cancel_registry();
  PoisonGuard guard(r.mutex);
  if (guard.poisoned()) return ffi_err(kPoisoned, QE_ERR_SYNCHRONIZATION);
  QE_TRY(CancelSlot * slot, find_token_slot(r, id));
  return slot->state;
}

FfiResult<QueryDeadline> decode_query_interruption_options(uint64_t cancel_token,
                                                           uint64_t deadline_ns) {
  // Tested before the token is looked up, so a stale token sent with a deadline is reported as an
  // invalid argument, not as closed.
  if (cancel_token != 0 && deadline_ns != 0)
    return invalid_argument("search accepts either a cancel token or a deadline, not both");
  if (cancel_token != 0) {
    QE_TRY(CancelStateRef state, resolve_cancel_token(cancel_token));
    return make_undeadlined_context(std::move(state));
  }
  if (deadline_ns != 0) {
    // 1,500,000,000 ns is split into 1 s and 500,000,000 ns; the remainder stays below one
    // billion, so it fits 32 bits.
    auto deadline = create_system_clock_deadline_token(deadline_ns / 1'000'000'000u,
                                                       static_cast<uint32_t>(deadline_ns % 1'000'000'000u));
    if (!deadline) return invalid_argument("query deadline is outside Instant's range");
    return std::move(*deadline);
  }
  // This fresh state has no registry id, so qe_cancel_token_cancel cannot reach it.
  return make_undeadlined_context(create_cancel_state());
}

}  // namespace qe

using namespace qe;

extern "C" QE_API qe_status qe_cancel_token_create(uint64_t* out_id) {
  return run_global_export([&]() -> FfiOutcome {
    if (out_id == nullptr) return invalid_argument("output pointer is null");
    if (reinterpret_cast<uintptr_t>(out_id) % 8 != 0)
      return invalid_argument("output pointer is misaligned");
    // Runs after both pointer checks, so a refused call does not leave behind a token whose id the
    // caller never received.
    QE_TRY(uint64_t id, create_token());
    *out_id = id;
    return Ok{};
  });
}

extern "C" QE_API qe_status qe_cancel_token_cancel(uint64_t id) {
  return run_global_export([&]() -> FfiOutcome {
    QE_TRY(CancelStateRef state, resolve_cancel_token(id));
    state->cancel();
    return Ok{};
  });
}

extern "C" QE_API qe_status qe_cancel_token_free(uint64_t id) {
  return run_global_export([&]() -> FfiOutcome {
    QE_TRY_VOID(check_token_id(id));
    // Declared ahead of the guard because locals are destroyed in reverse order.
    CancelStateRef released;  // dropped after the lock
    CancelRegistry& r = cancel_registry();
    PoisonGuard guard(r.mutex);
    if (guard.poisoned()) return ffi_err(kPoisoned, QE_ERR_SYNCHRONIZATION);
    QE_TRY(CancelSlot * slot, find_token_slot(r, id));
    released = std::move(slot->state);
    slot->state.reset();
    slot->generation += 1;  // wraps to 0: such a slot is never reused
    return Ok{};
  });
}
