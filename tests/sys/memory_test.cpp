/*
 * Checks byte accounting from the accountant up to the objects that charge it. An accountant is
 * created with a total and a temporary budget. Reservations, mapped-byte charges, accounted
 * vectors and the reader gate take bytes from it and give them back when they are destroyed, so
 * many tests use an inner scope and read the counters again after it. Refusals come back as error
 * results whose exact texts are compared. A poisoned accounting lock blocks growth but still lets
 * bytes go back.
 */
#include "sys/memory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qe {
namespace {

// Doubles as the largest byte count, 2^64 - 1, so the overflow tests derive their inputs from it.
constexpr uint64_t kMax = kUnlimitedBudget;

// Uses EXPECT, not ASSERT, because a fatal assertion can't be used in a function that returns a
// value; value() is therefore reached even after a failed read.
MemoryCounters counters(const MemoryAccountant& a) {
  auto c = a.read_counters();
  EXPECT_TRUE(c.ok());
  return c.value();
}

// Lets an exception escape from a callback that runs under the accounting lock, which leaves the
// lock marked as poisoned. A failed ASSERT here ends the helper but not the test that called it.
void poison(MemoryAccountant& a) {
  try {
    (void)a.update_query_plan_counters([](auto&) -> Result<void, StoreError> {
      throw std::runtime_error("fault while holding memory accounting");
    });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(a.poisoned());
}

TEST(MemoryAccountant, RefusedChargeChangesNothing) {
  auto a = MemoryAccountant::create(1000, 300);
  // With the next charge, 700 of 1000 bytes are live and 100 of the 300 temporary ones, the base
  // for the figures below.
  ASSERT_TRUE(a->charge(600, MemoryComponent::Cache).ok());
  ASSERT_TRUE(a->charge(100, MemoryComponent::Temporary).ok());
  const MemoryCounters before = counters(*a);

  // Over the total budget: the figure is the total the counter would reach.
  auto over_total = a->charge(301, MemoryComponent::Wal);
  ASSERT_FALSE(over_total.ok());
  EXPECT_EQ(over_total.error().message(), "store wal allocation needs 1001 bytes, budget is 1000 bytes");
  // The status is numbered apart from the variant's place in the enum: a budget refusal reports
  // 15, although BudgetExceeded has index 29.
  EXPECT_EQ(over_total.error().variant_status(), 15u);

  // Over the temporary budget.
  auto over_temp = a->charge(201, MemoryComponent::Temporary);
  // 100 + 201 = 301 breaks the temporary budget, while the total of 901 would still fit, so the
  // message quotes the temporary figures.
  ASSERT_FALSE(over_temp.ok());
  EXPECT_EQ(over_temp.error().message(),
            "store temporary allocation needs 301 bytes, budget is 300 bytes");

  // Inside the temporary budget but over the total budget: total figures,
  // name "temporary".
  ASSERT_TRUE(a->charge(290, MemoryComponent::Snapshot).ok());
  // Temporary would reach 200 of 300, which fits, but the total would go from 990 to 1090.
  auto temp_total = a->charge(100, MemoryComponent::Temporary);
  ASSERT_FALSE(temp_total.ok());
  EXPECT_EQ(temp_total.error().message(),
            "store temporary allocation needs 1090 bytes, budget is 1000 bytes");
  // Brings the total back to 700 so the counters can be compared with the earlier reading; the
  // peak stays at 990.
  a->release(290, MemoryComponent::Snapshot);

  const MemoryCounters after = counters(*a);
  EXPECT_EQ(after.total_bytes, before.total_bytes);
  EXPECT_EQ(after.component_bytes, before.component_bytes);
  EXPECT_EQ(after.high_water_bytes, 990u);  // the accepted 290 raised the peak once
}

TEST(MemoryAccountant, UnlimitedBudgetsFailOnlyOnOverflow) {
  auto a = MemoryAccountant::create(kMax, kMax);
  ASSERT_TRUE(a->charge(kMax - 1, MemoryComponent::ActiveSegment).ok());
  // kMax - 1 + 2 does not fit in 64 bits. The charge is refused and the reported need is clamped
  // to 2^64 - 1, which is why both figures in the message are equal.
  auto r = a->charge(2, MemoryComponent::Cache);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "store cache allocation needs 18446744073709551615 bytes, budget is "
            "18446744073709551615 bytes");
  ASSERT_TRUE(a->charge(0, MemoryComponent::Cache).ok());
}

TEST(MemoryAccountant, ReleasesFloorAtZeroAndKeepThePeak) {
  auto a = MemoryAccountant::create(kMax, kMax);
  {
    auto r = adopt_memory_reservation(a, 500, MemoryComponent::Wal);
    ASSERT_TRUE(r.ok());
    // Releases more than the 500 live bytes; a plain subtraction would wrap to a huge count.
    a->release(800, MemoryComponent::Wal);  // someone reset the counters
    EXPECT_EQ(counters(*a).total_bytes, 0u);
  }  // the reservation's own release floors at 0 too
  MemoryCounters c = counters(*a);
  EXPECT_EQ(c.total_bytes, 0u);
  // Index 2 is the Wal component.
  EXPECT_EQ(c.component_bytes[2], 0u);
  EXPECT_EQ(c.high_water_bytes, 500u);
}

TEST(MemoryReservation, ResizeAndPoisonedLock) {
  auto a = MemoryAccountant::create(1000, kMax);
  auto res = new_memory_reservation(a, MemoryComponent::Snapshot);
  ASSERT_TRUE(res.ok());
  MemoryReservation r = std::move(res).value();
  ASSERT_TRUE(r.resize(700).ok());
  // Growing from 700 to 1200 would pass the budget of 1000. The refusal must leave the reservation
  // at its old size, or it would later release bytes it had not charged.
  auto refused = r.resize(1200);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(r.bytes(), 700u);
  ASSERT_TRUE(r.resize(100).ok());
  EXPECT_EQ(counters(*a).total_bytes, 100u);

  poison(*a);
  // Growth (even by zero) and admission fail; shrinking and release work.
  auto grow = r.resize(100);
  ASSERT_FALSE(grow.ok());
  EXPECT_EQ(grow.error().message(), "store lifecycle synchronization poisoned: memory accounting");
  EXPECT_EQ(grow.error().variant_status(), 20u);
  EXPECT_FALSE(new_memory_reservation(a, MemoryComponent::Cache).ok());
  // Going from 100 to 40 takes the shrinking path, which works despite the poison, so owners can
  // still hand bytes back.
  ASSERT_TRUE(r.resize(40).ok());
  // The callback itself would succeed, so the failure comes from the poisoned lock. The text names
  // query plan accounting, not memory accounting.
  auto plan = a->update_query_plan_counters([](auto&) -> Result<void, StoreError> { return Ok{}; });
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(), "store lifecycle synchronization poisoned: query plan accounting");
}

TEST(MemoryReservation, OptionalGrowth) {
  auto a = MemoryAccountant::create(kMax, kMax);
  std::optional<MemoryReservation> none;
  // Without a reservation, growth by zero has nothing to charge and succeeds, while 12 bytes are
  // refused because no owner could account for them.
  EXPECT_TRUE(grow_optional_reservation(none, 0).ok());
  auto r = grow_optional_reservation(none, 12);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "store unaccounted vector allocator rejected 12 bytes");
  none = std::move(new_memory_reservation(a, MemoryComponent::Snapshot)).value();
  ASSERT_TRUE(grow_optional_reservation(none, 12).ok());
  EXPECT_EQ(counters(*a).component_bytes[0], 12u);
}

TEST(MappedBytesCharge, CountsApartFromTotal) {
  auto a = MemoryAccountant::create(10, 10);
  {
    // 2^20 bytes are accepted under a budget of 10, since mapped bytes are not held against it.
    auto m = MappedBytesCharge::create(a, 1 << 20);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(counters(*a).mapped_bytes, 1u << 20);
    EXPECT_EQ(counters(*a).total_bytes, 0u);
    // Adding kMax to the 2^20 bytes already mapped would wrap the counter, so the second charge
    // fails.
    auto overflow = MappedBytesCharge::create(a, kMax);
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error().message(), "store statistics mapped bytes: mapped byte count overflow");
  }
  EXPECT_EQ(counters(*a).mapped_bytes, 0u);
}

struct Work24 {
  uint64_t a, b, c;
};
// The count below is worked out for 24-byte elements and would no longer wrap as intended with
// another size.
static_assert(sizeof(Work24) == 24);

TEST(AccountedVec, ByteCountOverflowIsCheckedBeforeAnyCharge) {
  auto a = MemoryAccountant::create(kMax, kMax);
  // 2^64 / 24 rounded up: the product wraps to a small number modulo 2^64.
  const uint64_t wrapping_count = (kMax / 24) + 1;
  // The count is 768614336404564651; times 24 it is 2^64 + 8, so an unchecked product would ask
  // for just 8 bytes. The last argument selects AllocationFailed as the error for this case.
  auto work = AccountedVec<Work24>::create(a, wrapping_count, MemoryComponent::Temporary,
                                           CapacityOverflow::AllocationFailed);
  ASSERT_FALSE(work.ok());
  EXPECT_EQ(work.error().variant(), StoreError::Variant::AllocationFailed);
  EXPECT_EQ(work.error().variant_status(), 14u);
  EXPECT_EQ(counters(*a).total_bytes, 0u);
  EXPECT_EQ(counters(*a).high_water_bytes, 0u);

  // Here the count is 2^61, and times 8 it wraps to exactly 0. Without the last argument the
  // overflow is reported as a budget refusal with a clamped size.
  auto u64s = AccountedVec<uint64_t>::create(a, (kMax / 8) + 1, MemoryComponent::ActiveSegment);
  ASSERT_FALSE(u64s.ok());
  EXPECT_EQ(u64s.error().message(),
            "store active segment allocation needs 18446744073709551615 bytes, budget is "
            "18446744073709551615 bytes");
  EXPECT_EQ(counters(*a).total_bytes, 0u);
}

TEST(AccountedVec, ChargesCapacityAndRefusesGrowth) {
  auto a = MemoryAccountant::create(1000, kMax);
  {
    auto made = AccountedVec<uint32_t>::create(a, 8, MemoryComponent::ActiveSegment);
    ASSERT_TRUE(made.ok());
    AccountedVec<uint32_t> v = std::move(made).value();
    // The whole capacity is charged up front: 8 elements of 4 bytes make 32, before anything is
    // appended.
    EXPECT_EQ(counters(*a).component_bytes[1], 32u);
    EXPECT_EQ(v.reserved_bytes(), 32u);
    const std::vector<uint32_t> six = {0, 1, 2, 3, 4, 5};
    ASSERT_TRUE(v.append(six).ok());
    // 6 + 6 elements exceed the capacity of 8. The vector does not reallocate, and the refused
    // append copies nothing, so the size stays 6.
    auto full = v.append(six);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().message(), "store accounted vector capacity allocator rejected 12 bytes");
    EXPECT_EQ(v.size(), 6u);

    // The range is half open: 3 to 2 runs backwards, and 2 to 7 ends past the 6 elements. Removing
    // 1 to 3 drops the elements at 1 and 2.
    auto bad = remove_accounted_u32_range(v, 3, 2);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "active segment row or byte geometry overflow");
    EXPECT_FALSE(remove_accounted_u32_range(v, 2, 7).ok());
    ASSERT_TRUE(remove_accounted_u32_range(v, 1, 3).ok());
    EXPECT_EQ(std::vector<uint32_t>(v.begin(), v.end()), (std::vector<uint32_t>{0, 3, 4, 5}));

    // The move hands over the charge as well, so the total stays 32 and is released once although
    // two objects are destroyed.
    AccountedVec<uint32_t> moved = std::move(v);
    EXPECT_EQ(moved.size(), 4u);
    EXPECT_EQ(counters(*a).total_bytes, 32u);
  }
  EXPECT_EQ(counters(*a).total_bytes, 0u);

  auto refused = AccountedVec<uint8_t>::create(a, 1001, MemoryComponent::ActiveSegment);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), StoreError::Variant::BudgetExceeded);
  auto zero = AccountedVec<uint64_t>::create(a, 0, MemoryComponent::ActiveSegment);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero.value().data(), nullptr);
}

// An element that owns a buffer and its own reservation.
struct PreparedVector {
  std::vector<float> values;
  MemoryReservation reservation;
};

TEST(AccountedVec, FailedPushDropsTheElementAndItsReservation) {
  auto a = MemoryAccountant::create(kMax, kMax);
  auto made = AccountedVec<PreparedVector>::create(a, 1, MemoryComponent::Temporary);
  ASSERT_TRUE(made.ok());
  AccountedVec<PreparedVector> v = std::move(made).value();
  const uint64_t base = counters(*a).total_bytes;
  // Each element charges its 16 bytes (4 floats) while it is built, before push decides whether
  // there is room.
  auto make = [&] {
    return PreparedVector{std::vector<float>(4, 1.0f),
                          std::move(adopt_memory_reservation(a, 16, MemoryComponent::Temporary)).value()};
  };
  ASSERT_TRUE(v.push(make()).ok());
  EXPECT_EQ(counters(*a).total_bytes, base + 16);
  auto second = v.push(make());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(counters(*a).total_bytes, base + 16);  // the refused element's 16 bytes went back
}

TEST(SnapshotReaderGate, ChargesItsOwnSize) {
  auto a = MemoryAccountant::create(100, kMax);
  {
    auto gate = create_snapshot_reader_gate(a);
    ASSERT_TRUE(gate.ok());
    EXPECT_EQ(counters(*a).component_bytes[0], kSnapshotReaderGateBytes);
    // One gate takes 72 bytes and fits; a second would need 144 in total.
    EXPECT_FALSE(create_snapshot_reader_gate(a).ok());  // 144 > 100
  }
  EXPECT_EQ(counters(*a).total_bytes, 0u);
}

}  // namespace
}  // namespace qe
