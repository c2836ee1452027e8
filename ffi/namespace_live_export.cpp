// qe_namespace_batch_live: a namespace batch over the caller's open handles.
// Every handle is resolved first, then the handles' writer mutexes are tried
// in ascending handle order (never waited for, so two live batches over
// overlapping handles cannot wait on each other) and held for the whole
// batch. Messages are the process-wide last error; a fault inside the batch
// poisons every participant handle.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "export_envelope.h"
#include "handle_registry.h"
#include "namespace/namespace_batch.h"
#include "namespace_batch_requests.h"
#include "qe.h"
#include "record_checks.h"
#include "store/store.h"
#include "store_error_status.h"

namespace qe {
namespace {

// Matches the asserted size of qe_namespace_participant in qe.h; at the upper limit of 128
// participants the array takes 128 * 120 = 15,360 bytes.
constexpr uint64_t kParticipantRecordBytes = 120;

// The two vectors are ordered differently, so writers[i] is in general not the guard of
// resolved[i]. Members are destroyed in reverse order, which releases the mutexes while the
// resolved entries they came from still exist.
struct LockedHandles {
  std::vector<ResolvedHandle> resolved;  // request order
  std::vector<PoisonGuard> writers;      // ascending handle order
};

// Keeps request order, because participant i is later paired with resolved[i]. The first handle
// that does not resolve ends the call, so a bad handle is reported ahead of a duplicate.
FfiResult<std::vector<ResolvedHandle>> resolve_live_handles(const uint64_t* handles, uint64_t count) {
  std::vector<ResolvedHandle> resolved;
  resolved.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    QE_TRY(ResolvedHandle handle, resolve_handle(handles[i]));
    resolved.push_back(std::move(handle));
  }
  // Duplicates are looked for in a sorted copy, where equal values become neighbours: {7, 3, 7}
  // turns into {3, 7, 7}. They have to be refused before locking, since lock_live_writers would
  // otherwise try a mutex this same call already holds.
  std::vector<uint64_t> sorted(handles, handles + count);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return invalid_argument("duplicate live handle");
  return resolved;
}

// Takes every writer mutex in ascending handle order; the ones taken are
// released again when one cannot be had.
FfiOutcome lock_live_writers(const uint64_t* handles, LockedHandles& locked) {
  // Sorts positions instead of handles, so each sorted entry still leads to its resolved handle:
  // handles {30, 10, 20} give the order {1, 2, 0}.
  std::vector<size_t> order(locked.resolved.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return handles[a] < handles[b]; });
  for (size_t index : order) {
    PoisonGuard guard(*locked.resolved[index].writer_mutex, std::try_to_lock);
    if (!guard.owns_lock()) {
      locked.writers.clear();
      return ffi_err("another FFI writer call is active", QE_ERR_BUSY);
    }
    // This guard is not in writers yet, so clearing the vector would not release it; it is
    // unlocked on its own first.
    if (guard.poisoned()) {
      guard.unlock();
      locked.writers.clear();
      return ffi_err("writer mutex poisoned", QE_ERR_SYNCHRONIZATION);
    }
    locked.writers.push_back(std::move(guard));
  }
  return Ok{};
}

// Runs with every writer mutex held. Pointers and counts are checked before the batch starts,
// because the generations are written only after it has succeeded, when a bad output pointer could
// no longer be reported as a plain refusal.
FfiOutcome run_namespace_batch_live_request(const qe_namespace_batch_request& batch,
                                            const std::vector<ResolvedHandle>& resolved) {
  QE_TRY(std::string root, decode_namespace_root(batch.root, batch.root_length));
  if (root.empty() || batch.generations == nullptr || reinterpret_cast<uintptr_t>(batch.generations) % 8 != 0)
    return invalid_argument("root and aligned generations required");
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(batch.participant_count, kParticipantRecordBytes, &bytes))
    return invalid_argument("element count overflows address space");
  if (batch.participants == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  if (reinterpret_cast<uintptr_t>(batch.participants) % 8 != 0)
    return invalid_argument("input buffer pointer is misaligned");
  QE_TRY(std::vector<BatchParticipant> participants,
         decode_namespace_participants(batch.participants, batch.participant_count));
  // Pairs by position: participant i gets the store of handle i. The cast yields a shared pointer,
  // so the participant shares ownership of the store during the batch.
  for (size_t i = 0; i < participants.size(); ++i) {
    participants[i].store = std::dynamic_pointer_cast<Store>(resolved[i].store);
    if (!participants[i].store) return ffi_err("handle does not name an opened store", QE_ERR_INVALID_HANDLE);
  }
  auto generations = run_namespace_batch(root, std::move(participants));
  if (!generations.ok()) return Err(map_store_error_to_status_with_lock_busy(generations.error()));
  for (size_t i = 0; i < generations.value().size(); ++i) batch.generations[i] = generations.value()[i];
  return Ok{};
}

}  // namespace
}  // namespace qe

using namespace qe;

extern "C" QE_API qe_status qe_namespace_batch_live(const qe_namespace_batch_live_request* request) {
  // Declared outside the try block so that the catch handler can still read it.
  std::vector<uint64_t> participant_handles;
  try {
    FfiOutcome outcome = [&]() -> FfiOutcome {
      QE_TRY_VOID(check_request_record(request, kNamespaceBatchLiveRequestPrefix));
      QE_TRY_VOID(check_record_head(&request->batch, kNamespaceBatchRequestPrefix));
      // The count is bounded before it sizes the vectors or drives a read of the handles array.
      const uint64_t count = request->batch.participant_count;
      if (count < 2 || count > kMaxNamespaceParticipants)
        return invalid_argument("live batch requires 2..128 participants");
      if (request->handles == nullptr) return invalid_argument("nonempty input buffer pointer is null");
      if (reinterpret_cast<uintptr_t>(request->handles) % 8 != 0)
        return invalid_argument("input buffer pointer is misaligned");
      LockedHandles locked;
      QE_TRY(locked.resolved, resolve_live_handles(request->handles, count));
      QE_TRY_VOID(lock_live_writers(request->handles, locked));
      // Filled only once all locks are held and just before the batch runs, so an exception thrown
      // earlier, while resolving or locking, poisons no handle.
      participant_handles.assign(request->handles, request->handles + count);
      return run_namespace_batch_live_request(request->batch, locked.resolved);
    }();
    return record_last_error(false, 0, outcome);
  } catch (...) {
    const std::string message = describe_current_exception();
    // Unwinding has already destroyed the guards in locked when this runs. The process-wide record
    // comes after those of the handles, and is the one a caller reads with handle 0.
    for (uint64_t handle : participant_handles) record_caught_fault(true, handle, message);
    record_caught_fault(false, 0, message);
    return QE_ERR_PANIC;
  }
}
