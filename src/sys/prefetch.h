// Cache prefetch hints. They never fault and never change a result: a wrong
// address only wastes the hint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qe {

inline void prefetch_read(const void* p) { __builtin_prefetch(p, 0, 3); }
inline void prefetch_write(const void* p) { __builtin_prefetch(p, 1, 3); }

// Every cache line of [p, p + bytes).
inline void prefetch_read_range(const void* p, size_t bytes) {
  constexpr uintptr_t kLine = 64;
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(kLine - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
  for (uintptr_t line = first; line < end; line += kLine) prefetch_read(reinterpret_cast<const void*>(line));
}

// The reference count of an object made by std::make_shared sits in the
// control block just before the object, usually on the same cache line or
// the one before. Copying a shared_ptr increments it with a locked
// instruction, which waits for the line; asking for the line first lets
// several such misses overlap.
template <class T>
inline void prefetch_shared_count(const std::shared_ptr<T>& p) {
  if (!p) return;
  // Address arithmetic on integers: the line before may lie outside the
  // object, and a hint never reads it.
  const uintptr_t object = reinterpret_cast<uintptr_t>(p.get());
  prefetch_write(reinterpret_cast<const void*>(object - 8));
  prefetch_write(p.get());
}

}  // namespace qe
