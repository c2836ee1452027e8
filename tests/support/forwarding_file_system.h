// A StoreFileSystem that forwards every operation to another one (the
// operating system's by default). Test fakes derive from it and override only
// the operations they watch or break.
#pragma once

#include "segment/file_system.h"

namespace qe {

// Passes each call, arguments unchanged, to the same method of `in` and returns that result as it
// came, errors included. It keeps no state but the reference, so what a derived class adds comes
// just from the methods it overrides. An override sees calls made on this object; whatever the
// inner file system calls on itself does not come back through it.
class ForwardingFileSystem : public StoreFileSystem {
 public:
  explicit ForwardingFileSystem(StoreFileSystem& inner = os_file_system()) : in(inner) {}

  Result<bool, IoError> ensure_directory(std::string_view p, bool c) override { return in.ensure_directory(p, c); }
  Result<void, IoError> create_directory(std::string_view p) override { return in.create_directory(p); }
  Result<void, IoError> remove_directory(std::string_view p) override { return in.remove_directory(p); }
  Result<uint64_t, IoError> file_len(std::string_view p) override { return in.file_len(p); }
  Result<OwnedFd, IoError> open_read(std::string_view p) override { return in.open_read(p); }
  Result<Bytes, IoError> read_file(std::string_view p) override { return in.read_file(p); }
  Result<Bytes, IoError> read_range(std::string_view p, uint64_t o, uint64_t l) override {
    return in.read_range(p, o, l);
  }
  Result<void, IoError> write_file(std::string_view p, ByteView b) override { return in.write_file(p, b); }
  Result<void, IoError> truncate_file(std::string_view p, uint64_t l) override { return in.truncate_file(p, l); }
  Result<void, IoError> create_new_file(std::string_view p, ByteView b) override { return in.create_new_file(p, b); }
  // The handle comes from the inner file system unwrapped, so later writes and syncs on it do not
  // pass through this class. A fake that must see them overrides this method and returns a
  // wrapper.
  Result<std::unique_ptr<AppendFile>, IoError> open_append(std::string_view p) override { return in.open_append(p); }
  Result<void, IoError> rename(std::string_view f, std::string_view t) override { return in.rename(f, t); }
  Result<void, IoError> sync_file(std::string_view p, bool f) override { return in.sync_file(p, f); }
  Result<void, IoError> sync_directory(std::string_view p, bool f) override { return in.sync_directory(p, f); }
  Result<std::vector<std::string>, IoError> list_directory(std::string_view p) override {
    return in.list_directory(p);
  }
  Result<void, IoError> walk_directory(std::string_view p, const DirectoryVisitor& v) override {
    return in.walk_directory(p, v);
  }
  Result<void, IoError> remove_file(std::string_view p) override { return in.remove_file(p); }

 protected:
  // Not owned: it must outlive this object. Overrides use it to run the real operation.
  StoreFileSystem& in;
};

}  // namespace qe
