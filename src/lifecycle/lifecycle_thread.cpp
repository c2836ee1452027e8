/*
 * Runs a background thread that only sleeps until a flag in a shared record tells it to end.
 * spawn_lifecycle_thread creates the record, starts the thread and blocks on a promise until the
 * body reports. The returned handle ends the thread through stop, which its destructor also calls.
 * The record's mutex guards both the flag and the fault text.
 */
#include "lifecycle/lifecycle_thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <future>
#include <system_error>

namespace qe {
namespace {

constexpr size_t kThreadNameLimit = 15;

std::atomic<uint64_t> next_lifecycle_number{0};

// The thread body: report start-up, then wait for the stop flag.
void run_lifecycle_thread(std::shared_ptr<LifecycleRecord> record, std::string name,
                          std::shared_ptr<std::promise<void>> started) {
  set_current_thread_name(name);
  try {
    started->set_value();
  } catch (...) {
    return;  // the spawner is gone: end at once
  }
  started.reset();
  try {
    std::unique_lock<std::mutex> lock(record->mutex);
    // The predicate is tested before the first sleep, so a stop set earlier ends the wait at once.
    record->wake.wait(lock, [&] { return record->stop; });
  } catch (...) {
    // Unwinding has already released the lock taken in the try block, so this does not lock the
    // mutex twice.
    std::lock_guard<std::mutex> lock(record->mutex);
    record->fault = "lifecycle thread fault";
  }
}

}  // namespace

std::string truncate_thread_name(const std::string& name) {
  if (name.size() <= kThreadNameLimit) return name;
  // name[cut] is the first byte dropped. With 14 ASCII bytes and then a two-byte character,
  // name[15] is a continuation byte, so cut falls to 14 and the whole character goes.
  size_t cut = kThreadNameLimit;
  // Back off continuation bytes so a multi-byte character is never split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

void set_current_thread_name(const std::string& name) {
  const std::string cut = truncate_thread_name(name);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

uint64_t peek_next_lifecycle_thread_number() { return next_lifecycle_number.load(); }

LifecycleThreadHandle::LifecycleThreadHandle(std::shared_ptr<LifecycleRecord> record, std::thread thread,
                                             std::string name)
    : record_(std::move(record)), thread_(std::move(thread)), name_(std::move(name)) {}

LifecycleThreadHandle::~LifecycleThreadHandle() { (void)stop(); }

std::optional<std::string> LifecycleThreadHandle::stop() {
  {
    std::lock_guard<std::mutex> lock(record_->mutex);
    // Set under the mutex, or the thread could test the flag, miss the change and then sleep
    // through the notification.
    record_->stop = true;
  }
  record_->wake.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Joining oneself would deadlock; the thread owns its record and ends
      // on the flag just set.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  std::lock_guard<std::mutex> lock(record_->mutex);
  return record_->fault;
}

Result<std::unique_ptr<LifecycleThreadHandle>, StoreError> spawn_lifecycle_thread() {
  auto record = std::make_shared<LifecycleRecord>();
  const uint64_t number = next_lifecycle_number.fetch_add(1);
  // The prefix takes 13 bytes, so number 100 reaches the platform as "qe-lifecycle-10"; name()
  // keeps the full text.
  std::string name = "qe-lifecycle-" + std::to_string(number);
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> handshake = started->get_future();
  std::thread thread;
  try {
    // The promise is moved, not shared: if the thread drops it unset, get() below throws instead
    // of blocking forever.
    thread = std::thread(run_lifecycle_thread, record, name, std::move(started));
  } catch (const std::system_error& error) {
    const int code = error.code().value() != 0 ? error.code().value() : EAGAIN;
    return Err(StoreError::background_start(make_os_error(code)));
  }
  auto handle = std::make_unique<LifecycleThreadHandle>(std::move(record), std::move(thread), std::move(name));
  try {
    handshake.get();
  } catch (...) {
    // The promise was dropped without a message: the thread ended first.
    (void)handle->stop();
    return Err(StoreError::unit(StoreError::Variant::BackgroundHandshake));
  }
  return handle;
}

}  // namespace qe
