/*
 * Checks that a mutex becomes poisoned when an exception leaves a guard's scope, and that the mark
 * outlasts the unlock. A guard both opened and closed during unwinding leaves no mark.
 */
#include "sys/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace qe {
namespace {

TEST(PoisonableMutex, OnlyAFaultUnwindingThroughTheGuardPoisons) {
  PoisonableMutex m;
  { PoisonGuard g(m); }
  EXPECT_FALSE(m.poisoned());

  try {
    PoisonGuard g(m);
    throw std::runtime_error("fault inside the critical section");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.poisoned());

  // The lock itself is free again; users see the mark.
  PoisonGuard again(m, std::try_to_lock);
  EXPECT_TRUE(again.owns_lock());
  EXPECT_TRUE(again.poisoned());
}

TEST(PoisonableMutex, GuardTakenDuringUnwindingDoesNotPoison) {
  PoisonableMutex m;
  struct Cleanup {
    PoisonableMutex& m;
    ~Cleanup() { PoisonGuard g(m); }  // runs while another exception unwinds
  };
  try {
    Cleanup c{m};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(m.poisoned());

  PoisonGuard holder(m);
  std::thread other([&] {
    // The first guard still holds the mutex, so the attempt must return without ownership instead
    // of blocking join() forever.
    PoisonGuard second(m, std::try_to_lock);
    EXPECT_FALSE(second.owns_lock());
  });
  other.join();
}

}  // namespace
}  // namespace qe
