#include "segment/write_loops.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qe {

namespace {

// Linux moves at most this much per write call; asking for less keeps the
// count inside ssize_t on every platform.
constexpr size_t kMaxBytesPerWrite = 0x7ffff000;

}  // namespace

Result<void, IoError> write_all_fd(int fd, ByteView bytes, const WriteCall& write_call) {
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const size_t chunk = std::min(left, kMaxBytesPerWrite);
    const ssize_t n = write_call ? write_call(fd, p, chunk) : ::write(fd, p, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::from_errno(errno));
    }
    if (n == 0) return Err(IoError::with_text(IoErrorKind::WriteZero, "failed to write whole buffer"));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok{};
}

Result<void, IoError> append_vectored_fd(int fd, std::span<const ByteView> slices, const WritevCall& writev_call) {
  size_t next = 0;     // first slice not yet written completely
  size_t skip = 0;     // bytes of slices[next] already written
  std::vector<struct iovec> iov;
  iov.reserve(std::min(slices.size(), kMaxSlicesPerWritev));
  for (;;) {
    // Empty slices are written by definition; a batch must start with bytes,
    // or the call would answer 0 and look like a refused write.
    while (next < slices.size() && slices[next].size() == skip) {
      ++next;
      skip = 0;
    }
    if (next == slices.size()) return Ok{};

    iov.clear();
    for (size_t i = next; i < slices.size() && iov.size() < kMaxSlicesPerWritev; ++i) {
      const size_t offset = i == next ? skip : 0;
      iov.push_back({const_cast<uint8_t*>(slices[i].data() + offset), slices[i].size() - offset});
    }

    const int count = static_cast<int>(iov.size());
    const ssize_t n = writev_call ? writev_call(fd, iov.data(), count) : ::writev(fd, iov.data(), count);
    if (n < 0) {
      if (errno == EINTR) continue;  // a stray signal must not fail the append
      return Err(IoError::from_errno(errno));
    }
    if (n == 0) return Err(IoError::with_text(IoErrorKind::WriteZero, "failed to append vectored WAL group"));

    size_t written = static_cast<size_t>(n);
    while (written > 0 && next < slices.size()) {
      const size_t rest = slices[next].size() - skip;
      if (written < rest) {
        skip += written;
        written = 0;
      } else {
        written -= rest;
        ++next;
        skip = 0;
      }
    }
  }
}

}  // namespace qe
