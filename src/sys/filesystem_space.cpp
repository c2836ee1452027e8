/*
 * Asks statvfs how many bytes remain for unprivileged use on the path's file system.
 */
#include "sys/filesystem_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <string>

namespace qe {

Result<uint64_t, IoError> available_filesystem_bytes(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return Err(IoError::with_text(IoErrorKind::InvalidInput, "store path contains a NUL byte"));
  // A string_view need not end in NUL, which statvfs requires.
  const std::string terminated(path);
  struct statvfs info {};
  if (::statvfs(terminated.c_str(), &info) != 0) return Err(IoError::from_errno(errno));
  uint64_t bytes = 0;
  // Free blocks are counted in f_frsize units: 1000 blocks of 4096 bytes give 4096000.
  if (__builtin_mul_overflow(static_cast<uint64_t>(info.f_bavail), static_cast<uint64_t>(info.f_frsize), &bytes))
    return Err(IoError::with_text(IoErrorKind::InvalidData, "available filesystem bytes exceed u64"));
  return bytes;
}

}  // namespace qe
