// Memory accounting of one store.
//
// Every large or long-lived allocation of a store is charged to one of seven
// components of the store's MemoryAccountant before it is made, and given
// back when its holder lets it go. The accountant refuses a charge that would
// pass the store's total budget or, for "temporary", the temporary budget.
// One lock, "memory accounting", guards the counters; it is held only for
// the arithmetic, so it is the innermost lock of a store. Releases ignore its
// poisoning, so memory is always given back.
//
// Holders keep a MemoryReservation (scope-bound, resized as they grow or
// shrink); AccountedVec is a vector whose capacity is charged in full when it
// is made and never grows.
#pragma once

#include <array>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "sys/poisonable_mutex.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

enum class MemoryComponent : uint8_t {
  Snapshot = 0,
  ActiveSegment = 1,
  Wal = 2,
  Cache = 3,
  Temporary = 4,
  QueryPool = 5,
  NativeGraphRegistry = 6,
};
inline constexpr size_t kMemoryComponentCount = 7;
inline constexpr size_t kQueryPlanCounterCount = 8;
inline constexpr uint64_t kUnlimitedBudget = std::numeric_limits<uint64_t>::max();

// "snapshot", "active segment", "wal", "cache", "temporary", "query pool",
// "native graph registry": the names budget and allocation errors print.
const char* memory_component_name(MemoryComponent component);

// A consistent copy of every counter of an accountant.
struct MemoryCounters {
  uint64_t total_bytes = 0;
  uint64_t high_water_bytes = 0;
  std::array<uint64_t, kMemoryComponentCount> component_bytes{};
  uint64_t mapped_bytes = 0;
  std::array<uint64_t, kQueryPlanCounterCount> query_plan_counters{};
  uint64_t budget_bytes = 0;
  uint64_t temporary_budget_bytes = 0;
};

class MemoryAccountant {
 public:
  // Budgets in bytes; kUnlimitedBudget means unlimited.
  static std::shared_ptr<MemoryAccountant> create(uint64_t budget_bytes,
                                                  uint64_t temporary_budget_bytes);

  MemoryAccountant(uint64_t budget_bytes, uint64_t temporary_budget_bytes)
      : budget_bytes_(budget_bytes), temporary_budget_bytes_(temporary_budget_bytes) {}
  MemoryAccountant(const MemoryAccountant&) = delete;
  MemoryAccountant& operator=(const MemoryAccountant&) = delete;

  // Charges n bytes to a component, or refuses with BudgetExceeded (nothing
  // changes) or Synchronization (the lock is poisoned).
  [[nodiscard]] Result<void, StoreError> charge(uint64_t bytes, MemoryComponent component);
  // Gives bytes back, each counter flooring at 0; ignores the poison mark.
  void release(uint64_t bytes, MemoryComponent component);

  // Adds to the mapped-bytes counter (no budget). Overflow gives Statistics
  // {"mapped bytes", "mapped byte count overflow"} and changes nothing.
  [[nodiscard]] Result<void, StoreError> add_mapped_bytes(uint64_t bytes);
  void release_mapped_bytes(uint64_t bytes);

  // Copies every counter under the lock (poisoned: Synchronization
  // "memory accounting").
  [[nodiscard]] Result<MemoryCounters, StoreError> read_counters() const;

  // Runs `update` on the eight query-plan counters under the lock. A
  // poisoned lock gives Synchronization "query plan accounting". An
  // exception escaping `update` poisons the lock.
  [[nodiscard]] Result<void, StoreError> update_query_plan_counters(
      const std::function<Result<void, StoreError>(std::array<uint64_t, kQueryPlanCounterCount>&)>&
          update);

  bool poisoned() const { return mutex_.poisoned(); }

 private:
  mutable PoisonableMutex mutex_;  // "memory accounting"
  uint64_t total_bytes_ = 0;
  uint64_t high_water_bytes_ = 0;
  std::array<uint64_t, kMemoryComponentCount> component_bytes_{};
  uint64_t mapped_bytes_ = 0;
  std::array<uint64_t, kQueryPlanCounterCount> query_plan_counters_{};
  const uint64_t budget_bytes_;
  const uint64_t temporary_budget_bytes_;
};

// The core charge: n bytes to component c of the accountant.
[[nodiscard]] Result<void, StoreError> reserve_accounted_bytes(MemoryAccountant& accountant,
                                                               uint64_t bytes,
                                                               MemoryComponent component);

// A holder's scope-bound charge. Move-only; gives its bytes back when it goes.
class MemoryReservation {
 public:
  // A zero-byte reservation: admission check only (fails when the lock is
  // poisoned or a counter already stands above a budget).
  [[nodiscard]] static Result<MemoryReservation, StoreError> create(
      std::shared_ptr<MemoryAccountant> accountant, MemoryComponent component);

  MemoryReservation(MemoryReservation&& other) noexcept;
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  ~MemoryReservation();

  // Shrinking always succeeds; growing charges the difference (a = b still
  // takes the lock) and leaves the reservation unchanged on refusal.
  [[nodiscard]] Result<void, StoreError> resize(uint64_t new_bytes);

  uint64_t bytes() const { return bytes_; }
  MemoryComponent component() const { return component_; }
  const std::shared_ptr<MemoryAccountant>& accountant() const { return accountant_; }

 private:
  friend Result<MemoryReservation, StoreError> adopt_memory_reservation(
      std::shared_ptr<MemoryAccountant>, uint64_t, MemoryComponent);
  MemoryReservation(std::shared_ptr<MemoryAccountant> accountant, uint64_t bytes,
                    MemoryComponent component)
      : accountant_(std::move(accountant)), bytes_(bytes), component_(component) {}
  void release_all();

  std::shared_ptr<MemoryAccountant> accountant_;
  uint64_t bytes_ = 0;
  MemoryComponent component_ = MemoryComponent::Temporary;
};

[[nodiscard]] inline Result<MemoryReservation, StoreError> new_memory_reservation(
    std::shared_ptr<MemoryAccountant> accountant, MemoryComponent component) {
  return MemoryReservation::create(std::move(accountant), component);
}

// Charges `bytes` to `component` and returns a reservation that already
// holds them (the charge and the reservation in one step).
[[nodiscard]] Result<MemoryReservation, StoreError> adopt_memory_reservation(
    std::shared_ptr<MemoryAccountant> accountant, uint64_t bytes, MemoryComponent component);

// Grows an optional reservation by n bytes: nothing for n = 0,
// AllocationFailed {"unaccounted vector", n} without a reservation.
[[nodiscard]] Result<void, StoreError> grow_optional_reservation(
    std::optional<MemoryReservation>& reservation, uint64_t bytes);

// The charge on the mapped-bytes counter that a snapshot's mappings make.
class MappedBytesCharge {
 public:
  [[nodiscard]] static Result<MappedBytesCharge, StoreError> create(
      std::shared_ptr<MemoryAccountant> accountant, uint64_t bytes);
  MappedBytesCharge(MappedBytesCharge&& other) noexcept;
  MappedBytesCharge& operator=(MappedBytesCharge&&) = delete;
  MappedBytesCharge(const MappedBytesCharge&) = delete;
  ~MappedBytesCharge();
  uint64_t bytes() const { return bytes_; }

 private:
  MappedBytesCharge(std::shared_ptr<MemoryAccountant> a, uint64_t bytes)
      : accountant_(std::move(a)), bytes_(bytes) {}
  std::shared_ptr<MemoryAccountant> accountant_;
  uint64_t bytes_ = 0;
};

// What an AccountedVec reports when capacity × element size overflows 64
// bits. Every member reports BudgetExceeded {component, 2^64 − 1, 2^64 − 1};
// the work items of exact rescoring report AllocationFailed instead. Either
// way the check comes before any charge or allocation.
enum class CapacityOverflow : uint8_t { BudgetExceeded, AllocationFailed };

// A vector of fixed capacity whose bytes are charged when it is made. The
// storage is never reallocated, so the reservation always equals capacity ×
// sizeof(T). Move-only; dropping it destroys the elements, frees the storage
// and gives the bytes back.
template <class T>
class AccountedVec {
 public:
  AccountedVec() = default;

  [[nodiscard]] static Result<AccountedVec, StoreError> create(
      std::shared_ptr<MemoryAccountant> accountant, uint64_t capacity, MemoryComponent component,
      CapacityOverflow on_overflow = CapacityOverflow::BudgetExceeded) {
    const char* name = memory_component_name(component);
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(capacity, static_cast<uint64_t>(sizeof(T)), &bytes)) {
      if (on_overflow == CapacityOverflow::AllocationFailed)
        return Err(StoreError::allocation_failed(name, kUnlimitedBudget));
      return Err(StoreError::budget_exceeded(name, kUnlimitedBudget, kUnlimitedBudget));
    }
    auto reservation = adopt_memory_reservation(std::move(accountant), bytes, component);
    if (!reservation.ok()) return Err(std::move(reservation).error());
    AccountedVec vec(std::move(reservation).value());
    if (capacity > 0) {
      void* storage = nullptr;
      if (bytes <= static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        storage = ::operator new(static_cast<size_t>(bytes), std::align_val_t{alignof(T)},
                                 std::nothrow);
      if (storage == nullptr) return Err(StoreError::allocation_failed(name, bytes));
      vec.data_ = static_cast<T*>(storage);
    }
    vec.capacity_ = capacity;
    vec.max_len_ = capacity;
    return vec;
  }

  AccountedVec(AccountedVec&& other) noexcept
      : reservation_(std::move(other.reservation_)),
        data_(std::exchange(other.data_, nullptr)),
        len_(std::exchange(other.len_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        max_len_(std::exchange(other.max_len_, std::nullopt)) {}
  AccountedVec& operator=(AccountedVec&& other) noexcept {
    if (this != &other) {
      destroy();
      reservation_ = std::move(other.reservation_);
      data_ = std::exchange(other.data_, nullptr);
      len_ = std::exchange(other.len_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      max_len_ = std::exchange(other.max_len_, std::nullopt);
    }
    return *this;
  }
  AccountedVec(const AccountedVec&) = delete;
  AccountedVec& operator=(const AccountedVec&) = delete;
  ~AccountedVec() { destroy(); }

  // Appends copies of `values`, or fails with AllocationFailed
  // {"accounted vector capacity", the length it would reach} and changes
  // nothing.
  [[nodiscard]] Result<void, StoreError> append(std::span<const T> values) {
    static_assert(std::is_copy_constructible_v<T>);
    QE_TRY_VOID(check_room(values.size()));
    if constexpr (std::is_trivially_copyable_v<T>) {
      // Active-segment copies move whole columns: one memcpy, not a loop.
      if (!values.empty()) std::memcpy(static_cast<void*>(data_ + len_), values.data(), values.size_bytes());
      len_ += values.size();
    } else {
      for (const T& v : values) new (data_ + len_++) T(v);
    }
    return Ok{};
  }

  // Appends one element. On failure the element is dropped here (its buffer
  // and any reservation it owns go before the error returns).
  [[nodiscard]] Result<void, StoreError> push(T&& value) {
    auto room = check_room(1);
    if (!room.ok()) {
      T dropped(std::move(value));
      (void)dropped;
      return room;
    }
    new (data_ + len_++) T(std::move(value));
    return Ok{};
  }

  // Removes elements [start, end); start > end or end > size() gives
  // ActiveRowOverflow.
  [[nodiscard]] Result<void, StoreError> remove_range(uint64_t start, uint64_t end) {
    if (start > end || end > len_) return Err(StoreError::active_row_overflow());
    const uint64_t removed = end - start;
    for (uint64_t i = start; i + removed < len_; ++i) data_[i] = std::move(data_[i + removed]);
    for (uint64_t i = len_ - removed; i < len_; ++i) data_[i].~T();
    len_ -= removed;
    return Ok{};
  }

  uint64_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint64_t capacity() const { return capacity_; }
  std::optional<uint64_t> max_len() const { return max_len_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + len_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + len_; }
  std::span<const T> span() const { return {data_, static_cast<size_t>(len_)}; }
  // The reservation that pays for the capacity (none for a default vector).
  const std::optional<MemoryReservation>& reservation() const { return reservation_; }
  uint64_t reserved_bytes() const { return reservation_ ? reservation_->bytes() : 0; }

 private:
  explicit AccountedVec(MemoryReservation reservation) : reservation_(std::move(reservation)) {}

  Result<void, StoreError> check_room(uint64_t extra) const {
    uint64_t new_len = 0;
    if (__builtin_add_overflow(len_, extra, &new_len) || new_len > capacity_ ||
        (max_len_ && new_len > *max_len_))
      return Err(StoreError::allocation_failed("accounted vector capacity",
                                               new_len < len_ ? kUnlimitedBudget : new_len));
    return Ok{};
  }

  void destroy() {
    if (data_ != nullptr) {
      for (uint64_t i = 0; i < len_; ++i) data_[i].~T();
      ::operator delete(data_, std::align_val_t{alignof(T)});
    }
    data_ = nullptr;
    len_ = 0;
    capacity_ = 0;
    reservation_.reset();  // gives the bytes back
  }

  std::optional<MemoryReservation> reservation_;
  T* data_ = nullptr;
  uint64_t len_ = 0;
  uint64_t capacity_ = 0;
  std::optional<uint64_t> max_len_;
};

// Builds an accounted vector of exactly values.size() elements holding a copy
// of `values` (the working copies of the active segment's columns).
template <class T>
[[nodiscard]] Result<AccountedVec<T>, StoreError> copy_into_accounted_vec(
    std::shared_ptr<MemoryAccountant> accountant, std::span<const T> values,
    MemoryComponent component = MemoryComponent::ActiveSegment) {
  QE_TRY(auto vec, AccountedVec<T>::create(std::move(accountant), values.size(), component));
  QE_TRY_VOID(vec.append(values));
  return vec;
}

[[nodiscard]] inline Result<void, StoreError> extend_accounted_f32_vec(AccountedVec<float>& vec,
                                                                      std::span<const float> values) {
  return vec.append(values);
}

[[nodiscard]] inline Result<void, StoreError> remove_accounted_u32_range(AccountedVec<uint32_t>& vec,
                                                                        uint64_t start, uint64_t end) {
  return vec.remove_range(start, end);
}

// The shared record every new store snapshot gets, on which close and epoch
// transitions wait for pinned readers ("snapshot readers"); a read view's
// release signals it. Its own size is charged to "snapshot".
inline constexpr uint64_t kSnapshotReaderGateBytes = 72;

struct SnapshotReaderGate {
  explicit SnapshotReaderGate(MemoryReservation r) : reservation(std::move(r)) {}
  std::mutex mutex;
  std::condition_variable readers_changed;
  uint64_t pinned_readers = 0;  // guarded by mutex
  MemoryReservation reservation;
};

[[nodiscard]] Result<std::shared_ptr<SnapshotReaderGate>, StoreError> create_snapshot_reader_gate(
    std::shared_ptr<MemoryAccountant> accountant);

}  // namespace qe
