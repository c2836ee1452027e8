// The lifecycle thread of a writable store: one named thread per store that
// waits until it is told to stop. It references only its own shared record,
// never the store, so a store may be dropped while it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// Shared by the thread and its handle.
struct LifecycleRecord {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  // Set by the thread when its body ended by a fault (the fault's text).
  std::optional<std::string> fault;
};

class LifecycleThreadHandle {
 public:
  LifecycleThreadHandle(std::shared_ptr<LifecycleRecord> record, std::thread thread, std::string name);
  LifecycleThreadHandle(const LifecycleThreadHandle&) = delete;
  LifecycleThreadHandle& operator=(const LifecycleThreadHandle&) = delete;
  // Stops the thread like stop_lifecycle_thread (a fault is dropped).
  ~LifecycleThreadHandle();

  // The name the thread was given ("qe-lifecycle-{n}", before truncation).
  const std::string& name() const { return name_; }

  // Sets the stop flag, wakes the thread and joins it (never from the thread
  // itself: a stop from inside the thread detaches it instead). Returns the
  // fault text when the thread ended by a fault. Stopping twice is harmless.
  [[nodiscard]] std::optional<std::string> stop();

 private:
  std::shared_ptr<LifecycleRecord> record_;
  std::thread thread_;
  std::string name_;
};

// Starts "qe-lifecycle-{n}" (n: a process-wide counter of lifecycle threads,
// read and incremented once per spawn) and waits for its start-up message.
// BackgroundStart when the thread cannot be created, BackgroundHandshake when
// it ends before it reports.
[[nodiscard]] Result<std::unique_ptr<LifecycleThreadHandle>, StoreError> spawn_lifecycle_thread();

// The number the next lifecycle thread will carry (tests).
[[nodiscard]] uint64_t peek_next_lifecycle_thread_number();

// Names the calling thread. The platform limits names to 15 bytes: longer
// names are cut (never split inside a UTF-8 sequence); a refusal is ignored.
void set_current_thread_name(const std::string& name);

// The at-most-15-byte form of `name` the platform receives.
[[nodiscard]] std::string truncate_thread_name(const std::string& name);

}  // namespace qe
