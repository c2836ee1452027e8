// A thread started with a stack of a chosen size, which std::thread cannot
// ask for. It is joinable until joined or detached; dropping a joinable one
// detaches it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "sys/result.h"

namespace qe {

class StackSizedThread {
 public:
  StackSizedThread() = default;
  StackSizedThread(StackSizedThread&& other) noexcept;
  StackSizedThread& operator=(StackSizedThread&& other) noexcept;
  StackSizedThread(const StackSizedThread&) = delete;
  StackSizedThread& operator=(const StackSizedThread&) = delete;
  ~StackSizedThread();

  // Runs `body` on a new thread whose stack is `stack_bytes` long; the
  // error number of the refused creation otherwise.
  [[nodiscard]] static Result<StackSizedThread, int> start(size_t stack_bytes, std::function<void()> body);

  bool joinable() const { return started_; }
  void join();
  void detach();

 private:
  pthread_t handle_{};
  bool started_ = false;
};

}  // namespace qe
