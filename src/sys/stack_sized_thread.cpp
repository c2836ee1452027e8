/*
 * Starts a pthread with a caller-chosen stack size and hands it the body in a heap-allocated
 * function, which run_body takes over and frees. started_ marks the object that still owes the
 * thread a join or detach; a move passes that duty on, and join or detach ends it.
 */
#include "sys/stack_sized_thread.h"

#include <memory>
#include <utility>

namespace qe {

namespace {

void* run_body(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

}  // namespace

StackSizedThread::StackSizedThread(StackSizedThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

StackSizedThread& StackSizedThread::operator=(StackSizedThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far must be let go before its handle is overwritten.
    if (started_) detach();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

StackSizedThread::~StackSizedThread() {
  if (started_) detach();
}

Result<StackSizedThread, int> StackSizedThread::start(size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  if (const int failed = pthread_attr_init(&attributes); failed != 0) return Err(failed);
  int failed = pthread_attr_setstacksize(&attributes, stack_bytes);
  auto argument = std::make_unique<std::function<void()>>(std::move(body));
  StackSizedThread thread;
  if (failed == 0) failed = pthread_create(&thread.handle_, &attributes, run_body, argument.get());
  pthread_attr_destroy(&attributes);
  // When no thread was created, argument still owns the body and frees it on return.
  if (failed != 0) return Err(failed);
  (void)argument.release();  // the thread owns it now
  thread.started_ = true;
  return thread;
}

void StackSizedThread::join() {
  if (!started_) return;
  started_ = false;
  (void)pthread_join(handle_, nullptr);
}

void StackSizedThread::detach() {
  if (!started_) return;
  started_ = false;
  (void)pthread_detach(handle_);
}

}  // namespace qe
