/*
 * Counts the bytes a store uses against fixed budgets and hands out objects that give their share
 * back when destroyed. A reservation charges the accountant when made, passes on only the
 * difference when resized, and returns the rest in its destructor. Mapped bytes take a similar
 * path on a separate counter without a budget. One mutex guards the accountant's counters, so the
 * total and the component figures change together. Each holder shares ownership of the accountant,
 * which therefore outlives the charges made on it.
 */
#include "sys/memory.h"

#include <algorithm>

namespace qe {

namespace {

// Indexed by the enum's number, so the order must follow MemoryComponent. A missing entry would
// compile and leave a null pointer.
constexpr const char* kComponentNames[kMemoryComponentCount] = {
    "snapshot", "active segment", "wal", "cache", "temporary", "query pool",
    "native graph registry",
};

constexpr size_t index_of(MemoryComponent c) { return static_cast<size_t>(c); }

// Stops at 0 instead of wrapping: taking 10 from 4 gives 0, not a value near 2^64 that would make
// later charges fail.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? kUnlimitedBudget : out;
}

}  // namespace

const char* memory_component_name(MemoryComponent component) {
  const size_t i = index_of(component);
  return i < kMemoryComponentCount ? kComponentNames[i] : "unknown";
}

std::shared_ptr<MemoryAccountant> MemoryAccountant::create(uint64_t budget_bytes,
                                                           uint64_t temporary_budget_bytes) {
  return std::make_shared<MemoryAccountant>(budget_bytes, temporary_budget_bytes);
}

Result<void, StoreError> MemoryAccountant::charge(uint64_t bytes, MemoryComponent component) {
  const size_t c = index_of(component);
  const char* name = memory_component_name(component);
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return Err(StoreError::synchronization("memory accounting"));

  // Every check precedes every update: a refused charge changes nothing.
  uint64_t new_total = 0;
  // A sum beyond 64 bits cannot be stated, so the error carries kUnlimitedBudget as the amount
  // asked for.
  if (__builtin_add_overflow(total_bytes_, bytes, &new_total))
    return Err(StoreError::budget_exceeded(name, kUnlimitedBudget, budget_bytes_));
  uint64_t new_temporary = 0;
  // Temporary bytes must fit both budgets, and their own is tested first, so it is the one
  // reported when both would be passed. With a temporary budget of 100 and 80 held, a charge of 30
  // is refused with 110, however much room the total has.
  if (component == MemoryComponent::Temporary) {
    if (__builtin_add_overflow(component_bytes_[c], bytes, &new_temporary))
      return Err(StoreError::budget_exceeded("temporary", kUnlimitedBudget, temporary_budget_bytes_));
    if (new_temporary > temporary_budget_bytes_)
      return Err(StoreError::budget_exceeded("temporary", new_temporary, temporary_budget_bytes_));
  }
  // Filling the budget exactly is allowed; only going past it is refused.
  if (new_total > budget_bytes_)
    return Err(StoreError::budget_exceeded(name, new_total, budget_bytes_));

  total_bytes_ = new_total;
  // Releases leave this peak alone, so it keeps the highest total ever accepted.
  high_water_bytes_ = std::max(high_water_bytes_, new_total);
  component_bytes_[c] = component == MemoryComponent::Temporary
                            ? new_temporary
                            : saturating_add(component_bytes_[c], bytes);
  return Ok{};
}

void MemoryAccountant::release(uint64_t bytes, MemoryComponent component) {
  const size_t c = index_of(component);
  PoisonGuard guard(mutex_);  // the poison mark is ignored: memory is always given back
  total_bytes_ = saturating_sub(total_bytes_, bytes);
  if (c < kMemoryComponentCount) component_bytes_[c] = saturating_sub(component_bytes_[c], bytes);
}

Result<void, StoreError> MemoryAccountant::add_mapped_bytes(uint64_t bytes) {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return Err(StoreError::synchronization("memory accounting"));
  uint64_t sum = 0;
  if (__builtin_add_overflow(mapped_bytes_, bytes, &sum))
    return Err(StoreError::statistics("mapped bytes", "mapped byte count overflow"));
  mapped_bytes_ = sum;
  return Ok{};
}

void MemoryAccountant::release_mapped_bytes(uint64_t bytes) {
  // As in release, the poison mark is not consulted, so the bytes come off the counter regardless.
  PoisonGuard guard(mutex_);
  mapped_bytes_ = saturating_sub(mapped_bytes_, bytes);
}

Result<MemoryCounters, StoreError> MemoryAccountant::read_counters() const {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return Err(StoreError::synchronization("memory accounting"));
  MemoryCounters out;
  out.total_bytes = total_bytes_;
  out.high_water_bytes = high_water_bytes_;
  out.component_bytes = component_bytes_;
  out.mapped_bytes = mapped_bytes_;
  out.query_plan_counters = query_plan_counters_;
  out.budget_bytes = budget_bytes_;
  out.temporary_budget_bytes = temporary_budget_bytes_;
  return out;
}

Result<void, StoreError> MemoryAccountant::update_query_plan_counters(
    const std::function<Result<void, StoreError>(std::array<uint64_t, kQueryPlanCounterCount>&)>&
        update) {
  // `update` runs with this lock held, so it must not call back into the accountant's locking
  // methods.
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return Err(StoreError::synchronization("query plan accounting"));
  // Work on a copy so that a refused update (a counter overflow) leaves the
  // counters as they were.
  auto counters = query_plan_counters_;
  QE_TRY_VOID(update(counters));
  query_plan_counters_ = counters;
  return Ok{};
}

Result<void, StoreError> reserve_accounted_bytes(MemoryAccountant& accountant, uint64_t bytes,
                                                 MemoryComponent component) {
  return accountant.charge(bytes, component);
}

// ---- MemoryReservation ----

Result<MemoryReservation, StoreError> MemoryReservation::create(
    std::shared_ptr<MemoryAccountant> accountant, MemoryComponent component) {
  return adopt_memory_reservation(std::move(accountant), 0, component);
}

Result<MemoryReservation, StoreError> adopt_memory_reservation(
    std::shared_ptr<MemoryAccountant> accountant, uint64_t bytes, MemoryComponent component) {
  // The charge comes before the object exists, so a refusal leaves no reservation that could later
  // release bytes it never held.
  QE_TRY_VOID(accountant->charge(bytes, component));
  return MemoryReservation(std::move(accountant), bytes, component);
}

// The source is left with no accountant and zero bytes, so its destructor releases nothing and the
// charge is given back once.
MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : accountant_(std::move(other.accountant_)),
      bytes_(std::exchange(other.bytes_, 0)),
      component_(other.component_) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  // Without the self-assignment test, release_all would give back the very charge that is to be
  // kept.
  if (this != &other) {
    release_all();
    accountant_ = std::move(other.accountant_);
    bytes_ = std::exchange(other.bytes_, 0);
    component_ = other.component_;
  }
  return *this;
}

MemoryReservation::~MemoryReservation() { release_all(); }

// Safe to repeat: the first call clears both fields, so a second finds nothing to release.
void MemoryReservation::release_all() {
  if (accountant_ && bytes_ > 0) accountant_->release(bytes_, component_);
  bytes_ = 0;
  accountant_.reset();
}

// Going from 100 to 60 releases 40; going from 100 to 150 charges 50. The reservation must still
// have its accountant, so it cannot be resized after being moved from. Its own byte count is not
// locked, so threads must not resize one reservation at the same time.
Result<void, StoreError> MemoryReservation::resize(uint64_t new_bytes) {
  if (new_bytes < bytes_) {
    const uint64_t freed = bytes_ - new_bytes;
    bytes_ = new_bytes;
    accountant_->release(freed, component_);
    return Ok{};
  }
  QE_TRY_VOID(accountant_->charge(new_bytes - bytes_, component_));
  // Set only after the charge was accepted; otherwise the destructor would return more than was
  // taken.
  bytes_ = new_bytes;
  return Ok{};
}

Result<void, StoreError> grow_optional_reservation(std::optional<MemoryReservation>& reservation,
                                                   uint64_t bytes) {
  // Growing by nothing succeeds even without a reservation, so this test must come first.
  if (bytes == 0) return Ok{};
  if (!reservation) return Err(StoreError::allocation_failed("unaccounted vector", bytes));
  uint64_t target = 0;
  if (__builtin_add_overflow(reservation->bytes(), bytes, &target))
    return Err(StoreError::budget_exceeded(memory_component_name(reservation->component()),
                                           kUnlimitedBudget, kUnlimitedBudget));
  return reservation->resize(target);
}

// ---- MappedBytesCharge ----

Result<MappedBytesCharge, StoreError> MappedBytesCharge::create(
    std::shared_ptr<MemoryAccountant> accountant, uint64_t bytes) {
  QE_TRY_VOID(accountant->add_mapped_bytes(bytes));
  return MappedBytesCharge(std::move(accountant), bytes);
}

// Zeroing the source's count keeps its destructor from taking the same mapped bytes off twice.
MappedBytesCharge::MappedBytesCharge(MappedBytesCharge&& other) noexcept
    : accountant_(std::move(other.accountant_)), bytes_(std::exchange(other.bytes_, 0)) {}

MappedBytesCharge::~MappedBytesCharge() {
  if (accountant_ && bytes_ > 0) accountant_->release_mapped_bytes(bytes_);
}

// ---- snapshot reader gate ----

Result<std::shared_ptr<SnapshotReaderGate>, StoreError> create_snapshot_reader_gate(
    std::shared_ptr<MemoryAccountant> accountant) {
  QE_TRY(auto reservation, new_memory_reservation(std::move(accountant), MemoryComponent::Snapshot));
  // The gate's bytes are charged before it is allocated. The gate then owns the reservation, so
  // they return when its last shared pointer goes.
  QE_TRY_VOID(reservation.resize(kSnapshotReaderGateBytes));
  return std::make_shared<SnapshotReaderGate>(std::move(reservation));
}

}  // namespace qe
