#include "store/reader_open_retry.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "manifest/manifest_error.h"
#include "manifest/manifest_file.h"
#include "segment/segment_error.h"
#include "store/log_continuity.h"
#include "store/store_locks.h"
#include "sys/io_error.h"
#include "wal/wal_file_header.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

// A missing file somewhere down the chain: a segment the writer deleted
// after replacing it.
bool missing_file_beneath(const Error* e) {
  for (int depth = 0; e != nullptr && depth < 64; ++depth, e = e->cause()) {
    if (const auto* io = dynamic_cast<const IoError*>(e)) return io->kind() == IoErrorKind::NotFound;
  }
  return false;
}

}  // namespace

StoreChangeMark read_store_change_mark(StoreFileSystem& fs, std::string_view store_directory) {
  StoreChangeMark mark;
  if (auto manifest = fs.read_file(join_store_path(store_directory, kManifestFileName)); manifest.ok())
    mark.manifest = std::move(manifest).value();
  const std::string log_path = join_store_path(store_directory, kWalFileName);
  if (auto length = fs.file_len(log_path); length.ok()) mark.log_length = length.value();
  if (auto header = fs.read_range(log_path, 0, kWalFileHeaderBytes); header.ok())
    mark.log_header = std::move(header).value();
  return mark;
}

bool may_come_from_concurrent_change(const StoreError& error) {
  using V = StoreError::Variant;
  switch (error.variant()) {
    case V::SealedTombstoneRecoveryRequired:
    case V::Wal:
    case V::WalRecovery: return true;
    case V::Segment: return missing_file_beneath(error.cause());
    case V::Manifest: {
      if (is_log_gap(error)) return true;
      if (const auto* manifest = error.source_as<ManifestError>();
          manifest && manifest->is<ManifestError::AheadOfLog>())
        return true;
      return missing_file_beneath(error.cause());
    }
    default: return false;
  }
}

void pause_before_reader_attempt(int next) {
  const int millis = std::min(2 * next, 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

bool store_moved_after_failed_attempt(StoreFileSystem& fs, const std::string& store_directory,
                                      const StoreChangeMark& before, int next) {
  // A writer may be between two steps of one commit (its log append and
  // its manifest): give it a moment before judging whether things moved.
  pause_before_reader_attempt(next);
  if (read_store_change_mark(fs, store_directory) != before) return true;
  // Still files with a live writer may be a commit it has not finished; a
  // writer that stopped has let go of its lock, and what it left is the
  // store's own state.
  const auto until = std::chrono::steady_clock::now() + kReaderWaitForWriter;
  for (int k = next + 1; std::chrono::steady_clock::now() < until && store_writer_lock_held(store_directory);
       ++k) {
    pause_before_reader_attempt(k);
    if (read_store_change_mark(fs, store_directory) != before) return true;
  }
  return false;
}

}  // namespace qe
