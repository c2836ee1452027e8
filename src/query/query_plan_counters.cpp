/*
 * Counts the plan entries of a query into the store-wide counters and creates the reservations of
 * an exact scan. The accountant hands its counters to a callback, which advances a copy and writes
 * it back only when no entry overflowed. One entry can advance two counters, one for its reason
 * and one for its graph branch.
 */
#include "query/query_plan_counters.h"

#include <limits>
#include <optional>

namespace qe {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr size_t kGraphSegmentCounter = 7;

// The counter (0-based) a plan entry's reason selects, if any.
std::optional<size_t> reason_counter(const SegmentPlanEntry& e) {
  // Reasons 0 to 4 are their own index; reason 5 is split by the lowest bit of its detail, so
  // detail 2 selects counter 5 and detail 3 counter 6. A larger reason advances no reason counter.
  const uint8_t reason = static_cast<uint8_t>(e.reason);
  if (reason <= 4) return reason;
  if (reason == 5) return (e.reason_detail & 1) == 0 ? 5 : 6;
  return std::nullopt;
}

}  // namespace

Result<void, StoreError> advance_query_plan_counters(std::array<uint64_t, kQueryPlanCounterCount>& counters,
                                                     std::span<const SegmentPlanEntry> entries) {
  std::array<uint64_t, kQueryPlanCounterCount> copy = counters;
  for (const SegmentPlanEntry& e : entries) {
    if (auto c = reason_counter(e)) {
      // Tested before the increment, since unsigned addition would wrap to 0 unnoticed.
      if (copy[*c] == kMax) return Err(StoreError::statistics("scan reason counter", "scan reason counter overflow"));
      ++copy[*c];
    }
    if (e.branch == VectorPlanBranch::FilteredGraph || e.branch == VectorPlanBranch::Graph) {
      if (copy[kGraphSegmentCounter] == kMax)
        return Err(StoreError::statistics("graph segment counter", "graph segment counter overflow"));
      ++copy[kGraphSegmentCounter];
    }
  }
  counters = copy;
  return Ok{};
}

Result<void, StoreError> record_query_plan_counters(MemoryAccountant& accountant,
                                                    std::span<const SegmentPlanEntry> entries) {
  return accountant.update_query_plan_counters(
      [&](std::array<uint64_t, kQueryPlanCounterCount>& counters) {
        return advance_query_plan_counters(counters, entries);
      });
}

Result<TemporaryScanReservations, QueryError> new_temporary_scan_reservation(
    const std::shared_ptr<MemoryAccountant>& accountant) {
  auto first = MemoryReservation::create(accountant, MemoryComponent::Temporary);
  if (!first.ok()) return Err(QueryError::from_store(std::move(first).error()));
  auto second = MemoryReservation::create(accountant, MemoryComponent::Temporary);
  // Returning here destroys `first`, so a failure leaves no reservation behind.
  if (!second.ok()) return Err(QueryError::from_store(std::move(second).error()));
  return TemporaryScanReservations{std::move(first).value(), std::move(second).value()};
}

}  // namespace qe
