// The type and identity of a directory entry, read with lstat (the entry
// itself) or stat (what a link points to). Namespace cleanup needs both: it
// refuses links and records which directory it planned by (device, inode).
#pragma once

#include <cstdint>
#include <string_view>

#include "sys/io_error.h"
#include "sys/result.h"

namespace qe {

enum class FileType : uint8_t { Regular, Directory, SymbolicLink, Other };

struct FileStatus {
  FileType type = FileType::Other;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The entry itself, links not followed.
[[nodiscard]] Result<FileStatus, IoError> status_of_entry(std::string_view path);
// The file the path names, links followed.
[[nodiscard]] Result<FileStatus, IoError> status_of_target(std::string_view path);

}  // namespace qe
