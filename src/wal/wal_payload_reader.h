// A bounds-checked cursor over one payload: every read either takes the
// bytes it needs or reports Truncated, never reading past the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/bytes.h"
#include "sys/result.h"
#include "wal/wal_mutation_error.h"

namespace qe {

class WalPayloadReader {
 public:
  explicit WalPayloadReader(ByteView bytes) : bytes_(bytes) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }

  // The next `n` bytes, advancing past them; Truncated when fewer remain.
  [[nodiscard]] Result<ByteView, WalMutationError> take(uint64_t n) {
    if (n > remaining()) return Err(WalMutationError::truncated());
    ByteView out = bytes_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  [[nodiscard]] Result<uint8_t, WalMutationError> u8() {
    QE_TRY(ByteView b, take(1));
    return b[0];
  }
  [[nodiscard]] Result<uint16_t, WalMutationError> u16() {
    QE_TRY(ByteView b, take(2));
    return load_u16(b.data());
  }
  [[nodiscard]] Result<uint32_t, WalMutationError> u32() {
    QE_TRY(ByteView b, take(4));
    return load_u32(b.data());
  }
  [[nodiscard]] Result<uint64_t, WalMutationError> u64() {
    QE_TRY(ByteView b, take(8));
    return load_u64(b.data());
  }

 private:
  ByteView bytes_;
  size_t pos_ = 0;
};

}  // namespace qe
