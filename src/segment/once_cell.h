// A slot filled at most once. Builders run outside any lock; the first value
// offered is kept, later offers are refused (their caller drops the value),
// and a filled cell is read without locking.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace qe {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or nullptr while the cell is empty.
  const T* get() const { return value_.load(std::memory_order_acquire); }

  // Fills an empty cell with `value` (moved from only when it is kept) and
  // returns the cell's value; a filled cell keeps its first value.
  const T* offer(T&& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value_.load(std::memory_order_relaxed) == nullptr) {
      storage_.emplace(std::move(value));
      value_.store(&*storage_, std::memory_order_release);
    }
    return value_.load(std::memory_order_acquire);
  }

 private:
  std::mutex mutex_;
  std::optional<T> storage_;
  std::atomic<const T*> value_{nullptr};
};

// A once-filled flag: "this region was hashed and found intact".
class OnceFlag {
 public:
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  void set() { set_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> set_{false};
};

}  // namespace qe
