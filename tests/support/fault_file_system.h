// A file system that fails the operations a test picks, by operation name
// ("write", "rename" (by target), "sync-directory", "open", "remove") and
// path; the picker may also act before the operation runs.
#pragma once

#include <cerrno>
#include <functional>
#include <string_view>

#include "support/forwarding_file_system.h"

namespace qe {

class FaultFileSystem final : public ForwardingFileSystem {
 public:
  std::function<bool(std::string_view op, std::string_view path)> fault;

  Result<void, IoError> write_file(std::string_view p, ByteView b) override {
    if (hit("write", p)) return Err(IoError::from_errno(EIO));
    return in.write_file(p, b);
  }
  Result<void, IoError> rename(std::string_view f, std::string_view t) override {
    if (hit("rename", t)) return Err(IoError::from_errno(EIO));
    return in.rename(f, t);
  }
  Result<void, IoError> sync_directory(std::string_view p, bool full) override {
    if (hit("sync-directory", p)) return Err(IoError::from_errno(EIO));
    return in.sync_directory(p, full);
  }
  Result<OwnedFd, IoError> open_read(std::string_view p) override {
    if (hit("open", p)) return Err(IoError::from_errno(EIO));
    return in.open_read(p);
  }
  Result<void, IoError> remove_file(std::string_view p) override {
    if (hit("remove", p)) return Err(IoError::from_errno(EIO));
    return in.remove_file(p);
  }

 private:
  bool hit(std::string_view op, std::string_view path) { return fault && fault(op, path); }
};

}  // namespace qe
