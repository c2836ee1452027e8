// PlainShared: a shared pointer whose reference count is a plain integer.
//
// std::shared_ptr counts with locked instructions so that copies may come
// and go on any thread at once. A persistent structure's path copy counts
// every child of each node it copies once more, and freeing the version it
// replaced counts them down again: a locked instruction per child, each
// waiting for its cache line, where a plain add lets the misses overlap.
//
// So here the count is a plain integer, and whoever owns the structure
// serializes every copy, reset and destruction of pointers that may reach
// the same object (the lexical map takes one lock per family of copies
// around them). Reading through a pointer needs no lock: the count lies
// apart from the object, and an object is never changed while shared.
//
// Single objects come from the recycling allocator (nodes of a few sizes
// made and freed at the same rate); PlainShared<T[]> holds a block of
// trivially destructible elements left uninitialised, from the recycled
// blocks.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "sys/prefetch.h"
#include "sys/recycling_allocator.h"

namespace qe {

template <class T>
class PlainShared {
 public:
  PlainShared() = default;
  PlainShared(std::nullptr_t) {}
  PlainShared(const PlainShared& other) : block_(other.block_) {
    if (block_ != nullptr) ++block_->count;
  }
  PlainShared(PlainShared&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  PlainShared& operator=(const PlainShared& other) {
    PlainShared(other).swap(*this);
    return *this;
  }
  PlainShared& operator=(PlainShared&& other) noexcept {
    PlainShared(std::move(other)).swap(*this);
    return *this;
  }
  PlainShared& operator=(std::nullptr_t) {
    reset();
    return *this;
  }
  ~PlainShared() { reset(); }

  // A new object made from `args`, counted once.
  template <class... Args>
  static PlainShared make(Args&&... args) {
    RecyclingAllocator<Block> allocator;
    Block* block = allocator.allocate(1);
    try {
      new (block) Block(std::forward<Args>(args)...);
    } catch (...) {
      allocator.deallocate(block, 1);
      throw;
    }
    return PlainShared(block);
  }

  void reset() {
    Block* block = std::exchange(block_, nullptr);
    if (block != nullptr && --block->count == 0) {
      block->~Block();
      RecyclingAllocator<Block>{}.deallocate(block, 1);
    }
  }
  void swap(PlainShared& other) noexcept { std::swap(block_, other.block_); }

  T* get() const { return block_ == nullptr ? nullptr : &block_->value; }
  T& operator*() const { return block_->value; }
  T* operator->() const { return &block_->value; }
  explicit operator bool() const { return block_ != nullptr; }
  // The holders of the object, 0 for null (as std::shared_ptr counts).
  long use_count() const { return block_ == nullptr ? 0 : static_cast<long>(block_->count); }
  friend bool operator==(const PlainShared& a, const PlainShared& b) { return a.block_ == b.block_; }

  // Asks the cache for the count's line (and the object's first), which a
  // copy or a reset is about to change.
  void prefetch_count() const {
    if (block_ != nullptr) prefetch_write(block_);
  }

  // For structures that borrow references (see LendingLeaf): the pointer
  // without a count of its own, a count taken for such a pointer, and the
  // pointer dropped without giving its count back.
  PlainShared lend() const { return PlainShared(block_); }
  void claim() {
    if (block_ != nullptr) ++block_->count;
  }
  void forget() { block_ = nullptr; }

 private:
  struct Block {
    template <class... Args>
    explicit Block(Args&&... args) : value(std::forward<Args>(args)...) {}
    size_t count = 1;
    T value;
  };
  explicit PlainShared(Block* block) : block_(block) {}

  Block* block_ = nullptr;
};

template <class T>
class PlainShared<T[]> {
  static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= alignof(size_t));

 public:
  PlainShared() = default;
  PlainShared(std::nullptr_t) {}
  PlainShared(const PlainShared& other) : block_(other.block_) {
    if (block_ != nullptr) ++*block_;
  }
  PlainShared(PlainShared&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  PlainShared& operator=(const PlainShared& other) {
    PlainShared(other).swap(*this);
    return *this;
  }
  PlainShared& operator=(PlainShared&& other) noexcept {
    PlainShared(std::move(other)).swap(*this);
    return *this;
  }
  PlainShared& operator=(std::nullptr_t) {
    reset();
    return *this;
  }
  ~PlainShared() { reset(); }

  // n elements, not initialised, counted once.
  static PlainShared make_for_overwrite(size_t n) {
    const size_t bytes = kHeaderBytes + n * sizeof(T);
    void* memory = allocate_recycled_block(bytes);
    size_t* header = static_cast<size_t*>(memory);
    new (header) size_t(1);
    new (header + 1) size_t(bytes);
    return PlainShared(header);
  }

  void reset() {
    size_t* block = std::exchange(block_, nullptr);
    if (block != nullptr && --*block == 0) deallocate_recycled_block(block, block[1]);
  }
  void swap(PlainShared& other) noexcept { std::swap(block_, other.block_); }

  T* get() const { return block_ == nullptr ? nullptr : reinterpret_cast<T*>(block_ + 2); }
  T& operator[](size_t i) const { return get()[i]; }
  explicit operator bool() const { return block_ != nullptr; }
  long use_count() const { return block_ == nullptr ? 0 : static_cast<long>(*block_); }
  friend bool operator==(const PlainShared& a, const PlainShared& b) { return a.block_ == b.block_; }

  void prefetch_count() const {
    if (block_ != nullptr) prefetch_write(block_);
  }

 private:
  // The count, the block's bytes as asked for (which the recycler needs
  // back), then the elements.
  static constexpr size_t kHeaderBytes = 2 * sizeof(size_t);
  explicit PlainShared(size_t* block) : block_(block) {}

  size_t* block_ = nullptr;
};

template <class T>
inline void prefetch_shared_count(const PlainShared<T>& p) {
  p.prefetch_count();
}

}  // namespace qe
