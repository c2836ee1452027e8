/*
 * Drives handles through opening, calls, faults and closing with a fake store behind them, and
 * checks the returned status together with the last-error message. Test bodies run inside
 * run_handle_export, which resolves the handle, turns exceptions into statuses and records
 * failures; qe_close ends a handle's life. Messages are kept per handle, with handle 0 reading the
 * process-wide one, so a test that expects a process-wide message reads it before another failure
 * can replace it. The concurrent tests use promises to hold a call open at a known point.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include "export_envelope.h"
#include "ffi_test_support.h"

namespace qe {
namespace {

using test::FakeStore;
using test::last_error;
using test::open_fake;

// A handle carries its slot in the low 32 bits and its generation in the high 32, so adding this
// raises the generation by one and leaves the slot alone.
constexpr uint64_t kGen1 = uint64_t{1} << 32;

FfiOutcome ok_body(ResolvedHandle&) { return Ok{}; }

uint32_t read_call(uint64_t h) { return run_handle_export(h, ExportAccess::Read, ok_body); }

TEST(HandleRegistry, ResolutionChecksInOrder) {
  const uint64_t live = open_fake();
  ASSERT_NE(live, 0u);
  const uint32_t slot = static_cast<uint32_t>(live);

  struct Case {
    uint64_t handle;
    uint32_t status;
    const char* message;
  };
  // Each handle passes the checks before the one that refuses it: 1 is nonzero but has generation
  // 0, the next has a generation but a slot far beyond those in use, and the last names a real
  // slot with the wrong generation.
  const Case cases[] = {
      {0, QE_ERR_INVALID_HANDLE, "handle zero is permanently invalid"},
      {1, QE_ERR_INVALID_HANDLE, "handle generation zero is permanently reserved"},
      {kGen1 | 0xfffffff0u, QE_ERR_INVALID_HANDLE, "handle slot was never allocated"},
      {live + kGen1, QE_ERR_CLOSED, "handle is closed or belongs to a stale generation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_call(c.handle), c.status) << c.handle;
    // A failure on a handle that names no slot of its generation is stored
    // process-wide.
    EXPECT_EQ(last_error(0), c.message) << c.handle;
  }

  // Stale generation of a released slot.
  ASSERT_EQ(qe_close(live), QE_OK);
  EXPECT_EQ(read_call(live), QE_ERR_CLOSED);
  EXPECT_EQ(last_error(0), "handle is closed or belongs to a stale generation");

  // The released slot is reused with its generation raised.
  const uint64_t reused = open_fake();
  // Holds because no other handle is opened in between. For example, 0x100000003 comes back as
  // 0x200000003, so the old handle can never match the new store.
  EXPECT_EQ(static_cast<uint32_t>(reused), slot);
  EXPECT_EQ(reused, live + kGen1);
  EXPECT_EQ(read_call(reused), QE_OK);
  ASSERT_EQ(qe_close(reused), QE_OK);
}

TEST(HandleRegistry, PoisonedThenClosingOrder) {
  // A fault inside an export: 6 with the fault's text, then 5 on every call,
  // and the fault's message stays readable on the handle.
  const uint64_t h = open_fake();
  // The exception must not leave the call; it comes back as a status, its text is stored, and the
  // handle is poisoned for reads and writes alike.
  const uint32_t fault = run_handle_export(h, ExportAccess::Mutating, [](ResolvedHandle&) -> FfiOutcome {
    throw std::runtime_error("segment decoder exploded");
  });
  EXPECT_EQ(fault, QE_ERR_PANIC);
  EXPECT_EQ(last_error(h), "segment decoder exploded");
  EXPECT_EQ(read_call(h), QE_ERR_POISONED);
  EXPECT_EQ(run_handle_export(h, ExportAccess::Mutating, ok_body), QE_ERR_POISONED);
  EXPECT_EQ(last_error(h), "segment decoder exploded");  // status 5 stores nothing

  // Closing a poisoned handle releases it without an orderly close.
  EXPECT_EQ(qe_close(h), QE_ERR_POISONED);
  // The first close reported the poisoning but still released the slot, so the handle is now
  // merely closed.
  EXPECT_EQ(qe_close(h), QE_ERR_CLOSED);
}

TEST(HandleRegistry, NonTextAndAllocationFaults) {
  const uint64_t h = open_fake();
  // An int carries no text, so a fixed message takes its place. The handle is poisoned just the
  // same.
  EXPECT_EQ(run_handle_export(h, ExportAccess::Read, [](ResolvedHandle&) -> FfiOutcome { throw 42; }),
            QE_ERR_PANIC);
  EXPECT_EQ(last_error(h), "non-string panic payload crossed the ABI boundary");
  EXPECT_EQ(qe_close(h), QE_ERR_POISONED);

  EXPECT_EQ(describe_panic_payload(std::make_exception_ptr(std::string("owned text payload"))),
            "owned text payload");
  // The literal decays to const char* when it is copied into the exception, so this covers C
  // strings beside the std::string above.
  EXPECT_EQ(describe_panic_payload(std::make_exception_ptr("static text payload")), "static text payload");
  EXPECT_EQ(describe_panic_payload(std::make_exception_ptr(3.5)),
            "non-string panic payload crossed the ABI boundary");

  // A new handle is needed, as the first one is already closed. Running out of memory poisons a
  // handle like any other fault.
  const uint64_t h2 = open_fake();
  EXPECT_EQ(run_handle_export(h2, ExportAccess::Read,
                              [](ResolvedHandle&) -> FfiOutcome { throw std::bad_alloc(); }),
            QE_ERR_PANIC);
  EXPECT_EQ(read_call(h2), QE_ERR_POISONED);
  EXPECT_EQ(qe_close(h2), QE_ERR_POISONED);
}

TEST(HandleRegistry, FaultInsideCloseLeavesAPoisonedClosingSlot) {
  auto store = std::make_shared<FakeStore>();
  store->on_close = []() -> Result<void, StoreError> { throw std::runtime_error("close fault"); };
  const uint64_t h = open_fake(store);
  EXPECT_EQ(qe_close(h), QE_ERR_PANIC);
  EXPECT_EQ(last_error(h), "close fault");
  // Takes the slot, not the whole handle, and has to come before the next qe_close, which releases
  // the slot.
  const auto view = inspect_handle_slot(static_cast<uint32_t>(h));
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->poisoned);
  EXPECT_TRUE(view->closing);
  // Poisoned is checked before closing.
  EXPECT_EQ(read_call(h), QE_ERR_POISONED);
  // This close releases the slot without calling the store again, which is why the count below
  // stays at 1.
  EXPECT_EQ(qe_close(h), QE_ERR_POISONED);
  EXPECT_EQ(read_call(h), QE_ERR_CLOSED);
  EXPECT_EQ(store->closes.load(), 1);
}

TEST(HandleRegistry, ClosingHandleRefusesCalls) {
  auto store = std::make_shared<FakeStore>();
  // entered reports that the closer is inside close_store, and release lets it go on. The lambda
  // holds both by reference, so they have to outlive the join.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  store->on_close = [&]() -> Result<void, StoreError> {
    entered.set_value();
    released.wait();
    return Ok{};
  };
  const uint64_t h = open_fake(store);
  std::thread closer([&] { EXPECT_EQ(qe_close(h), QE_OK); });
  // Without this wait the read could arrive before the close has begun and succeed.
  entered.get_future().wait();
  EXPECT_EQ(read_call(h), QE_ERR_CLOSING);
  EXPECT_EQ(qe_close(h), QE_ERR_CLOSING);
  EXPECT_EQ(last_error(h), "handle is already closing");
  // Has to come before the join, because the closer is blocked until then.
  release.set_value();
  closer.join();
  EXPECT_EQ(store->closes.load(), 1);
  EXPECT_EQ(read_call(h), QE_ERR_CLOSED);
}

TEST(HandleRegistry, FailedCloseReleasesTheSlotAndStoresProcessWide) {
  auto store = std::make_shared<FakeStore>();
  store->on_close = [] { return Result<void, StoreError>(Err(StoreError::synchronization("state"))); };
  const uint64_t h = open_fake(store);
  EXPECT_EQ(qe_close(h), QE_ERR_SYNCHRONIZATION);
  // The slot is released even though the store failed to close, so the message cannot live on the
  // handle and is read from handle 0.
  EXPECT_EQ(last_error(0), "store lifecycle synchronization poisoned: state");
  EXPECT_EQ(read_call(h), QE_ERR_CLOSED);
}

TEST(ExportEnvelope, SecondWriterGetsBusyAndReadsNeverBlock) {
  const uint64_t h = open_fake();
  std::promise<void> holding, finish;
  auto finished = finish.get_future().share();
  std::thread writer([&] {
    const uint32_t status = run_handle_export(h, ExportAccess::Mutating, [&](ResolvedHandle&) -> FfiOutcome {
      holding.set_value();
      finished.wait();
      return Ok{};
    });
    EXPECT_EQ(status, QE_OK);
  });
  // From here until finish is set, the first writer is certain to be inside its call.
  holding.get_future().wait();

  // Joined while the first writer is still held, so a second writer that waited instead of
  // returning BUSY would hang the test. The reader below is checked the same way.
  std::thread second([&] { EXPECT_EQ(run_handle_export(h, ExportAccess::Mutating, ok_body), QE_ERR_BUSY); });
  second.join();
  EXPECT_EQ(last_error(h), "another FFI writer call is active on this handle");
  std::thread reader([&] { EXPECT_EQ(read_call(h), QE_OK); });
  reader.join();

  finish.set_value();
  writer.join();
  // The right to write is free again once the first call has returned.
  EXPECT_EQ(run_handle_export(h, ExportAccess::Mutating, ok_body), QE_OK);
  ASSERT_EQ(qe_close(h), QE_OK);
}

TEST(LastError, CapacityRules) {
  const uint64_t h = open_fake();
  EXPECT_EQ(run_handle_export(h, ExportAccess::Read,
                              [](ResolvedHandle&) -> FfiOutcome { return invalid_argument("abcdef"); }),
            QE_ERR_INVALID_ARGUMENT);

  // Starts at 99 so that the 6 below can only have been written by the call.
  alignas(8) size_t length = 99;
  char buffer[16];
  // Capacity 0: a size query.
  EXPECT_EQ(qe_last_error_message(h, nullptr, 0, &length), QE_OK);
  EXPECT_EQ(length, 6u);
  // Capacity length + 1: the message and a terminator; readable again.
  std::memset(buffer, 'x', sizeof(buffer));
  // Six characters and the terminator. Reading does not consume the message, so the same call
  // works twice.
  EXPECT_EQ(qe_last_error_message(h, buffer, 7, &length), QE_OK);
  EXPECT_STREQ(buffer, "abcdef");
  EXPECT_EQ(qe_last_error_message(h, buffer, 7, &length), QE_OK);
  // Capacity equal to the length: refused, and that refusal becomes the message.
  EXPECT_EQ(qe_last_error_message(h, buffer, 6, &length), QE_ERR_INVALID_ARGUMENT);
  // The needed length is reported even on refusal. The first message is gone by now: last_error()
  // returns the refusal's text.
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(last_error(h), "last-error buffer capacity is too small");

  EXPECT_EQ(qe_last_error_message(h, nullptr, 4, &length), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(h), "last-error buffer is null with nonzero capacity");
  EXPECT_EQ(qe_last_error_message(h, buffer, 4, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(h), "output pointer is null");
  // Aligned to 8, so the offset of 4 is sure to be misaligned for a size_t.
  alignas(8) unsigned char raw[16];
  EXPECT_EQ(qe_last_error_message(h, buffer, 4, reinterpret_cast<size_t*>(raw + 4)), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(h), "output pointer is misaligned");
  ASSERT_EQ(qe_close(h), QE_OK);
}

TEST(LastError, ScopeAndSuccessNeverClears) {
  const uint64_t a = open_fake();
  const uint64_t b = open_fake();
  // The returned body keeps only the pointer, which is enough because the callers pass literals.
  auto fail_with = [](const char* text) {
    return [text](ResolvedHandle&) -> FfiOutcome { return invalid_argument(text); };
  };
  EXPECT_EQ(run_handle_export(a, ExportAccess::Read, fail_with("failure on a")), 1u);
  EXPECT_EQ(run_handle_export(b, ExportAccess::Read, fail_with("failure on b")), 1u);
  EXPECT_EQ(run_global_export([]() -> FfiOutcome { return invalid_argument("process-wide failure"); }), 1u);
  // Successes on a handle and process-wide come after the failures, so a success that cleared
  // messages would show in the reads below.
  EXPECT_EQ(read_call(a), QE_OK);
  EXPECT_EQ(run_global_export([]() -> FfiOutcome { return Ok{}; }), QE_OK);

  EXPECT_EQ(last_error(a), "failure on a");
  EXPECT_EQ(last_error(b), "failure on b");
  EXPECT_EQ(last_error(0), "process-wide failure");
  ASSERT_EQ(qe_close(a), QE_OK);
  ASSERT_EQ(qe_close(b), QE_OK);
  // A closed handle's message is gone with the slot's generation.
  alignas(8) size_t length = 0;
  // Calls the function directly because last_error() would hide the status behind "<unreadable>".
  EXPECT_EQ(qe_last_error_message(a, nullptr, 0, &length), QE_ERR_CLOSED);
}

TEST(LastError, PoisonedStatusStoresNothing) {
  const uint64_t h = open_fake();
  EXPECT_EQ(run_handle_export(h, ExportAccess::Read,
                              [](ResolvedHandle&) -> FfiOutcome { return invalid_argument("kept"); }),
            1u);
  // Bypasses the envelope to hand over a poisoned status with a text of its own. The status is
  // returned, the text is dropped, and the handle itself is not poisoned, since it still closes
  // with QE_OK.
  EXPECT_EQ(record_last_error(true, h, Err(FfiError("dropped", QE_ERR_POISONED))), QE_ERR_POISONED);
  EXPECT_EQ(last_error(h), "kept");
  ASSERT_EQ(qe_close(h), QE_OK);
}

}  // namespace
}  // namespace qe
