/*
 * Turns a committed namespace transaction into local state of one participant store. The open-time
 * entry point looks for a committed entry, returns early if the store has already accepted it, and
 * otherwise verifies the prepared log range and runs the acceptance. The acceptance collects the
 * deleted ids from the log, records them as a purge obligation, installs the staged manifest, and
 * writes its marker last. That order matters because the marker alone makes later opens skip the
 * work. The purge writer is a process-wide hook that must be installed before deletes can be
 * accepted.
 */
#include "namespace/participant_acceptance.h"

#include <algorithm>
#include <atomic>

#include "manifest/manifest_codec.h"
#include "manifest/manifest_file.h"
#include "namespace/namespace_record.h"
#include "namespace/participant_binding.h"
#include "namespace/prepared_range.h"
#include "namespace/transaction_identity.h"
#include "store/write_document.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

std::atomic<PurgeObligationWriter> purge_obligation_writer{nullptr};

Result<void, StoreError> write_purge_obligation(StoreFileSystem& fs, std::string_view store_directory,
                                                uint64_t digest, std::span<const DocId> ids) {
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // installs a writer meanwhile. The acquire pairs with the release in the installer.
  PurgeObligationWriter writer = purge_obligation_writer.load(std::memory_order_acquire);
  if (writer == nullptr)
    return Err(StoreError::purge_recovery("no purge intent writer is installed for a namespace purge obligation"));
  return writer(fs, store_directory, digest, ids);
}

}  // namespace

void install_purge_obligation_writer(PurgeObligationWriter writer) {
  purge_obligation_writer.store(writer, std::memory_order_release);
}

bool purge_obligation_writer_installed() {
  return purge_obligation_writer.load(std::memory_order_acquire) != nullptr;
}

Result<void, StoreError> accept_participant_transaction(StoreFileSystem& fs, std::string_view store_directory,
                                                        const StagedParticipant& entry,
                                                        const Manifest& staged_manifest) {
  const TransactionBinding& binding = entry.binding;
  // 1 - 3. The ids the prepared range deletes, ascending by value, unique.
  QE_TRY(LoadedWal log, read_clean_store_log(fs, store_directory));
  std::vector<DocId> ids;
  QE_TRY_VOID(visit_prepared_records(
      log, binding, store_directory,
      [&](uint64_t, const RetainedWalRecord&, BoundWalRecord bound) -> Result<void, StoreError> {
        if (!(bound.binding == binding))
          return Err(make_namespace_io_error_with_message(store_directory, "purge binding mismatch"));
        // Only delete records add ids; other mutations pass through, as their effect comes with
        // the manifest.
        if (const auto* deleted = std::get_if<WalDelete>(&bound.mutation))
          ids.insert(ids.end(), deleted->ids.begin(), deleted->ids.end());
        return Ok{};
      }));
  // Sorting brings equal ids together, which the unique step needs: 7, 3, 7 becomes 3, 7, 7 and
  // then 3, 7. It also gives a repeated run the same list.
  std::sort(ids.begin(), ids.end(),
            [](const DocId& a, const DocId& b) { return doc_id_number(a) < doc_id_number(b); });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // 4. The purge obligation.
  if (!ids.empty())
    QE_TRY_VOID(write_purge_obligation(fs, store_directory, transaction_tag(binding.transaction_id), ids));

  // 5 - 8. The staged manifest becomes "manifest.qe".
  auto encoded = encode_manifest_payload(staged_manifest);
  if (!encoded.ok()) return Err(StoreError::manifest(encoded.error()));
  const std::string temp = join_store_path(store_directory, kManifestTempFileName);
  // The temporary manifest is synced before the rename and the directory after it, so the new
  // manifest is durable before the marker that vouches for it is written.
  QE_TRY_VOID(write_file_and_sync(fs, temp, encoded.value()));
  auto renamed = fs.rename(temp, join_store_path(store_directory, kManifestFileName));
  if (!renamed.ok()) return Err(make_namespace_io_error(store_directory, renamed.error()));
  QE_TRY_VOID(sync_namespace_directory(fs, store_directory));

  // 9 - 12. The acceptance marker.
  if (!is_valid_transaction_binding(binding))
    return Err(make_namespace_io_error_with_message(store_directory, "invalid transaction binding"));
  const auto payload = encode_transaction_binding(binding);
  const std::string marker = join_store_path(store_directory, acceptance_marker_file_name(binding.transaction_id));
  const std::string marker_temp = marker + ".tmp";
  QE_TRY_VOID(write_file_and_sync(fs, marker_temp, encode_namespace_record(payload)));
  auto placed = fs.rename(marker_temp, marker);
  if (!placed.ok()) return Err(make_namespace_io_error(marker, placed.error()));
  return sync_namespace_directory(fs, store_directory);
}

Result<void, StoreError> finish_adopted_namespace_batch_on_open(StoreFileSystem& fs,
                                                                std::string_view store_directory) {
  QE_TRY(std::optional<StagedParticipant> entry, find_committed_participant_binding(fs, store_directory));
  if (!entry) return Ok{};
  QE_TRY(ParticipantLocation location, resolve_participant_root_and_name(store_directory));
  // The root is synced before anything is built on the decision, since the rename that placed it
  // may be visible but not yet durable.
  QE_TRY_VOID(sync_namespace_directory(fs, location.root));
  QE_TRY(bool accepted, check_local_acceptance_binding(fs, store_directory, entry->binding));
  // The marker may have been renamed into place just before a stop, ahead of its directory sync.
  // Syncing again makes sure of it without repeating the acceptance.
  if (accepted) return sync_namespace_directory(fs, store_directory);
  QE_TRY(Manifest manifest, verify_committed_prepared_range(fs, store_directory, *entry));
  return accept_participant_transaction(fs, store_directory, *entry, manifest);
}

}  // namespace qe
