#include "sys/recycling_allocator.h"

#include <array>
#include <new>
#include <vector>

namespace qe {
namespace {

constexpr size_t kBlockClasses = kMaxRecycledBlockBytes / kBlockStep;

// The freed blocks this thread keeps, per class.
struct BlockShelves {
  std::array<std::vector<void*>, kBlockClasses> classes;
  size_t kept_bytes = 0;
  ~BlockShelves();
};

// Set once the thread's shelves are gone: blocks freed later in the
// thread's exit go straight back to the general allocator. A plain flag,
// so reading it stays valid after that.
bool& block_shelves_closed() {
  thread_local bool closed = false;
  return closed;
}

BlockShelves::~BlockShelves() {
  block_shelves_closed() = true;
  for (std::vector<void*>& shelf : classes)
    for (void* block : shelf) ::operator delete(block);
}

BlockShelves& this_thread_block_shelves() {
  thread_local BlockShelves shelves;
  return shelves;
}

// Whether a block of `bytes` goes through this thread's shelves.
bool recycled(size_t bytes) { return bytes != 0 && bytes <= kMaxRecycledBlockBytes && !block_shelves_closed(); }

// The class of a block of `bytes` (1 ... kMaxRecycledBlockBytes).
size_t block_class(size_t bytes) { return (bytes - 1) / kBlockStep; }

}  // namespace

void* allocate_recycled_block(size_t bytes) {
  const size_t size = recycled_block_size(bytes);
  if (recycled(bytes)) {
    BlockShelves& shelves = this_thread_block_shelves();
    std::vector<void*>& shelf = shelves.classes[block_class(bytes)];
    if (!shelf.empty()) {
      void* block = shelf.back();
      shelf.pop_back();
      shelves.kept_bytes -= size;
      return block;
    }
  }
  return ::operator new(size);
}

void deallocate_recycled_block(void* block, size_t bytes) {
  const size_t size = recycled_block_size(bytes);
  if (recycled(bytes)) {
    BlockShelves& shelves = this_thread_block_shelves();
    if (shelves.kept_bytes + size <= kKeptBlockBytes) {
      // Keeping it must not fail: a shelf that cannot grow lets it go.
      try {
        shelves.classes[block_class(bytes)].push_back(block);
        shelves.kept_bytes += size;
        return;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  ::operator delete(block);
}

}  // namespace qe
