// The local acceptance of a committed namespace transaction by one
// participant: the documents the transaction deletes become the store's
// purge obligation ("purge.qe", digest = the transaction tag), the staged
// manifest becomes "manifest.qe", and the acceptance marker
// ".qe-accepted-{id}" records both. Every step is repeatable: running the
// acceptance again after a stop at any point rewrites the same bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "manifest/manifest.h"
#include "namespace/staged_decision.h"
#include "segment/doc_id.h"
#include "segment/file_system.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// Writes "purge.qe" for the purge obligation of a transaction (the ids sorted
// and unique) with full syncs of the file and the directory. The purge
// intent file belongs to the purge code, which installs its writer here;
// until one is installed an acceptance that carries deletes fails with
// PurgeRecovery and leaves its earlier steps in place.
using PurgeObligationWriter = Result<void, StoreError> (*)(StoreFileSystem& fs, std::string_view store_directory,
                                                          uint64_t digest, std::span<const DocId> ids);
void install_purge_obligation_writer(PurgeObligationWriter writer);
[[nodiscard]] bool purge_obligation_writer_installed();

[[nodiscard]] Result<void, StoreError> accept_participant_transaction(StoreFileSystem& fs,
                                                                     std::string_view store_directory,
                                                                     const StagedParticipant& entry,
                                                                     const Manifest& staged_manifest);

// A writable open's adoption: nothing without a committed entry for this
// store; an accepted one only syncs the root and the store directory;
// otherwise the prepared range is verified and the acceptance runs.
[[nodiscard]] Result<void, StoreError> finish_adopted_namespace_batch_on_open(StoreFileSystem& fs,
                                                                             std::string_view store_directory);

}  // namespace qe
