// The loops that push whole buffers through write(2) and writev(2): they
// continue after short writes and retry calls interrupted by a signal. The
// system calls are parameters so tests can interrupt and shorten them.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <functional>
#include <span>

#include "sys/bytes.h"
#include "sys/io_error.h"
#include "sys/result.h"

namespace qe {

// At most this many slices go to one writev call (the system's IOV_MAX).
inline constexpr size_t kMaxSlicesPerWritev = 1024;

using WriteCall = std::function<ssize_t(int fd, const void* data, size_t len)>;
using WritevCall = std::function<ssize_t(int fd, const struct iovec* iov, int count)>;

// Writes every byte; 0 bytes accepted fails with WriteZero
// "failed to write whole buffer".
[[nodiscard]] Result<void, IoError> write_all_fd(int fd, ByteView bytes, const WriteCall& write_call = {});

// Appends the slices in order, at most kMaxSlicesPerWritev per call; a call
// that accepts nothing fails with WriteZero "failed to append vectored WAL group".
[[nodiscard]] Result<void, IoError> append_vectored_fd(int fd, std::span<const ByteView> slices,
                                                       const WritevCall& writev_call = {});

}  // namespace qe
