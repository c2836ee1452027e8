// RecyclingAllocator: an allocator for small nodes that a persistent
// structure makes and frees at a steady rate (a copied path per write, the
// path it replaced freed when the old version goes).
//
// Each thread keeps up to kKept freed single objects per type and hands them
// out again before asking the general allocator. The general allocator's own
// per-thread cache holds only a few blocks per size, so a write that copies
// dozens of equal nodes would otherwise go through its slower bins, whose
// cost grows as the heap grows. Blocks freed on one thread and taken on
// another are fine: a block is plain memory of its type's size and
// alignment.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace qe {

template <class T>
class RecyclingAllocator {
 public:
  using value_type = T;

  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n == 1 && !shelf_closed()) {
      Shelf& shelf = this_thread_shelf();
      if (shelf.count > 0) return static_cast<T*>(shelf.blocks[--shelf.count]);
    }
    return std::allocator<T>{}.allocate(n);
  }

  void deallocate(T* p, size_t n) {
    if (n == 1 && !shelf_closed()) {
      Shelf& shelf = this_thread_shelf();
      if (shelf.count < kKept && shelf.ready()) {
        shelf.blocks[shelf.count++] = p;
        return;
      }
    }
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const {
    return true;
  }

 private:
  // A write of a hundred documents copies over a thousand list slots,
  // leaves and lists of each kind, and frees as many with the version it
  // replaces: the shelf holds one such write's worth.
  static constexpr size_t kKept = 4096;

  // The slots are made at the first block kept, so a thread that never
  // frees such an object carries no shelf in its thread-local storage.
  struct Shelf {
    void** blocks = nullptr;
    size_t count = 0;
    bool ready() {
      if (blocks == nullptr) blocks = new (std::nothrow) void*[kKept];
      return blocks != nullptr;
    }
    ~Shelf() {
      shelf_closed() = true;
      for (size_t i = 0; i < count; ++i) std::allocator<T>{}.deallocate(static_cast<T*>(blocks[i]), 1);
      delete[] blocks;
    }
  };

  // Set once the thread's shelf is gone: objects freed later in the
  // thread's exit (or the program's) go straight back to the general
  // allocator. A plain flag, so reading it stays valid after that.
  static bool& shelf_closed() {
    thread_local bool closed = false;
    return closed;
  }
  static Shelf& this_thread_shelf() {
    thread_local Shelf shelf;
    return shelf;
  }
};

// Raw blocks of a few sizes, kept the same way: a posting list's leaves,
// whose sizes vary, so they are kept in classes of kBlockStep bytes up to
// kMaxRecycledBlockBytes. A write copies the last leaf of every list it
// appends to, and freeing the version it replaced frees as many. Each thread
// keeps at most kKeptBlockBytes of freed blocks, about what a write of a
// hundred documents frees: keeping four times as much made writes of ten
// thousand documents slower, whose lists grow their tails many times over
// and are served better by fresh memory. Larger blocks always go back to
// the general allocator.
inline constexpr size_t kBlockStep = 64;
inline constexpr size_t kMaxRecycledBlockBytes = 2048;
inline constexpr size_t kKeptBlockBytes = size_t{1} << 18;

// The size of the block that allocate_recycled_block(bytes) hands out: the
// class's size, or `bytes` itself past the classes.
inline size_t recycled_block_size(size_t bytes) {
  if (bytes == 0 || bytes > kMaxRecycledBlockBytes) return bytes;
  return (bytes + kBlockStep - 1) / kBlockStep * kBlockStep;
}

// A block of recycled_block_size(bytes) bytes, aligned as operator new
// aligns; freed by deallocate_recycled_block with the same `bytes`.
[[nodiscard]] void* allocate_recycled_block(size_t bytes);
void deallocate_recycled_block(void* block, size_t bytes);

// std::make_shared through the recycling allocator.
template <class T, class... Args>
std::shared_ptr<T> make_recycled_shared(Args&&... args) {
  return std::allocate_shared<T>(RecyclingAllocator<T>{}, std::forward<Args>(args)...);
}

}  // namespace qe
