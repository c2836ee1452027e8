/*
 * Hands out references to a store's published snapshot and lets a close wait until they are gone.
 * pin_read_view and clone_published_snapshot check the state and copy under locks taken in one
 * fixed order; release_read_view_pin and SnapshotReferenceRelease give the reference back and wake
 * the snapshot's gate. drain_snapshot_readers judges by the shared reference's use_count, not by
 * pin_count, so a reference has to be dropped before the gate is notified.
 */
#include "store/read_view.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "store/store.h"

namespace qe {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDrainRecheck{5};

// now + wait, or none when the clock cannot represent it (already passed).
std::optional<SteadyClock::time_point> deadline_after(CloseTimeout wait) {
  using namespace std::chrono;
  const auto now = SteadyClock::now();
  const auto limit = SteadyClock::time_point::max() - now;
  const auto max_seconds = duration_cast<seconds>(limit).count();
  // Refusing a wait equal to max_seconds keeps a whole second spare for the nanoseconds added
  // below: with 100 seconds left on the clock, 99 passes and 100 gives none.
  if (wait.seconds >= static_cast<uint64_t>(max_seconds)) return std::nullopt;
  return now + seconds(wait.seconds) + nanoseconds(wait.nanoseconds);
}

// The empty critical section matters. A drain holds this mutex from reading use_count until it
// sleeps, so a caller that has dropped its reference waits here until the drain can be woken.
// Without it the wake could fall between the check and the sleep.
void notify_gate(SnapshotReaderGate& gate) {
  { std::lock_guard<std::mutex> lock(gate.mutex); }
  gate.readers_changed.notify_all();
}

}  // namespace

ReadView& ReadView::operator=(ReadView&& other) noexcept {
  if (this != &other) {
    // This view's own pin goes back first, or the count would stay one too high. The pin of other
    // moves along with pin_count, so the count does not change for it.
    release_read_view_pin(*this);
    active = std::move(other.active);
    snapshot = std::move(other.snapshot);
    readers_gate = std::move(other.readers_gate);
    pin_count = std::move(other.pin_count);
    generation = other.generation;
    query_pool = std::move(other.query_pool);
    lexical_worker = std::move(other.lexical_worker);
  }
  return *this;
}

ReadView::~ReadView() { release_read_view_pin(*this); }

Result<ReadView, StoreError> pin_read_view(Store& store) {
  PoisonGuard state(store.state_mutex);
  if (state.poisoned()) return Err(StoreError::synchronization("state"));
  if (store.state_value == StoreState::Closing) return Err(StoreError::closing());
  if (store.state_value == StoreState::Closed) return Err(StoreError::closed());

  PoisonGuard active(store.active_mutex);
  if (active.poisoned()) return Err(StoreError::synchronization("active segment"));
  if (!store.active) return Err(StoreError::closed());
  ReadView view;
  view.active = store.active;
  view.generation = store.active_generation;
  {
    std::shared_lock<std::shared_mutex> published(store.published_mutex.raw());
    if (store.published_mutex.poisoned()) return Err(StoreError::synchronization("published snapshot"));
    if (!store.published) return Err(StoreError::closed());
    view.snapshot = store.published;
  }
  // Counting comes after the last early return, so a view that fails above has no pin_count and
  // its destructor decrements nothing.
  view.pin_count = store.pinned_read_views;
  view.pin_count->fetch_add(1, std::memory_order_acq_rel);
  active.unlock();
  state.unlock();
  view.readers_gate = view.snapshot->readers_gate;
  return view;
}

// The copied reference still holds up a drain. Dropping a ClonedSnapshot notifies no gate by
// itself, so a drain may notice only at its next recheck.
Result<ClonedSnapshot, StoreError> clone_published_snapshot(Store& store) {
  PoisonGuard state(store.state_mutex);
  if (state.poisoned()) return Err(StoreError::synchronization("state"));
  if (store.state_value == StoreState::Closing) return Err(StoreError::closing());
  if (store.state_value == StoreState::Closed) return Err(StoreError::closed());
  PoisonGuard active(store.active_mutex);
  if (active.poisoned()) return Err(StoreError::synchronization("active segment"));
  if (!store.active) return Err(StoreError::closed());
  ClonedSnapshot cloned;
  cloned.generation = store.active_generation;
  {
    std::shared_lock<std::shared_mutex> published(store.published_mutex.raw());
    if (store.published_mutex.poisoned()) return Err(StoreError::synchronization("published snapshot"));
    if (!store.published) return Err(StoreError::closed());
    cloned.snapshot = store.published;
  }
  cloned.readers_gate = cloned.snapshot->readers_gate;
  return cloned;
}

Result<StoreState, StoreError> read_store_state(const Store& store) {
  PoisonGuard state(store.state_mutex);
  if (state.poisoned()) return Err(StoreError::synchronization("state"));
  return store.state_value;
}

void release_read_view_pin(ReadView& view) {
  if (!view.snapshot && !view.active && !view.readers_gate) return;
  if (view.pin_count && view.snapshot) view.pin_count->fetch_sub(1, std::memory_order_acq_rel);
  view.pin_count.reset();
  // Dropped before the notification so that a woken drain sees the lower count. The view still
  // holds the gate, which therefore outlives a snapshot destroyed here.
  view.snapshot.reset();
  if (view.readers_gate) notify_gate(*view.readers_gate);
  view.readers_gate.reset();
  view.active.reset();
  view.query_pool.reset();
  view.lexical_worker.reset();
}

SnapshotReferenceRelease::~SnapshotReferenceRelease() {
  if (!snapshot_) return;
  std::shared_ptr<SnapshotReaderGate> gate = snapshot_->readers_gate;
  // This empties the caller's own variable, which must still be alive. The gate was copied first
  // because the reset may destroy the snapshot.
  snapshot_.reset();
  if (gate) notify_gate(*gate);
}

void cancel_snapshot_readers(const StoreSnapshot& snapshot) {
  snapshot.close_cancel.store(true, std::memory_order_release);
  if (snapshot.readers_gate) notify_gate(*snapshot.readers_gate);
}

Result<void, StoreError> drain_snapshot_readers(const StoreSnapshotRef& snapshot, CloseTimeout wait) {
  if (!snapshot) return Ok{};
  const auto deadline = deadline_after(wait);
  std::shared_ptr<SnapshotReaderGate> gate = snapshot->readers_gate;
  if (!gate) {
    // A snapshot without a gate has no way to be woken: poll its count.
    if (snapshot.use_count() >= 2) snapshot->close_cancel.store(true, std::memory_order_release);
    while (snapshot.use_count() >= 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Ok{};
  }
  // Every release of a reference wakes the gate. The count is still looked
  // at every few milliseconds, so a reference dropped without a wake (a
  // copy held by a path that does not know the gate) delays the close by no
  // more than that.
  std::unique_lock<std::mutex> lock(gate->mutex);
  // The caller's reference is one of those counted, so two readers make 3 and the wait ends at 1.
  // A second copy kept by the caller would hold the drain forever.
  while (snapshot.use_count() >= 2) {
    const auto now = SteadyClock::now();
    // A missing deadline counts as passed, so a wait too long for the clock goes straight to
    // cancelling.
    if (!deadline || now >= *deadline) break;
    gate->readers_changed.wait_until(lock, std::min(*deadline, now + kDrainRecheck));
  }
  if (snapshot.use_count() >= 2) {
    // Reached only when references remain after the deadline; a drain that finishes in time leaves
    // the flag alone.
    snapshot->close_cancel.store(true, std::memory_order_release);
    gate->readers_changed.notify_all();
    while (snapshot.use_count() >= 2) gate->readers_changed.wait_for(lock, kDrainRecheck);
  }
  return Ok{};
}

}  // namespace qe
