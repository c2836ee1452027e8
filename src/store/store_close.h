// Shutting a store down: the orderly close, and what the last release of a
// store that was never closed does.
#pragma once

#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;

// Marks the store closing, stops the lifecycle thread, takes the published
// snapshot out and drains its readers (cancelling them once the close
// timeout has passed), stops the query pool and the lexical worker, drops
// the caches and every owned resource, and marks the store closed.
//
// Concurrent closes: the first does the work, the others wait and return
// success once it is closed. A close that fails half-way records its error
// and wakes the waiters; they, and every later close, return that error.
[[nodiscard]] Result<void, StoreError> close_store_sequence(Store& store);

// The last release of a store that was not closed: stops the threads,
// cancels admitted readers without waiting for them, releases the rest.
void drop_store(Store& store) noexcept;

}  // namespace qe
