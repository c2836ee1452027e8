// A forward iterator over a container read by position (`container[i]`),
// for the active segment's chunked columns, whose elements are not
// contiguous across chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace qe {

template <class Container, class T>
class IndexedConstIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = const T&;
  IndexedConstIterator() = default;
  IndexedConstIterator(const Container* container, uint64_t i) : container_(container), i_(i) {}
  reference operator*() const { return (*container_)[i_]; }
  IndexedConstIterator& operator++() {
    ++i_;
    return *this;
  }
  IndexedConstIterator operator++(int) {
    IndexedConstIterator before = *this;
    ++i_;
    return before;
  }
  bool operator==(const IndexedConstIterator& other) const { return i_ == other.i_; }

 private:
  const Container* container_ = nullptr;
  uint64_t i_ = 0;
};

}  // namespace qe
