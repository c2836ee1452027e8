/*
 * Frames small namespace files and writes them durably. Encoding puts the magic before the payload
 * and a checksum after both; decoding hands the payload back only when size, magic and checksum
 * all agree. Reading checks nothing but the size and returns the raw file, so the caller decodes
 * it. Failures of the file system and of the format both come back as Io errors that name the
 * path.
 */
#include "namespace/namespace_record.h"

#include <cstring>

#include "sys/checksum.h"

namespace qe {
namespace {

bool starts_with_magic(ByteView bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

}  // namespace

StoreError make_namespace_io_error(std::string_view path, const IoError& error) {
  return StoreError::io(std::string(path), error);
}

StoreError make_namespace_io_error_with_message(std::string_view path, std::string text) {
  return StoreError::io(std::string(path), IoError::with_text(IoErrorKind::InvalidData, std::move(text)));
}

StoreError make_namespace_io_error_from_error(std::string_view path, const Error& error) {
  return make_namespace_io_error_with_message(path, error.message());
}

Bytes encode_namespace_record(ByteView payload) {
  Bytes out;
  out.reserve(payload.size() + kNamespaceRecordMinBytes);
  // assign, not insert at end(): GCC 12 -O2 takes the insert into the
  // reserved but empty vector for a write past a zero-size region.
  out.assign(kNamespaceRecordMagic.begin(), kNamespaceRecordMagic.end());
  append_bytes(out, payload);
  // The hash is taken before its own eight bytes are appended, so it covers magic and payload
  // only. A payload of 5 bytes gives a file of 8 + 5 + 8 = 21 bytes.
  append_u64(out, xxh3_64(out.data(), out.size()));
  return out;
}

Result<Bytes, StoreError> decode_namespace_record(std::string_view path, ByteView bytes) {
  if (bytes.size() < 8) return Err(make_namespace_io_error_with_message(path, "short namespace record"));
  // The size bounds come first: below 16 bytes the magic and the checksum would overlap and the
  // payload range returned below would run backwards. Exactly 16 bytes is a valid record with an
  // empty payload.
  const bool framed = bytes.size() <= kNamespaceRecordMaxBytes && bytes.size() >= kNamespaceRecordMinBytes &&
                      starts_with_magic(bytes, kNamespaceRecordMagic) &&
                      load_u64(bytes.data() + bytes.size() - 8) == xxh3_64(bytes.data(), bytes.size() - 8);
  if (!framed) return Err(make_namespace_io_error_with_message(path, "namespace record checksum/version"));
  return Bytes(bytes.begin() + 8, bytes.end() - 8);
}

Result<std::optional<Bytes>, StoreError> read_namespace_record_file(StoreFileSystem& fs, std::string_view path) {
  auto length = fs.file_len(path);
  if (!length.ok()) {
    // Only NotFound counts as absence. Other failures stay errors, so an unreadable file is not
    // taken for a missing one.
    if (length.error().kind() == IoErrorKind::NotFound) return std::optional<Bytes>{};
    return Err(make_namespace_io_error(path, length.error()));
  }
  if (length.value() > kNamespaceRecordMaxBytes)
    return Err(make_namespace_io_error_with_message(path, "namespace record too large"));
  auto bytes = fs.read_file(path);
  if (!bytes.ok()) return Err(make_namespace_io_error(path, bytes.error()));
  return std::optional<Bytes>(std::move(bytes).value());
}

Result<std::optional<Bytes>, StoreError> read_namespace_record_if_present(std::string_view path) {
  return read_namespace_record_file(os_file_system(), path);
}

Result<void, StoreError> write_file_and_sync(StoreFileSystem& fs, std::string_view path, ByteView bytes) {
  auto written = fs.write_file(path, bytes);
  if (!written.ok()) return Err(make_namespace_io_error(path, written.error()));
  auto synced = fs.sync_file(path, true);
  if (!synced.ok()) return Err(make_namespace_io_error(path, synced.error()));
  return Ok{};
}

Result<void, StoreError> write_file_by_rename(StoreFileSystem& fs, std::string_view path, ByteView bytes) {
  const std::string temporary = std::string(path) + ".tmp";
  // Synced before the rename, so the final name cannot come to stand for contents that have not
  // reached the disk.
  QE_TRY_VOID(write_file_and_sync(fs, temporary, bytes));
  auto renamed = fs.rename(temporary, path);
  if (!renamed.ok()) return Err(make_namespace_io_error(path, renamed.error()));
  return Ok{};
}

Result<void, StoreError> sync_namespace_directory(StoreFileSystem& fs, std::string_view directory) {
  auto synced = fs.sync_directory(directory, true);
  if (!synced.ok()) return Err(make_namespace_io_error(directory, synced.error()));
  return Ok{};
}

}  // namespace qe
