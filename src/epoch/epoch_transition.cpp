/*
 * Starts an epoch operation by taking the store's locks one by one, checking after each that the
 * state it guards is usable, then loading the manifest and requiring that the log is fully
 * absorbed. The locks live in the returned EpochTransition, so the caller's later work sees the
 * same state that was checked here. A separate function picks the generation number that follows
 * both the store and the manifest.
 */
#include "epoch/epoch_transition.h"

#include <limits>

#include "store/reopen_required.h"
#include "store/seal.h"

namespace qe {
namespace {

EpochSwitchError sync_error(std::string name) {
  return EpochSwitchError::from_store(StoreError::synchronization(std::move(name)));
}

}  // namespace

Result<std::unique_ptr<EpochTransition>, EpochSwitchError> begin_epoch_transition(Store& store,
                                                                                  std::string_view operation) {
  // Every early return below destroys this object, and with it the guards taken so far.
  auto t = std::make_unique<EpochTransition>(store);
  t->maintenance_.emplace(store.maintenance_mutex);
  if (t->maintenance_->poisoned()) return Err(sync_error(std::string(operation)));
  t->state_.emplace(store.state_mutex);
  if (t->state_->poisoned()) return Err(sync_error("state"));
  // Checked before the later locks, so a closing store is reported as such and not as read-only.
  if (store.state_value == StoreState::Closing) return Err(EpochSwitchError::from_store(StoreError::closing()));
  if (store.state_value == StoreState::Closed) return Err(EpochSwitchError::from_store(StoreError::closed()));
  t->writer_lock_.emplace(store.writer_lock_mutex);
  if (t->writer_lock_->poisoned()) return Err(sync_error("writer lock"));
  if (!store.writer_lock) return Err(EpochSwitchError::from_store(StoreError::unit(StoreError::Variant::ReadOnly)));
  t->wal_.emplace(store.wal_mutex);
  if (t->wal_->poisoned()) return Err(sync_error("WAL writer"));
  if (!store.wal_writer) return Err(EpochSwitchError::from_store(StoreError::unit(StoreError::Variant::ReadOnly)));
  t->active_.emplace(store.active_mutex);
  if (t->active_->poisoned()) return Err(sync_error("active segment"));
  if (!store.active) return Err(EpochSwitchError::from_store(StoreError::closed()));
  // Memory behind the disk: the manifest names files the snapshot lacks.
  auto consistent = check_store_not_reopen_required(store);
  if (!consistent.ok()) return Err(EpochSwitchError::from_store(consistent.error()));

  // A store that never sealed has no manifest yet: nothing is published,
  // which the operations report as their own "not found" errors.
  const uint64_t durable_end = store.wal_writer->durable_mirror.load(std::memory_order_acquire);
  auto manifest = load_manifest_for_seal(*store.file_system, store.path, durable_end, store.active_generation,
                                         store.schema);
  if (!manifest.ok()) return Err(EpochSwitchError::from_store(manifest.error()));
  t->manifest = std::move(manifest).value();

  const uint64_t active_rows = store.active->row_count();
  // Both tests are needed: rows can be active while the numbers agree, and an empty segment does
  // not prove that the manifest caught up.
  if (active_rows != 0 || t->manifest.absorbed_seq != durable_end)
    return Err(EpochSwitchError::unsealed_wal(active_rows, t->manifest.absorbed_seq, durable_end));
  return t;
}

Result<uint64_t, StoreError> next_epoch_generation(const Store& store, const Manifest& manifest) {
  // With active_generation 7 and a manifest at 5, the result is 8.
  const uint64_t current = std::max(store.active_generation, manifest.generation);
  // Tested before adding, because the unsigned sum would wrap to 0.
  if (current == std::numeric_limits<uint64_t>::max())
    return Err(StoreError::unit(StoreError::Variant::GenerationOverflow));
  return current + 1;
}

}  // namespace qe
