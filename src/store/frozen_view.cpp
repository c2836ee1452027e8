/*
 * Builds a second Store record from references to a live store's parts. The locks are taken one
 * after another and held to the end, so the active segment, its generation and the published
 * snapshot belong to the same moment. The open-view count is raised only after the snapshot copy
 * has succeeded, and is handed at once to a pin object whose destructor lowers it. From then on an
 * early return undoes the count by itself.
 */
#include "store/frozen_view.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "store/store.h"

namespace qe {
namespace {

// A view's snapshot pin: its count in the open-view counter and its share of
// the source's "writer.lock". Dropping it gives both back.
struct FrozenViewPin {
  // Shared ownership keeps the counter alive for the destructor even if the source store is gone
  // by then.
  std::shared_ptr<std::atomic<uint64_t>> counter;
  SharedStoreLockGuard writer_lock;

  // Does not raise the counter itself: count_view must have succeeded first, since the destructor
  // lowers it by one.
  FrozenViewPin(std::shared_ptr<std::atomic<uint64_t>> c, SharedStoreLockGuard guard)
      : counter(std::move(c)), writer_lock(std::move(guard)) {}
  // A copy would lower the counter a second time for the same view.
  FrozenViewPin(const FrozenViewPin&) = delete;
  FrozenViewPin& operator=(const FrozenViewPin&) = delete;
  // The body runs before the members are destroyed, so the view is uncounted before its share of
  // the writer lock is given back.
  ~FrozenViewPin() { counter->fetch_sub(1, std::memory_order_acq_rel); }
};

// Counts one more view unless the counter is full.
bool count_view(std::atomic<uint64_t>& counter) {
  uint64_t current = counter.load(std::memory_order_acquire);
  do {
    // Wrapping to 0 would make the store look as if it had no open views. A failed exchange
    // reloads `current`, so this test is repeated for each new value.
    if (current == UINT64_MAX) return false;
  } while (!counter.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
  return true;
}

// The view's own copy of the published snapshot: the same segments, mapping
// charge, generation and absorbed sequence, with a new readers gate and a
// clear close-cancel flag.
Result<StoreSnapshotRef, StoreError> copy_snapshot_for_view(const StoreSnapshot& source,
                                                           const std::shared_ptr<MemoryAccountant>& accountant) {
  QE_TRY(std::shared_ptr<SnapshotReaderGate> gate, create_snapshot_reader_gate(accountant));
  auto copy = std::make_shared<StoreSnapshot>();
  copy->epoch_alias = source.epoch_alias;
  copy->schema = source.schema;
  copy->vector_space = source.vector_space;
  copy->epochs = source.epochs;
  copy->segments = source.segments;
  copy->readers_gate = std::move(gate);
  copy->generation = source.generation;
  copy->absorbed_seq = source.absorbed_seq;
  copy->segment_count = source.segment_count;
  copy->mapped_charge = source.mapped_charge;
  return StoreSnapshotRef(std::move(copy));
}

}  // namespace

Result<std::shared_ptr<Store>, StoreError> freeze_store_snapshot_view(Store& store) {
  PoisonGuard state(store.state_mutex);
  if (state.poisoned()) return Err(StoreError::synchronization("state"));
  if (store.state_value == StoreState::Closing) return Err(StoreError::closing());
  if (store.state_value == StoreState::Closed) return Err(StoreError::closed());

  PoisonGuard writer_lock(store.writer_lock_mutex);
  if (writer_lock.poisoned()) return Err(StoreError::synchronization("writer lock"));
  if (!store.writer_lock) return Err(StoreError::unit(StoreError::Variant::ReadOnly));
  // Copies a share of the guard, and the source keeps its own.
  SharedStoreLockGuard writer_guard = store.writer_lock;

  PoisonGuard active(store.active_mutex);
  if (active.poisoned()) return Err(StoreError::synchronization("active segment"));
  if (!store.active) return Err(StoreError::closed());
  // Read together with the generation under one lock, because delete_documents_by_id replaces both
  // under it.
  ActiveSegmentRef active_segment = store.active;
  const uint64_t active_generation = store.active_generation;

  // Shared mode is enough for copying. A commit that swaps the snapshot takes this mutex
  // exclusively and waits.
  std::shared_lock<std::shared_mutex> published(store.published_mutex.raw());
  if (store.published_mutex.poisoned()) return Err(StoreError::synchronization("published snapshot"));
  if (!store.published) return Err(StoreError::closed());
  QE_TRY(StoreSnapshotRef snapshot, copy_snapshot_for_view(*store.published, store.accountant));

  if (!count_view(*store.open_view_counter)) return Err(StoreError::unit(StoreError::Variant::GenerationOverflow));
  auto pin = std::make_shared<FrozenViewPin>(store.open_view_counter, std::move(writer_guard));

  PoisonGuard reclamation(store.reclamation_pin_mutex);
  // Returning here destroys `pin`, which takes the view's count back.
  if (reclamation.poisoned()) return Err(StoreError::synchronization("reclamation pin"));
  SharedStoreLockGuard readers_guard = store.reclamation_pin;

  // No writer lock or WAL writer is assigned to the view. delete_documents and this function test
  // for them and answer ReadOnly.
  auto view = std::make_shared<Store>();
  view->path = store.path;
  view->schema = store.schema;
  view->declared_epoch = store.declared_epoch;
  view->close_timeout = store.close_timeout;
  view->tokenizer = store.tokenizer;
  view->generation_at_open = active_generation;
  view->file_system = store.file_system;
  view->clock = store.clock;
  // The same counter object as the source's, not a copy of its value.
  view->open_view_counter = store.open_view_counter;
  view->accountant = store.accountant;
  view->file_sync = store.file_sync;
  view->directory_sync = store.directory_sync;
  view->published = std::move(snapshot);
  view->active = std::move(active_segment);
  view->active_generation = active_generation;
  view->snapshot_pin = std::move(pin);
  view->reclamation_pin = std::move(readers_guard);
  view->stamped_identity.store(store.stamped_identity.read());
  return view;
}

}  // namespace qe
