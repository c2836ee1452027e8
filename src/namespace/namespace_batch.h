// run_namespace_batch: commits the writes of 2 to 128 open stores under one
// namespace root as one atomic unit. Each participant's writes are staged
// privately, made durable in its store as a staged manifest and
// transaction-bound log records ("prepared"), and committed by renaming the
// staged decision over the root's ".qe-namespaces"; the new states are then
// installed, each participant accepts, and the root gets its route table
// back. A failure before the commit rename rolls every prepared participant
// back; after it the batch stays committed (a participant that could not
// install refuses writes until it is reopened, which adopts the batch).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "namespace/batch_participant.h"
#include "segment/file_system.h"
#include "store/store_locks.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// `root_guard`: the root's "writer.lock" when the caller already holds it;
// otherwise the batch takes it (a busy lock is the Lock error). Returns each
// participant's generation after the batch, in request order.
[[nodiscard]] Result<std::vector<uint64_t>, StoreError> run_namespace_batch(std::string_view root,
                                                                           std::vector<BatchParticipant> participants,
                                                                           SharedStoreLockGuard root_guard = {});

// The same with the root's own files (".qe-namespaces" and its temporary)
// written through `root_fs`.
[[nodiscard]] Result<std::vector<uint64_t>, StoreError> run_namespace_batch(StoreFileSystem& root_fs,
                                                                           std::string_view root,
                                                                           std::vector<BatchParticipant> participants,
                                                                           SharedStoreLockGuard root_guard);

}  // namespace qe
