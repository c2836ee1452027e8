// The writer side's lock sequence: every step's refusal (closing, closed,
// no writer, poisoned mutexes) and, on a real writable store, the whole
// sequence taken and released.
#include "store/writer_lock_sequence.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "tier/tier_test_support.h"

namespace qe {
namespace {

using Step = std::function<Result<void, StoreError>(WriterLockSequence&)>;

// The job name passed here resurfaces in the refusal: a poisoned maintenance or purge mutex yields
// "...poisoned: test job", while the other steps report fixed labels such as "state" or "WAL
// writer".
const Step kMaintenance = [](WriterLockSequence& locks) { return locks.lock_maintenance("test job"); };
const Step kPurge = [](WriterLockSequence& locks) { return locks.lock_purge("test job"); };
const Step kStateAndWriter = [](WriterLockSequence& locks) { return locks.lock_state_and_writer(); };
const Step kWal = [](WriterLockSequence& locks) { return locks.lock_wal(); };
const Step kActive = [](WriterLockSequence& locks) { return locks.lock_active(); };

// The message of `step` on a store with no writer lock, log writer or
// active segment (a bare record), prepared by `prepare`.
std::string refusal(const std::function<void(Store&)>& prepare, const Step& step,
                    StoreError::Variant without_writer = StoreError::Variant::ReadOnly) {
  Store store;
  prepare(store);
  // Declared after the store so that it is destroyed first; the sequence refers to the store's
  // mutexes and must not outlive them.
  WriterLockSequence locks(store, without_writer);
  auto taken = step(locks);
  // Success becomes the word "taken", so one table of strings can cover both outcomes.
  return taken.ok() ? std::string("taken") : taken.error().message();
}

TEST(WriterLockSequence, EachStepRefusesWithTheWritersError) {
  const auto nothing = [](Store&) {};
  const auto closing = [](Store& s) { s.state_value = StoreState::Closing; };
  const auto closed = [](Store& s) { s.state_value = StoreState::Closed; };
  // A pointer to member lets one helper poison whichever mutex a row names. The inner lambda
  // captures it by value because it runs after this call has returned.
  const auto poison = [](PoisonableMutex Store::*mutex) {
    return [mutex](Store& s) { (s.*mutex).mark_poisoned(); };
  };
  struct Case {
    std::function<void(Store&)> prepare;
    Step step;
    const char* message;
  };
  // Each row runs its step alone on a new store, with no earlier step taken. The rows also pin
  // precedence: the bare store has no writer, yet a poisoned writer lock mutex reports the
  // poisoning, not "read-only". With nothing poisoned, a missing active segment reads as "store is
  // closed" even though the state was never set to Closed.
  const Case cases[] = {
      {nothing, kMaintenance, "taken"},
      {poison(&Store::maintenance_mutex), kMaintenance, "store lifecycle synchronization poisoned: test job"},
      {poison(&Store::maintenance_mutex), kPurge, "taken"},
      {poison(&Store::purge_mutex), kPurge, "store lifecycle synchronization poisoned: test job"},
      {poison(&Store::state_mutex), kStateAndWriter, "store lifecycle synchronization poisoned: state"},
      {closing, kStateAndWriter, "store is closing"},
      {closed, kStateAndWriter, "store is closed"},
      {poison(&Store::writer_lock_mutex), kStateAndWriter, "store lifecycle synchronization poisoned: writer lock"},
      {nothing, kStateAndWriter, "store handle is read-only"},
      {poison(&Store::wal_mutex), kWal, "store lifecycle synchronization poisoned: WAL writer"},
      {nothing, kWal, "store handle is read-only"},
      {poison(&Store::active_mutex), kActive, "store lifecycle synchronization poisoned: active segment"},
      {nothing, kActive, "store is closed"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.prepare, c.step), c.message);

  // Sealed-tombstone recovery names its own refusal for a handle without a writer.
  constexpr auto kRecovery = StoreError::Variant::SealedTombstoneRecoveryRequired;
  // Taken from the error itself, so rewording that message does not break this check.
  const std::string recovery = StoreError::unit(kRecovery).message();
  EXPECT_EQ(refusal(nothing, kStateAndWriter, kRecovery), recovery);
  EXPECT_EQ(refusal(nothing, kWal, kRecovery), recovery);
}

class WriterLockSequenceStoreTest : public tier_testing::StoreFixture {};

TEST_F(WriterLockSequenceStoreTest, AWritableStoreTakesEveryStepAndGetsThemBack) {
  store_ = open();
  ASSERT_NE(store_, nullptr);
  {
    // The inner block ends the sequence's lifetime before the probes below; without it they would
    // find the mutexes still held.
    WriterLockSequence locks(*store_);
    // Purge is not among these steps, which is why its mutex is missing from the probes below.
    for (const Step& step : {kMaintenance, kStateAndWriter, kWal, kActive}) {
      auto taken = step(locks);
      ASSERT_TRUE(taken.ok()) << taken.error().message();
    }
  }
  for (PoisonableMutex* mutex : {&store_->maintenance_mutex, &store_->state_mutex, &store_->writer_lock_mutex,
                                 &store_->wal_mutex, &store_->active_mutex}) {
    // Trying instead of waiting turns a mutex left locked into a failed expectation, not a hang.
    PoisonGuard again(*mutex, std::try_to_lock);
    EXPECT_TRUE(again.owns_lock());
  }
}

}  // namespace
}  // namespace qe
