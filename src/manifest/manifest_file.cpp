/*
 * Loads the manifest and checks it against the log's durable end, and replaces it by way of a
 * temporary file. A write encodes before it touches the disk, then writes, syncs, renames and
 * syncs the directory. The path put into an Io error also carries state, because
 * manifest_replaced_before_failure uses it to tell whether the rename had happened.
 */
#include "manifest/manifest_file.h"

#include "manifest/manifest_codec.h"

namespace qe {

namespace {

// Both "/a" and "/a/" give "/a/manifest.qe"; an empty directory gives the bare name.
std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

Result<Manifest, ManifestError> read_manifest_file(StoreFileSystem& fs,
                                                   std::string_view manifest_path,
                                                   uint64_t durable_end) {
  auto bytes = fs.read_file(manifest_path);
  if (!bytes.ok()) {
    return Err(ManifestError::io(std::string(manifest_path), std::move(bytes).error()));
  }
  QE_TRY(Manifest manifest, decode_manifest_payload(manifest_path, bytes.value()));
  // Equality passes: with a durable end of 100, an absorbed sequence of 100 loads and 101 is
  // refused.
  if (manifest.absorbed_seq > durable_end) {
    return Err(ManifestError::ahead_of_log(manifest.absorbed_seq, durable_end));
  }
  return manifest;
}

Result<void, ManifestError> write_manifest_file(StoreFileSystem& fs,
                                                std::string_view store_directory,
                                                const Manifest& manifest, SyncMode file_sync,
                                                SyncMode directory_sync) {
  QE_TRY(const Bytes image, encode_manifest_payload(manifest));
  const std::string temp_path = join_path(store_directory, kManifestTempFileName);
  const std::string final_path = join_path(store_directory, kManifestFileName);

  // Before the rename the old manifest stays in force; the temporary file
  // is removed so that a failure for lack of space gives the space back.
  auto abandon = [&](std::string_view path, IoError error) {
    (void)fs.remove_file(temp_path);
    return Err(ManifestError::io(std::string(path), std::move(error)));
  };
  if (auto r = fs.write_file(temp_path, image); !r.ok()) return abandon(temp_path, std::move(r).error());
  // Must come before the rename, or a crash could leave the final name on contents that never
  // reached the disk.
  if (auto r = sync_file_with_mode(fs, temp_path, file_sync); !r.ok()) return abandon(temp_path, std::move(r).error());
  if (auto r = fs.rename(temp_path, final_path); !r.ok()) return abandon(final_path, std::move(r).error());
  // The temporary name is gone after the rename, so there is nothing to abandon. The error carries
  // the directory exactly as passed in.
  if (auto r = sync_directory_with_mode(fs, store_directory, directory_sync); !r.ok()) {
    return Err(ManifestError::io(std::string(store_directory), std::move(r).error()));
  }
  return Ok{};
}

// The earlier steps report the temporary or final path, so a match means the directory sync
// failed. The comparison is by bytes: pass the same spelling as to the write, since "/a" and "/a/"
// differ.
bool manifest_replaced_before_failure(const ManifestError& error, std::string_view store_directory) {
  const auto* io = error.as<ManifestError::Io>();
  return io != nullptr && io->path == store_directory;
}

}  // namespace qe
