// The purge intent "purge.qe": the durable decision to remove documents
// physically. While it exists a purge is pending; the physical purge removes
// it as its last step.
//
// Layout: one single-block file of family 15 whose payload is
//   u64 digest, u32 count, u32 reserved (0), count ids of 16 bytes
// (each id little-endian, low 64 bits first, which is how a DocId stores its
// bytes). The digest is the purge token of an admission, or the transaction
// tag of a namespace purge obligation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "segment/doc_id.h"
#include "segment/file_system.h"
#include "store/purge_error.h"
#include "sys/bytes.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

inline constexpr std::string_view kPurgeIntentFileName = "purge.qe";
inline constexpr std::string_view kPurgeIntentTempFileName = ".purge.qe.tmp";

struct PurgeIntent {
  uint64_t digest = 0;
  std::vector<DocId> ids;  // ascending 128-bit order when written by the store
  bool operator==(const PurgeIntent&) const = default;
};

// The whole file image; fails with "purge id count exceeds u32" (decode
// kind) for 2^32 ids or more.
[[nodiscard]] Result<Bytes, PurgeError> encode_purge_intent(uint64_t digest, std::span<const DocId> ids);
// Checks the frame (artifact name `path`) and decodes the payload. The ids
// come back in file order; neither order nor uniqueness is checked.
[[nodiscard]] Result<PurgeIntent, PurgeError> decode_purge_intent(std::string_view path, ByteView bytes);

// Writes ".purge.qe.tmp", syncs it (file mode), renames it over "purge.qe"
// and syncs the directory (directory mode). A failure leaves an earlier
// "purge.qe" as it was.
[[nodiscard]] Result<void, PurgeError> write_purge_intent(StoreFileSystem& fs, std::string_view store_path,
                                                          uint64_t digest, std::span<const DocId> ids,
                                                          SyncMode file_sync, SyncMode directory_sync);
// A missing file is an I/O error naming "purge.qe" like any other.
[[nodiscard]] Result<PurgeIntent, PurgeError> read_purge_intent(StoreFileSystem& fs, std::string_view store_path);
[[nodiscard]] Result<void, PurgeError> remove_purge_intent(StoreFileSystem& fs, std::string_view store_path,
                                                           SyncMode directory_sync);
// Whether "purge.qe" exists; a failure other than not-found is an I/O error.
[[nodiscard]] Result<bool, PurgeError> purge_intent_exists(StoreFileSystem& fs, std::string_view store_path);

// XXH3-64 of the generation (8 bytes little-endian) followed by the ids'
// 16 bytes each, in order.
[[nodiscard]] uint64_t compute_purge_token(uint64_t generation, std::span<const DocId> ids);

// Nothing for mode None, else one sync of the store directory; a failure is
// an I/O error naming the store path.
[[nodiscard]] Result<void, PurgeError> sync_store_directory(StoreFileSystem& fs, std::string_view store_path,
                                                            SyncMode directory_sync);

// The intent a namespace acceptance writes for the documents its
// transaction deleted: full syncs whatever the store's settings, failures
// as the purge recovery error (status 10) whatever step failed.
[[nodiscard]] Result<void, StoreError> write_namespace_purge_obligation(StoreFileSystem& fs,
                                                                       std::string_view store_directory,
                                                                       uint64_t digest, std::span<const DocId> ids);

}  // namespace qe
