// The space left on the file system that holds a path, as an unprivileged
// process may use it.
#pragma once

#include <cstdint>
#include <string_view>

#include "sys/io_error.h"
#include "sys/result.h"

namespace qe {

// statvfs: f_bavail × f_frsize. A path holding a NUL byte fails with "store
// path contains a NUL byte", a product above u64 with "available filesystem
// bytes exceed u64", a failed call with the system's error.
[[nodiscard]] Result<uint64_t, IoError> available_filesystem_bytes(std::string_view path);

}  // namespace qe
