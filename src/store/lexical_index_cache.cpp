/*
 * Keeps one lexical index record per store and rebuilds it when the snapshot or active segment
 * differs from the one it was built for. get_or_build_lexical_index_cache holds the cache mutex
 * through lookup, build and install. A build walks the sealed segments and then the active one,
 * taking over per-segment entries from the previous record where they still match. Those entries
 * are left sorted, which the next build relies on to find them. Stop checks run throughout, and
 * the slot takes a new record only after the build and its memory charge have succeeded.
 */
#include "store/lexical_index_cache.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "fts/controlled_sort.h"
#include "fts/lexical_region_support.h"
#include "segment/query_caches.h"
#include "segment/segment_layout.h"
#include "store/store.h"

namespace qe {

namespace {

using Entries = std::vector<std::shared_ptr<const LexicalSegmentEntry>>;

LexicalSourceError store_failure(StoreError e) { return LexicalSourceError::store_failure(std::move(e)); }

// An interruption wins over an error. A failure that carries neither is reported as a row
// overflow.
LexicalSourceError from_execution(LexicalExecutionFailure f) {
  if (f.interrupt) return LexicalSourceError::interrupted(*f.interrupt);
  if (f.error) return LexicalSourceError::lexical_index_failure(*f.error);
  return store_failure(StoreError::active_row_overflow());
}

// Turns a stop request into an error, so that QE_TRY_VOID ends the calling step.
Result<void, LexicalSourceError> poll(const QueryControl* control) {
  if (auto stop = poll_query_interruption(control)) return Err(LexicalSourceError::interrupted(*stop));
  return Ok{};
}

// True when the sum fits. The builtin reports overflow, hence the negation.
bool add_u64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

// A size that does not fit in 64 bits is reported as an exceeded budget, with both figures at the
// maximum.
StoreError size_overflow(const char* component) {
  return StoreError::budget_exceeded(component, UINT64_MAX, UINT64_MAX);
}

// The descriptor's type is the only mark of an active entry; a sealed one holds a
// SealedSourceDescriptor.
bool is_active(const LexicalSegmentEntry& e) {
  return std::holds_alternative<std::weak_ptr<const ActiveSegment>>(e.descriptor);
}

// Sealed entries by SegmentId as a big-endian number, active ones last.
bool entry_less(const LexicalSegmentEntry& a, const LexicalSegmentEntry& b) {
  // Also keeps std::get below from throwing on an active entry. Two active entries compare as
  // equal.
  if (is_active(a) || is_active(b)) return !is_active(a) && is_active(b);
  const auto& x = std::get<SealedSourceDescriptor>(a.descriptor).meta.id;
  const auto& y = std::get<SealedSourceDescriptor>(b.descriptor).meta.id;
  // memcmp compares unsigned bytes from the first on, so an id starting 01 FF sorts before one
  // starting 02 00.
  return std::memcmp(x.bytes.data(), y.bytes.data(), x.bytes.size()) < 0;
}

// The previous entry reusable for `segment`, if any.
std::shared_ptr<const LexicalSegmentEntry> find_reusable(const Entries& previous, const SegmentMeta& meta,
                                                         const RegionEntry& postings, const ::Roaring& alive) {
  // Last entry not greater than the segment's id.
  auto greater = std::upper_bound(previous.begin(), previous.end(), meta.id,
                                  [](const SegmentId& id, const std::shared_ptr<const LexicalSegmentEntry>& e) {
                                    // Counts an active entry as greater than any id, in line with
                                    // entry_less. The binary search needs `previous` in that same
                                    // order.
                                    if (is_active(*e)) return true;
                                    const auto& other = std::get<SealedSourceDescriptor>(e->descriptor).meta.id;
                                    return std::memcmp(id.bytes.data(), other.bytes.data(), id.bytes.size()) < 0;
                                  });
  if (greater == previous.begin()) return nullptr;
  const auto& e = *(greater - 1);
  if (is_active(*e)) return nullptr;
  const auto& d = std::get<SealedSourceDescriptor>(e->descriptor);
  // The id alone is not enough. The live-row summary was computed from the alive bitmap, so a
  // change in which rows are deleted must give a new entry even when the postings are the same.
  if (d.meta.id != meta.id || d.meta.file_size != meta.file_size || d.meta.row_count != meta.row_count ||
      d.meta.dims != meta.dims || d.meta.scheme != meta.scheme || d.postings_length != postings.length ||
      d.postings_checksum != postings.checksum || !(e->live_rows->alive_rows == alive))
    return nullptr;
  return e;
}

// A new entry: the live-row summary, its document-frequency cache when
// some rows are dead, and the entry's charge to "cache".
Result<std::shared_ptr<const LexicalSegmentEntry>, LexicalSourceError> refresh_live_df_cache(
    LexicalSegmentDescriptor descriptor, const LexicalRegion& region, const std::shared_ptr<const SegmentRowSets>& rows,
    bool active, uint64_t ordinal, const std::shared_ptr<MemoryAccountant>& accountant, StopCountdown& countdown) {
  QE_TRY_VOID(poll(countdown.control));
  // With a candidate bitmap of 100 bytes, a sealed entry is charged 100 + 216 = 316. An active one
  // whose excluded bitmap takes 20 adds 100 + 20 + 72 = 192, for 508 in all.
  uint64_t bytes = 0, part = 0;
  if (!bitmap_accounted_bytes(rows->candidate_rows, &bytes) || !add_u64(bytes, 216, &bytes))
    return Err(store_failure(size_overflow("cache")));
  // An active entry also holds its row sets, so their bitmaps are added to its charge.
  if (active) {
    uint64_t deleted = 0;
    if (!bitmap_accounted_bytes(rows->excluded_rows, &deleted) ||
        !bitmap_accounted_bytes(rows->candidate_rows, &part) || !add_u64(part, deleted, &part) ||
        !add_u64(part, 72, &part) || !add_u64(bytes, part, &bytes))
      return Err(store_failure(size_overflow("cache")));
  }
  auto entry = std::make_shared<LexicalSegmentEntry>();
  entry->descriptor = std::move(descriptor);
  // Charged before the summary is computed, so a refused budget costs none of that work. Without
  // an accountant the entry simply has no reservation.
  if (accountant) {
    auto reservation = new_memory_reservation(accountant, MemoryComponent::Cache);
    if (!reservation.ok()) return Err(store_failure(std::move(reservation).error()));
    auto resized = reservation->resize(bytes);
    if (!resized.ok()) return Err(store_failure(std::move(resized).error()));
    entry->reservation = std::move(reservation).value();
  }
  QE_TRY_VOID(poll(countdown.control));
  auto live = summarize_segment_live_rows(region, rows->candidate_rows, ordinal, countdown);
  if (!live.ok()) return Err(from_execution(std::move(live).error()));
  auto summary = std::make_shared<SegmentLiveRows>(std::move(live).value());
  if (needs_live_df_cache(*summary, region.row_count)) {
    auto cache = LiveDocumentFrequencyCache::create(accountant);
    if (!cache.ok()) return Err(store_failure(std::move(cache).error()));
    summary->df_cache = std::move(cache).value();
  }
  QE_TRY_VOID(poll(countdown.control));
  entry->live_rows = std::move(summary);
  // add_active_lexical_contribution rejects an active entry without row sets. Sealed entries leave
  // this empty, as their row sets are made anew in each build.
  if (active) entry->active_row_sets = rows;
  return std::shared_ptr<const LexicalSegmentEntry>(std::move(entry));
}

// A finished record and the size to charge for it. The record's reservation is still unsized here;
// get_or_build_lexical_index_cache resizes it to `bytes`.
struct CacheBuild {
  std::shared_ptr<LexicalIndexCache> record;
  uint64_t bytes = 0;
};

// Appends one source to the parallel lists: index k means the same source in sources, live_rows,
// row_sets and pins. segment_entries starts out in step but is sorted at the end of the build, so
// its positions must not be used to index the others.
void push_source(LexicalIndexCache& cache, std::shared_ptr<const LexicalRegion> region,
                 const std::shared_ptr<const LexicalSegmentEntry>& entry,
                 std::shared_ptr<const SegmentRowSets> rows, LexicalSourcePin pin) {
  cache.sources.push_back(std::move(region));
  cache.live_rows.push_back(entry->live_rows);
  cache.has_df_cache = cache.has_df_cache || entry->live_rows->df_cache != nullptr;
  cache.row_sets.push_back(std::move(rows));
  cache.pins.push_back(pin);
  cache.segment_entries.push_back(entry);
}

Result<CacheBuild, LexicalSourceError> build_lexical_index_cache(const LexicalCacheRequest& request,
                                                                 bool check_identity, const QueryControl* control,
                                                                 const Entries& previous) {
  const std::shared_ptr<MemoryAccountant>& accountant = request.store->accountant;
  StopCountdown countdown{control};
  QE_TRY_VOID(poll(control));
  auto record = std::make_shared<LexicalIndexCache>();
  record->vocabulary_slot = std::make_shared<VocabularySlot>();
  const auto* list = request.snapshot->segments.get();
  // A snapshot without a segment list counts as having no sealed segments; the active one may
  // still contribute.
  const size_t count = list != nullptr ? list->segments.size() : 0;
  for (size_t i = 0; i < count; ++i) {
    QE_TRY_VOID(poll(control));
    SealedSegment& segment = *list->segments[i];
    auto loaded = load_postings_query_cache(segment);
    if (!loaded.ok()) return Err(store_failure(std::move(loaded).error()));
    // A segment without postings adds no source, so source numbers and segment numbers can drift
    // apart. If segment 1 of 0, 1, 2 has none, sources 0 and 1 are pinned to segments 0 and 2.
    if (!loaded->has_value()) continue;
    std::shared_ptr<const LexicalRegion> region = parsed_lexical_region(***loaded);
    if (!region) return Err(store_failure(StoreError::segment(SegmentError::missing_region(RegionKind::Postings))));
    // Done only on request. The slot records whether it was, so that a later hit can make up for
    // it.
    if (check_identity) QE_TRY_VOID(read_sealed_document_versions(segment, region->row_count));
    auto alive = load_alive_query_cache(segment);
    if (!alive.ok()) return Err(store_failure(std::move(alive).error()));
    const RegionEntry* postings = find_region_entry(segment.header(), RegionKind::Postings);
    if (postings == nullptr)
      return Err(store_failure(StoreError::segment(SegmentError::missing_region(RegionKind::Postings))));
    auto rows = std::make_shared<SegmentRowSets>();
    rows->candidate_rows = (*alive)->alive;
    rows->excluded_rows = (*alive)->deleted;
    rows->row_count = (*alive)->row_count;
    std::shared_ptr<const LexicalSegmentEntry> entry = find_reusable(previous, segment.meta, *postings, rows->candidate_rows);
    if (!entry) {
      // sources.size() is the position this source is about to take, since it is pushed only
      // afterwards.
      QE_TRY(entry, refresh_live_df_cache(SealedSourceDescriptor{segment.meta, postings->length, postings->checksum},
                                          *region, rows, false, record->sources.size(), accountant, countdown));
    }
    push_source(*record, std::move(region), entry, std::move(rows), LexicalSourcePin{LexicalSourcePin::kSealed, i});
  }
  QE_TRY(std::optional<ActiveLexicalSource> active,
         add_active_lexical_contribution(request.active, previous, record->sources.size(), accountant, countdown));
  if (active) {
    push_source(*record, active->region, active->entry, active->entry->active_row_sets,
                LexicalSourcePin{LexicalSourcePin::kActive, 0});
  }
  // Puts the entries in the order that find_reusable searches and the active entry last, where the
  // next build looks for it. The sort takes the countdown so that a query can be stopped in the
  // middle of it.
  if (auto stop = heapsort_controlled(std::span(record->segment_entries),
                                      [](const auto& a, const auto& b) { return entry_less(*a, *b); }, countdown))
    return Err(LexicalSourceError::interrupted(*stop));
  QE_TRY_VOID(poll(control));
  if (accountant) {
    auto reservation = new_memory_reservation(accountant, MemoryComponent::Cache);
    if (!reservation.ok()) return Err(store_failure(std::move(reservation).error()));
    record->reservation = std::move(reservation).value();
  }
  // Capacities are used rather than sizes, because spare vector room takes memory too.
  const uint64_t lists = record->sources.capacity() + record->live_rows.capacity() + record->row_sets.capacity() +
                         record->segment_entries.capacity();
  // With all five vectors at capacity 4, `lists` is 16 and the total is 168 + 128 + 64 + 40 = 400.
  const uint64_t bytes = 168 + 8 * lists + 16 * record->pins.capacity() + 40;
  QE_TRY_VOID(poll(control));
  return CacheBuild{std::move(record), bytes};
}

// Makes up the identity check for a record that was built without it. It skips segments without
// postings, as the build does, so both cover the same segments.
Result<void, LexicalSourceError> check_identity_of_snapshot(const StoreSnapshot& snapshot,
                                                            const QueryControl* control) {
  const auto* list = snapshot.segments.get();
  if (list == nullptr) return Ok{};
  for (const auto& segment : list->segments) {
    QE_TRY_VOID(poll(control));
    auto loaded = load_postings_query_cache(*segment);
    if (!loaded.ok()) return Err(store_failure(std::move(loaded).error()));
    if (!loaded->has_value()) continue;
    QE_TRY_VOID(read_sealed_document_versions(*segment, (**loaded)->row_count));
  }
  return Ok{};
}

// The region of the active segment's map, built under the query's stop
// checks and charged to "active segment"; kept with the map, so that the
// build for the segment's next version starts from it.
Result<std::shared_ptr<const ActiveLexicalContribution>, LexicalSourceError> build_active_lexical_region(
    const ActiveSegment& active, const std::shared_ptr<MemoryAccountant>& accountant, const QueryControl* control) {
  QE_TRY_VOID(poll(control));
  StopCountdown countdown{control};
  auto built = build_kept_lexical_region(active.lexical_map, countdown);
  if (!built.ok()) {
    // An interruption is passed on as such; anything else is wrapped as a postings error of the
    // segment.
    if (built.error().interrupt) return Err(LexicalSourceError::interrupted(*built.error().interrupt));
    return Err(store_failure(StoreError::segment(
        SegmentError::postings(std::make_shared<SealedLexicalError>(std::move(*built.error().error))))));
  }
  QE_TRY_VOID(poll(control));
  std::shared_ptr<const LexicalRegion> region = std::move(built).value();
  const std::optional<uint64_t> resident = lexical_region_resident_bytes(*region);
  uint64_t bytes = 0;
  // A resident size that is missing and a sum that overflows are both reported as a size overflow.
  if (!resident || !add_u64(*resident, kLexicalRegionRecordBytes, &bytes))
    return Err(store_failure(size_overflow("active segment")));
  auto contribution = std::make_shared<ActiveLexicalContribution>();
  // The size is known only from the finished region, so the charge follows the build. If it is
  // refused, the region is dropped with this call.
  if (accountant) {
    auto reservation = new_memory_reservation(accountant, MemoryComponent::ActiveSegment);
    if (!reservation.ok()) return Err(store_failure(std::move(reservation).error()));
    auto resized = reservation->resize(bytes);
    if (!resized.ok()) return Err(store_failure(std::move(resized).error()));
    contribution->reservation = std::move(reservation).value();
  }
  contribution->contribution = region;
  return std::shared_ptr<const ActiveLexicalContribution>(std::move(contribution));
}

}  // namespace

Result<void, LexicalSourceError> read_sealed_document_versions(SealedSegment& segment, uint32_t rows) {
  // A segment without rows needs no versions region.
  if (rows == 0) return Ok{};
  auto region = read_document_versions_region(segment);
  if (!region.ok()) return Err(store_failure(StoreError::segment(region.error())));
  if (!region->has_value()) return Err(LexicalSourceError::missing_document_identity(segment.meta.id));
  const ByteView bytes = **region;
  // Checks only that the first row is present: 16 bytes for its id, then 8 for its revision. A
  // region of 20 bytes passes this test and fails the next. Later rows are not looked at.
  if (bytes.size() < 16)
    return Err(store_failure(StoreError::segment(SegmentError::geometry("document id row 0 is missing"))));
  if (bytes.size() < 24)
    return Err(store_failure(StoreError::segment(SegmentError::geometry("revision row 0 is missing"))));
  return Ok{};
}

// Returns an empty optional when there is no active segment or none of its rows has text.
// Otherwise it pairs the segment's region with an entry, reused or new.
Result<std::optional<ActiveLexicalSource>, LexicalSourceError> add_active_lexical_contribution(
    const ActiveSegmentRef& active, const Entries& previous, uint64_t ordinal,
    const std::shared_ptr<MemoryAccountant>& accountant, StopCountdown& countdown) {
  using Out = std::optional<ActiveLexicalSource>;
  if (!active) return Out();
  bool has_text = false;
  // Stops at the first row with text. The countdown is ticked per row, because a segment without
  // text is scanned to its end.
  for (uint8_t flag : active->text_present) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(LexicalSourceError::interrupted(*stop));
    if (flag == 1) {
      has_text = true;
      break;
    }
  }
  if (!has_text) return Out();
  QE_TRY_VOID(poll(countdown.control));
  // The build is handed over as a callback that runs under this query's control, so it can end in
  // an interruption as well as an error.
  QE_TRY(std::shared_ptr<const ActiveLexicalContribution> contribution,
         active->fill_lexical_contribution([&] { return build_active_lexical_region(*active, accountant, countdown.control); }));
  auto region = std::static_pointer_cast<const LexicalRegion>(contribution->contribution);
  std::shared_ptr<const LexicalSegmentEntry> entry;
  // Looking only at the last entry is enough because the sort puts an active entry there.
  if (!previous.empty() && is_active(*previous.back())) {
    // The entry holds its segment weakly and so does not keep it alive. If the segment is gone,
    // lock() gives null and the entry is not reused. The match is by object, not content: a delete
    // installs a new segment object and so gets a new entry.
    auto held = std::get<std::weak_ptr<const ActiveSegment>>(previous.back()->descriptor).lock();
    if (held && held == active) entry = previous.back();
  }
  if (!entry) {
    // Hands on the same remaining count, so the bitmap build continues this query's countdown
    // instead of starting its own. Without a control, the deadline and closing pointers are null.
    ActiveInterruption interruption{countdown.control != nullptr ? countdown.control->deadline : nullptr,
                                    countdown.control != nullptr ? countdown.control->store_closing : nullptr,
                                    &countdown.remaining};
    auto alive = build_active_alive_bitmap_cancellable(*active, &interruption);
    if (!alive.ok()) return Err(store_failure(std::move(alive).error()));
    if (alive->interrupt) return Err(LexicalSourceError::interrupted(*alive->interrupt));
    auto rows = std::make_shared<SegmentRowSets>();
    rows->candidate_rows = std::move(alive->rows->alive);
    rows->excluded_rows = std::move(alive->rows->deleted);
    rows->row_count = alive->rows->row_count;
    QE_TRY(entry, refresh_live_df_cache(std::weak_ptr<const ActiveSegment>(active), *region, rows, true, ordinal,
                                        accountant, countdown));
  }
  // build_lexical_index_cache takes the source's row sets from the entry, so they must be present.
  if (!entry->active_row_sets) return Err(store_failure(StoreError::synchronization("active lexical contribution")));
  return Out(ActiveLexicalSource{std::move(region), std::move(entry)});
}

Result<LexicalCacheOutcome, LexicalSourceError> get_or_build_lexical_index_cache(const LexicalCacheRequest& request,
                                                                                bool check_identity,
                                                                                const QueryControl* control) {
  Store& store = *request.store;
  std::optional<PoisonGuard> guard;
  // Without a control the call simply blocks on the mutex. With one, it tries the lock about every
  // millisecond and polls in between, so that a stop request can end the wait while another query
  // is building.
  if (control == nullptr) {
    guard.emplace(store.lexical_cache_mutex);
  } else {
    QE_TRY_VOID(poll(control));
    guard.emplace(store.lexical_cache_mutex, std::try_to_lock);
    while (!guard->owns_lock()) {
      guard.reset();
      QE_TRY_VOID(poll(control));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      guard.emplace(store.lexical_cache_mutex, std::try_to_lock);
    }
  }
  if (guard->poisoned()) return Err(store_failure(StoreError::synchronization("lexical index cache")));
  QE_TRY_VOID(poll(control));
  auto slot = std::static_pointer_cast<LexicalIndexCacheSlot>(store.lexical_cache);
  if (slot && slot->cache) {
    // An expired weak reference locks to null and would equal a null request, so both parts of the
    // request must be set. A request without a snapshot or an active segment is therefore never a
    // hit.
    const bool hit = slot->snapshot.lock() == request.snapshot && slot->active_segment.lock() == request.active &&
                     request.snapshot && request.active;
    if (hit) {
      if (check_identity && !slot->identity_checked) {
        QE_TRY_VOID(check_identity_of_snapshot(*request.snapshot, control));
        // Set only after the check succeeds, so a failed or interrupted check is run again by the
        // next caller that asks for it.
        slot->identity_checked = true;
      }
      return LexicalCacheOutcome{slot->cache, true};
    }
  }
  const Entries empty;
  // Refers into the cached record, which `slot` keeps alive and the mutex keeps in place until the
  // build is done.
  const Entries& previous = slot && slot->cache ? slot->cache->segment_entries : empty;
  QE_TRY(CacheBuild built, build_lexical_index_cache(request, check_identity, control, previous));
  if (built.record->reservation) {
    auto resized = built.record->reservation->resize(built.bytes);
    if (!resized.ok()) return Err(store_failure(std::move(resized).error()));
  }
  QE_TRY_VOID(poll(control));
  std::shared_ptr<const LexicalIndexCache> cache = std::move(built.record);
  // A request for an older generation does not push out a newer record. With the slot at 8, a
  // request at 7 gets its record back but leaves the slot alone; one at 8 replaces it.
  if (!slot || !slot->cache || slot->generation <= request.generation) {
    if (!slot) {
      slot = std::make_shared<LexicalIndexCacheSlot>();
      store.lexical_cache = slot;
    }
    // Snapshot and segment are held weakly, so these two fields do not keep replaced ones alive.
    slot->snapshot = request.snapshot;
    slot->active_segment = request.active;
    slot->cache = cache;
    slot->generation = request.generation;
    slot->identity_checked = check_identity;
  }
  // The flag tells the caller that the record was built now and not found in the slot.
  return LexicalCacheOutcome{std::move(cache), false};
}

}  // namespace qe
