/*
 * Gets or builds the lexical index cache of the current read view and then its vocabulary, both
 * under the deadline and the snapshot's close signal. The order is fixed, because the second step
 * takes its slot and sources from the cache the first one returned.
 */
#include "query/lexical_warming.h"

#include "fts/vocabulary.h"
#include "query/lexical_search_failures.h"
#include "store/lexical_index_cache.h"
#include "store/read_view.h"
#include "store/store.h"

namespace qe {

Result<void, LexicalSearchError> warm_lexical_caches(Store& store, QueryDeadline deadline) {
  if (deadline.has_deadline()) deadline.clock = store.clock;
  auto pinned = pin_read_view(store);
  if (!pinned.ok()) return Err(LexicalSearchError::from_query(QueryError::from_store(std::move(pinned).error())));
  const QueryControl control{&deadline, &pinned->snapshot->close_cancel};
  if (auto stop = poll_query_interruption(&control)) return Err(lexical_scan_interrupt(*stop));
  const LexicalCacheRequest request{&store, pinned->snapshot, pinned->active, pinned->generation};
  auto cache = get_or_build_lexical_index_cache(request, true, &control);
  if (!cache.ok()) return Err(lexical_view_failure(std::move(cache).error()));
  const LexicalIndexCache& built = *cache->cache;
  // Without a slot there is nowhere to keep a vocabulary, so warming ends here as a success.
  if (built.vocabulary_slot == nullptr) return Ok{};
  // A store without an accountant gets one with unlimited budgets for this call.
  const auto accountant =
      store.accountant ? store.accountant : MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto vocabulary = get_or_build_lexical_vocabulary(*built.vocabulary_slot, built.sources, accountant, &control);
  if (!vocabulary.ok()) return Err(lexical_query_failure(std::move(vocabulary).error()));
  return Ok{};
}

}  // namespace qe
