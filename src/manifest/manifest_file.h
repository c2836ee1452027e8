// Reading "manifest.qe" and replacing it atomically: write ".manifest.qe.tmp",
// sync it, rename it over "manifest.qe", sync the directory (each sync as the
// store's SyncModes allow).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "manifest/manifest.h"
#include "manifest/manifest_error.h"
#include "segment/file_system.h"
#include "sys/result.h"

namespace qe {

inline constexpr std::string_view kManifestFileName = "manifest.qe";
inline constexpr std::string_view kManifestTempFileName = ".manifest.qe.tmp";

// `manifest_path` is the full path of "manifest.qe"; `durable_end` the log's
// durable end, which the manifest's absorbed sequence may not pass. What a
// missing manifest means is the caller's decision (it reports as Io).
[[nodiscard]] Result<Manifest, ManifestError> read_manifest_file(StoreFileSystem& fs,
                                                                 std::string_view manifest_path,
                                                                 uint64_t durable_end);

// A failure before the rename leaves the old manifest in force and removes
// the temporary file; a failure of the directory sync leaves the new one in
// place and is still reported (manifest_replaced_before_failure tells).
[[nodiscard]] Result<void, ManifestError> write_manifest_file(StoreFileSystem& fs,
                                                              std::string_view store_directory,
                                                              const Manifest& manifest,
                                                              SyncMode file_sync,
                                                              SyncMode directory_sync);

// Whether a failed write_manifest_file had already moved the new manifest
// over "manifest.qe" (only the directory sync after it failed).
[[nodiscard]] bool manifest_replaced_before_failure(const ManifestError& error, std::string_view store_directory);

}  // namespace qe
