// NamespaceRecord: the frame of every small namespace file (route table,
// acceptance markers, root markers, intents): an 8-byte magic, the payload,
// and the XXH3-64 of magic and payload. Also the durable-write routines of
// the namespace files, which always sync fully whatever the stores' own
// durability settings are, and the Io errors every namespace file operation
// reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "segment/file_system.h"
#include "sys/bytes.h"
#include "sys/error.h"
#include "sys/io_error.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

inline constexpr std::string_view kNamespaceRecordMagic = "QENS0001";
inline constexpr std::string_view kStagedDecisionMagic = "QENS0002";
inline constexpr uint64_t kNamespaceRecordMinBytes = 16;
inline constexpr uint64_t kNamespaceRecordMaxBytes = uint64_t{1} << 20;

// StoreError Io "store I/O {path}: {error}": with the operating-system
// error, with a fixed invalid-data text, or with another error's message as
// the invalid-data text.
[[nodiscard]] StoreError make_namespace_io_error(std::string_view path, const IoError& error);
[[nodiscard]] StoreError make_namespace_io_error_with_message(std::string_view path, std::string text);
[[nodiscard]] StoreError make_namespace_io_error_from_error(std::string_view path, const Error& error);

// "QENS0001", the payload, the checksum.
[[nodiscard]] Bytes encode_namespace_record(ByteView payload);
// The payload of a whole "QENS0001" file; `path` only names it in errors.
[[nodiscard]] Result<Bytes, StoreError> decode_namespace_record(std::string_view path, ByteView bytes);

// The whole file undecoded, or none when it does not exist. A file over
// 1 MiB is refused before it is read.
[[nodiscard]] Result<std::optional<Bytes>, StoreError> read_namespace_record_file(StoreFileSystem& fs,
                                                                                std::string_view path);
// The same on the operating system's file system.
[[nodiscard]] Result<std::optional<Bytes>, StoreError> read_namespace_record_if_present(std::string_view path);

// Writes the whole file (created or truncated) and syncs it fully.
[[nodiscard]] Result<void, StoreError> write_file_and_sync(StoreFileSystem& fs, std::string_view path,
                                                           ByteView bytes);
// Writes the whole file as "<path>.tmp", syncs it and renames it over
// `path`: a write stopped part way (a full disk, a kill) leaves the old file
// or none, never a torn one. The caller syncs the directory.
[[nodiscard]] Result<void, StoreError> write_file_by_rename(StoreFileSystem& fs, std::string_view path,
                                                            ByteView bytes);
// Syncs a directory's entries fully.
[[nodiscard]] Result<void, StoreError> sync_namespace_directory(StoreFileSystem& fs, std::string_view directory);

}  // namespace qe
