// The store's pooled lexical worker slot: the worker is started by the first
// hybrid query that needs it and kept until close or drop.
#pragma once

#include <memory>

#include "fts/lexical_status.h"
#include "fts/pooled_lexical_worker.h"
#include "sys/result.h"

namespace qe {

class Store;
struct ReadView;

// The store's worker, started under the slot's mutex so that concurrent
// first queries start exactly one. A worker already in the slot is returned
// as it is (a stopped one fails its submissions). Status 11 "pooled lexical
// worker synchronization was poisoned", or the start's status; a failed
// start leaves the slot empty for the next query to try again.
[[nodiscard]] Result<std::shared_ptr<PooledLexicalWorker>, LexicalStatus> ensure_lexical_worker_started(Store& store);

// The same, keeping the worker in a hybrid query's pinned view.
[[nodiscard]] Result<void, LexicalStatus> attach_lexical_worker(Store& store, ReadView& view);

}  // namespace qe
