/*
 * Classifies a path by its own lstat mode, so a link to a directory reports SymbolicLink.
 */
#include "sys/entry_kind.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace qe {

Result<EntryKind, IoError> entry_kind_without_following(std::string_view path) {
  const std::string text(path);
  // c_str() would end at an embedded NUL, making lstat examine a shorter path.
  if (text.find('\0') != std::string::npos) return Err(IoError::from_errno(EINVAL));
  struct stat info {};
  if (::lstat(text.c_str(), &info) != 0) return Err(IoError::from_errno(errno));
  if (S_ISLNK(info.st_mode)) return EntryKind::SymbolicLink;
  if (S_ISDIR(info.st_mode)) return EntryKind::Directory;
  if (S_ISREG(info.st_mode)) return EntryKind::RegularFile;
  return EntryKind::Other;
}

}  // namespace qe
