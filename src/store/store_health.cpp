/*
 * Replaces either the last maintenance result or the last retention bound in a store's health
 * record under its mutex, leaving the other as it was and changing nothing if the mutex is
 * poisoned.
 */
#include "store/store_health.h"

#include "store/store.h"

namespace qe {

Result<void, StoreError> record_maintenance_health(Store& store, MaintenanceHealth health) {
  PoisonGuard guard(store.health_mutex);
  if (guard.poisoned()) return Err(StoreError::synchronization("health state"));
  store.health.last_maintenance = std::move(health);
  return Ok{};
}

Result<void, StoreError> record_retention_bound(Store& store, int64_t end) {
  PoisonGuard guard(store.health_mutex);
  if (guard.poisoned()) return Err(StoreError::synchronization("health state"));
  store.health.last_retention_bound = end;
  return Ok{};
}

}  // namespace qe
