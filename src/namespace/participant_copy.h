// The copy of one participant store that a copy-on-write namespace
// transaction writes into its transaction directory: the files that make up
// the store's committed state ("wal.qe", "manifest.qe", the segment files)
// and the finished acceptance markers of the namespace batches it accepted.
// The markers must travel with the log: a batch that was accepted but not
// yet sealed has its writes in transaction-bound log records, which replay
// applies only where the store holds the batch's marker. The copy keeps the
// participant identity (same root, same name), so the markers stay valid.
#pragma once

#include <string_view>

#include "store/store.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// Whether a store file travels with a copy of the store.
[[nodiscard]] bool is_copied_store_file_name(std::string_view name);

// Creates `target` (it must not exist) and streams the copied files into it
// in chunks of at most 1 MiB, each synced fully, then syncs the directory.
[[nodiscard]] Result<void, StoreError> copy_participant_directory(Store& store, std::string_view target);

}  // namespace qe
