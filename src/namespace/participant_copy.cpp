/*
 * Lists the source store's directory, picks entries by name and streams each pick into a newly
 * created target directory, one file after another. A file is synced before the next one starts
 * and the directory itself is synced last, so success covers both contents and names. The first
 * error ends the copy and leaves in the target whatever was already written.
 */
#include "namespace/participant_copy.h"

#include <algorithm>
#include <string>

#include "namespace/namespace_files.h"
#include "namespace/namespace_record.h"
#include "namespace/transaction_identity.h"
#include "sys/path_pieces.h"
#include "sys/utf8_check.h"

namespace qe {
namespace {

// Bounds how much of a file is asked for in one read: a file of 2.5 MiB is copied as 1 MiB, 1 MiB
// and 0.5 MiB.
constexpr uint64_t kCopyChunkBytes = uint64_t{1} << 20;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

// ".qe-accepted-" and a transaction id in its canonical decimal form; a
// marker's temporary (".tmp" suffix) does not parse and stays behind.
bool is_finished_acceptance_marker(std::string_view name) {
  // The bare prefix with nothing after it is turned away here, so the parser below gets at least
  // one character.
  if (name.size() <= kAcceptedMarkerPrefix.size() || name.substr(0, kAcceptedMarkerPrefix.size()) != kAcceptedMarkerPrefix)
    return false;
  const std::string_view digits = name.substr(kAcceptedMarkerPrefix.size());
  const std::optional<TransactionId> id = parse_transaction_id(digits);
  // Formatting the id back and comparing gives each id a single accepted spelling, even if the
  // parser takes others.
  return id && format_transaction_id(*id) == digits;
}

// The length is read once at the start, so bytes appended to the source later are not copied. An
// empty source skips the loop but still yields a created and synced file.
Result<void, StoreError> copy_one_file(StoreFileSystem& fs, const std::string& source,
                                       const std::string& destination) {
  auto length = fs.file_len(source);
  if (!length.ok()) return Err(make_namespace_io_error(source, length.error()));
  auto file = fs.open_append(destination);
  if (!file.ok()) return Err(make_namespace_io_error(destination, file.error()));
  uint64_t offset = 0;
  while (offset < length.value()) {
    const uint64_t want = std::min(length.value() - offset, kCopyChunkBytes);
    auto chunk = fs.read_range(source, offset, want);
    if (!chunk.ok()) return Err(make_namespace_io_error(source, chunk.error()));
    // Offset advances by the amount asked for, so a shorter chunk would leave a gap in the copy
    // unless it failed here.
    if (chunk.value().size() != want) return Err(make_namespace_io_error_with_message(source, "short preparation read"));
    auto written = file.value()->write_all(chunk.value());
    if (!written.ok()) return Err(make_namespace_io_error(destination, written.error()));
    offset += want;
  }
  auto synced = file.value()->sync(true);
  if (!synced.ok()) return Err(make_namespace_io_error(destination, synced.error()));
  return Ok{};
}

}  // namespace

bool is_copied_store_file_name(std::string_view name) {
  if (name == "wal.qe" || name == "manifest.qe") return true;
  if (name.size() >= 5 && ends_with(name, ".qseg")) return true;
  return is_finished_acceptance_marker(name);
}

Result<void, StoreError> copy_participant_directory(Store& store, std::string_view target) {
  StoreFileSystem& fs = *store.file_system;
  auto created = fs.create_directory(target);
  if (!created.ok()) return Err(make_namespace_io_error(target, created.error()));
  auto entries = fs.list_directory(store.path);
  if (!entries.ok()) return Err(make_namespace_io_error(store.path, entries.error()));
  for (const std::string& source : entries.value()) {
    const std::string name = last_path_component(source);
    // Checked before the name filter, so one undecodable name fails the whole copy even if that
    // file would have been left behind.
    if (!is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size())))
      return Err(make_namespace_io_error_with_message(source, "store filename is not UTF-8"));
    if (!is_copied_store_file_name(name)) continue;
    QE_TRY_VOID(copy_one_file(fs, source, join_path(target, name)));
  }
  return sync_namespace_directory(fs, target);
}

}  // namespace qe
