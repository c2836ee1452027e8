// The common start of an epoch alias switch and an epoch drop: the store's
// locks, taken in the store-wide order and held until the operation ends,
// and the committed manifest, which must have absorbed every logged write.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "epoch/epoch_switch_error.h"
#include "manifest/manifest.h"
#include "store/store.h"
#include "sys/poisonable_mutex.h"
#include "sys/result.h"

namespace qe {

// Holds "maintenance", "state", "writer lock", "WAL writer" and "active
// segment"; they are released in the reverse order when it goes.
class EpochTransition {
 public:
  explicit EpochTransition(Store& store) : store(store) {}
  EpochTransition(const EpochTransition&) = delete;
  EpochTransition& operator=(const EpochTransition&) = delete;

  Store& store;
  Manifest manifest;  // as read under the locks ("manifest.qe", or empty when none exists yet)

 private:
  friend Result<std::unique_ptr<EpochTransition>, EpochSwitchError> begin_epoch_transition(
      Store& store, std::string_view operation);
  std::optional<PoisonGuard> maintenance_, state_, writer_lock_, wal_, active_;
};

// `operation` names a poisoned maintenance lock ("epoch transition",
// "drop epoch"). Fails, holding nothing, with the first of: Synchronization
// naming the poisoned lock, Closing, Closed, ReadOnly, a store waiting for a
// reopen, the manifest read's failure, or UnsealedWal when the active segment
// holds rows or the manifest has not absorbed the log's durable end.
[[nodiscard]] Result<std::unique_ptr<EpochTransition>, EpochSwitchError> begin_epoch_transition(
    Store& store, std::string_view operation);

// max(manifest generation, the store's last published generation) + 1, or
// GenerationOverflow.
[[nodiscard]] Result<uint64_t, StoreError> next_epoch_generation(const Store& store, const Manifest& manifest);

}  // namespace qe
