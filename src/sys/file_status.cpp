/*
 * Reads an entry's type and its device and inode numbers through one helper, whose flag chooses
 * between stat and lstat. Failures come back as errno-based errors.
 */
#include "sys/file_status.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace qe {
namespace {

// Sockets, pipes and devices match no branch and keep the default Other.
FileStatus status_from(const struct stat& st) {
  FileStatus status;
  if (S_ISREG(st.st_mode)) status.type = FileType::Regular;
  else if (S_ISDIR(st.st_mode)) status.type = FileType::Directory;
  else if (S_ISLNK(st.st_mode)) status.type = FileType::SymbolicLink;
  status.device = static_cast<uint64_t>(st.st_dev);
  status.inode = static_cast<uint64_t>(st.st_ino);
  return status;
}

Result<FileStatus, IoError> read_status(std::string_view path, bool follow) {
  // An empty path means the current directory; without this the system call would fail with
  // ENOENT.
  const std::string text(path.empty() ? std::string_view(".") : path);
  if (text.find('\0') != std::string::npos) return Err(IoError::from_errno(EINVAL));
  struct stat st {};
  const int rc = follow ? ::stat(text.c_str(), &st) : ::lstat(text.c_str(), &st);
  if (rc != 0) return Err(IoError::from_errno(errno));
  // A link can appear as SymbolicLink only when follow is false.
  return status_from(st);
}

}  // namespace

Result<FileStatus, IoError> status_of_entry(std::string_view path) { return read_status(path, false); }
Result<FileStatus, IoError> status_of_target(std::string_view path) { return read_status(path, true); }

}  // namespace qe
