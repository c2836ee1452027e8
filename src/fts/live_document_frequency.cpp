/*
 * Counts, per segment, how many live rows contain a term in the chosen fields, and adds the counts
 * over segments. A segment whose rows are all alive is answered from stored counts or a walk over
 * its lists. Otherwise a term with a single posting is decided directly, and what remains goes
 * through an optional cache that is shared under a lock and evicts its least recently used entry.
 * The live rows must be summarized first, since their count selects the path. Long steps check for
 * a stop, so a query can end early with an interruption instead of a number.
 */
#include "fts/live_document_frequency.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "fts/bm25_execution.h"
#include "fts/posting_cursor.h"
#include "fts/term_clause.h"

namespace qe {

namespace {

LexicalIndexError cache_failed(const char* detail) {
  return LexicalIndexError::live_document_frequency_cache_failed(detail);
}

bool in_fields(std::span<const uint16_t> fields, uint16_t field) {
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

// Stays at the maximum instead of wrapping: 4294967290 + 10 gives 4294967295, not 4.
uint32_t add_saturating_u32(uint32_t a, uint32_t b) {
  const uint64_t s = uint64_t{a} + b;
  return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

// Every row alive: from the stored counts, or a distinct-row walk. With
// `next_entry`, the term's entries are searched from there on (see
// find_term_entry_range_from), and it is left at the end of the term's run.
Result<uint32_t, LexicalExecutionFailure> all_alive_frequency(const LexicalRegion& region, std::string_view term,
                                                              std::span<const uint16_t> fields,
                                                              const QueryControl* control, size_t* next_entry) {
  if (auto stop = poll_query_interruption(control)) return Err(*stop);
  auto [first, end] = next_entry != nullptr ? term_entry_range_from(region, term, *next_entry)
                                            : term_entry_range(region, term);
  // Set before the early returns below, so the position moves on even when no chosen field holds
  // the term.
  if (next_entry != nullptr) *next_entry = end;
  StopCountdown countdown{control};
  uint64_t k = 0;
  size_t j = 0;
  for (size_t i = first; i < end; ++i) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
    if (!in_fields(fields, region.entries[i].field)) continue;
    if (k == 0) j = i;
    ++k;
  }
  if (k == 0) return uint32_t{0};
  // One list names each row once, so its posting count is already the number of distinct rows.
  if (k == 1) return region.entries[j].posting_count;
  // The stored union covers all fields of the term, so it answers only when every one of them was
  // chosen. With the term in fields 0, 1 and 2 and a query on 0 and 2, k is 2 against a stored 3,
  // and the rows must be walked instead.
  const uint64_t chosen = std::min<uint64_t>(k, UINT32_MAX);
  if (region.entries[first].fields_sharing_term == chosen) return region.entries[first].union_doc_count;
  std::vector<PostingCursor> cursors;
  for (size_t i = first; i < end; ++i) {
    if (!in_fields(fields, region.entries[i].field)) continue;
    auto c = open_posting_cursor(region, i, 1000);
    if (!c) continue;
    if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
    rewind_cursor(*c);
    cursors.push_back(std::move(*c));
  }
  // Merges the lists by row: each round finds the smallest current row, counts it once and steps
  // every cursor standing on it. Lists {1, 4} and {4, 7} give rounds at 1, 4 and 7, so the result
  // is 3 although there are four postings.
  uint32_t count = 0;
  while (true) {
    bool found = false;
    uint32_t d = 0;
    for (const PostingCursor& c : cursors) {
      if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
      if (c.positioned() && (!found || c.doc() < d)) d = c.doc(), found = true;
    }
    if (!found) return count;
    count = add_saturating_u32(count, 1);
    for (PostingCursor& c : cursors) {
      if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
      if (c.positioned() && c.doc() == d) step_cursor(c);
    }
  }
}

// Takes the cache lock without blocking: try, check for a stop, sleep 1 ms.
Result<std::unique_lock<std::mutex>, InterruptReason> lock_cache(LiveDocumentFrequencyCache& cache,
                                                                 const QueryControl* control) {
  // The holder may be counting a frequency under this lock, which can take long; a plain blocking
  // lock would leave the waiting query deaf to its deadline or cancellation.
  std::unique_lock<std::mutex> lock(cache.mutex, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (auto stop = poll_query_interruption(control)) return Err(*stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.try_lock();
  }
  return lock;
}

// Compares a slot's stored key with the term and fields. A key is the term's bytes followed by two
// bytes per field, low byte first: "ab" with fields 1 and 258 is stored as a, b, 1, 0, 2, 1. Field
// order counts, so the same fields in another order are a different key.
bool key_matches(const LiveDocumentFrequencyCache& cache, const LiveDfSlot& slot, std::string_view term,
                 std::span<const uint16_t> fields, bool* valid) {
  uint64_t key_length = 0, key_end = 0;
  // Checks that the key lies inside the arena before any byte is read, with overflow caught at
  // each step. A failure clears valid, which the caller reports as an error rather than as a miss.
  if (__builtin_mul_overflow(slot.field_count, 2, &key_length) ||
      __builtin_add_overflow(key_length, slot.term_length, &key_length) ||
      __builtin_add_overflow(slot.key_offset, key_length, &key_end) || key_end > cache.key_arena.size()) {
    *valid = false;
    return false;
  }
  if (slot.term_length != term.size() || slot.field_count != fields.size()) return false;
  const char* key = cache.key_arena.data() + slot.key_offset;
  if (std::string_view(key, term.size()) != term) return false;
  for (size_t i = 0; i < fields.size(); ++i) {
    const uint16_t f = static_cast<uint16_t>(static_cast<uint8_t>(key[term.size() + 2 * i]) |
                                             static_cast<uint8_t>(key[term.size() + 2 * i + 1]) << 8);
    if (f != fields[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<LiveDocumentFrequencyCache>, StoreError> LiveDocumentFrequencyCache::create(
    const std::shared_ptr<MemoryAccountant>& accountant) {
  // The charge is made before the memory is allocated, and the cache then takes over the
  // reservation, so the two last equally long. Without an accountant nothing is charged.
  std::optional<MemoryReservation> reservation;
  if (accountant) {
    QE_TRY(reservation, new_memory_reservation(accountant, MemoryComponent::Cache));
    QE_TRY_VOID(reservation->resize(kChargedBytes));
  }
  // The slots and the arena never grow past this room, so no lookup
  // allocates.
  std::shared_ptr<LiveDocumentFrequencyCache> cache;
  try {
    cache = std::make_shared<LiveDocumentFrequencyCache>();
    cache->slots.reserve(kSlots);
    cache->key_arena.reserve(kArenaBytes);
  } catch (const std::bad_alloc&) {
    return Err(StoreError::allocation_failed("live document frequency cache", kChargedBytes));
  }
  cache->reservation_ = std::move(reservation);
  return cache;
}

// Removes the slot with the lowest stamp, the first such slot on a tie, and closes the gap its key
// leaves. Returns false when there is no slot or the victim's key lies outside the arena, in which
// case nothing has been changed.
bool evict_oldest_live_df_entry(LiveDocumentFrequencyCache& cache) {
  if (cache.slots.empty()) return false;
  size_t victim = 0;
  for (size_t i = 1; i < cache.slots.size(); ++i)
    if (cache.slots[i].stamp < cache.slots[victim].stamp) victim = i;
  const LiveDfSlot v = cache.slots[victim];
  uint64_t key_length = 0, key_end = 0;
  if (__builtin_mul_overflow(v.field_count, 2, &key_length) ||
      __builtin_add_overflow(key_length, v.term_length, &key_length) ||
      __builtin_add_overflow(v.key_offset, key_length, &key_end) || key_end > cache.key_arena.size())
    return false;
  cache.slots.erase(cache.slots.begin() + static_cast<std::ptrdiff_t>(victim));
  cache.key_arena.erase(v.key_offset, key_length);
  for (LiveDfSlot& s : cache.slots) {
    // Keys behind the removed one slide down by its length. With keys at 0 to 5, 5 to 12 and 12 to
    // 15, removing the middle one moves the last from offset 12 to 5; the first stays.
    if (s.key_offset < key_end) continue;
    s.key_offset -= key_length;
  }
  return true;
}

Result<SegmentLiveRows, LexicalExecutionFailure> summarize_segment_live_rows(const LexicalRegion& region,
                                                                            const ::Roaring& alive,
                                                                            uint64_t ordinal,
                                                                            StopCountdown& countdown) {
  // With every live row below the row count, a live count equal to the row count means that all
  // rows are alive. segment_live_document_frequency relies on this.
  if (const std::optional<uint32_t> first = first_row_outside(alive, region.row_count))
    return Err(LexicalIndexError::live_row_outside_segment(*first, ordinal, region.row_count));
  SegmentLiveRows live;
  // A region without field columns has no lengths: every row's total is 0.
  const bool lengths = !region.fields.empty();
  // The rows are read a batch at a time and counted as one step each, the
  // steps of a batch at once: between them nothing happens that a stop check
  // could see. A batch's sum of u32 totals cannot overflow.
  constexpr uint32_t kBatch = 256;
  uint32_t rows[kBatch];
  roaring_uint32_iterator_t it;
  roaring_init_iterator(&alive.roaring, &it);
  const uint64_t with_length = region.row_totals.size();
  while (const uint32_t n = roaring_read_uint32_iterator(&it, rows, kBatch)) {
    uint64_t sum = 0;
    for (uint32_t k = 0; lengths && k < n; ++k) {
      if (rows[k] >= with_length) {
        // Charges the rows up to and including the failing one, so a stop that falls due within
        // them is reported ahead of the missing length.
        if (auto stop = tick_stop_countdown_by(countdown, k + 1)) return Err(*stop);
        return Err(LexicalIndexError::live_row_without_length(rows[k], ordinal));
      }
      sum += region.row_totals[rows[k]];
    }
    if (auto stop = tick_stop_countdown_by(countdown, n)) return Err(*stop);
    live.alive_length_total = saturating_add_u64(live.alive_length_total, sum);
  }
  live.alive_row_count = alive.cardinality();
  live.alive_rows = alive;
  return live;
}

// Decides the frequency without the cache when the chosen fields hold at most one posting in
// total: 0 if there is none, else 0 or 1 by whether that row is alive. No value means undecided.
// Two lists of one posting each are undecided too, since both may name the same row.
std::optional<uint32_t> try_live_df_from_single_posting(const LexicalRegion& region, std::string_view term,
                                                         std::span<const uint16_t> fields, const ::Roaring& alive) {
  auto [first, end] = term_entry_range(region, term);
  if (first == end) return 0u;
  size_t chosen = end;
  for (size_t i = first; i < end; ++i) {
    const TermEntry& e = region.entries[i];
    if (!in_fields(fields, e.field) || e.posting_count == 0) continue;
    if (chosen != end || e.posting_count != 1) return std::nullopt;
    chosen = i;
  }
  if (chosen == end) return 0u;
  auto cursor = open_posting_cursor(region, chosen, 1000);
  // A posting that cannot be read is left undecided, so the caller falls through to the cache or
  // the exact count.
  if (!cursor || cursor->block_count == 0 || !load_cursor_block(*cursor, 0) || cursor->block_postings == 0)
    return std::nullopt;
  return alive.contains(cursor->doc_buffer[0]) ? 1u : 0u;
}

namespace {

// The frequency from the cache, or counted by `exact_count` and cached (the
// cache lock held): lookup, least-recently-used eviction and insertion.
template <class ExactCount>
Result<uint32_t, LexicalExecutionFailure> cached_frequency(LiveDocumentFrequencyCache& cache, std::string_view term,
                                                           std::span<const uint16_t> fields, uint64_t key_length,
                                                           const ExactCount& exact_count,
                                                           const QueryControl* control) {
  if (auto stop = poll_query_interruption(control)) return Err(*stop);
  // The clock stops at its maximum rather than wrapping to 0, which would make the newest entries
  // look oldest. From then on stamps tie and eviction falls back to slot order.
  if (cache.use_clock != UINT64_MAX) ++cache.use_clock;
  const uint64_t stamp = cache.use_clock;
  for (LiveDfSlot& slot : cache.slots) {
    bool valid = true;
    const bool match = key_matches(cache, slot, term, fields, &valid);
    if (!valid) return Err(cache_failed("invalid cache offsets"));
    if (match) {
      slot.stamp = stamp;
      return slot.df;
    }
  }
  // Counted before anything is evicted, so a count that fails or is stopped leaves the stored
  // entries as they were.
  QE_TRY(const uint32_t df, exact_count());
  // Evicts until both a slot and key_length bytes are free, which may take several rounds for a
  // long key. The subtraction cannot wrap, because the caller keeps keys longer than the arena
  // away from here.
  while (cache.slots.size() >= LiveDocumentFrequencyCache::kSlots ||
         cache.key_arena.size() > LiveDocumentFrequencyCache::kArenaBytes - key_length) {
    if (!evict_oldest_live_df_entry(cache)) return Err(cache_failed("invalid cache offsets"));
  }
  const uint64_t offset = cache.key_arena.size();
  cache.key_arena.append(term);
  for (uint16_t f : fields) {
    cache.key_arena.push_back(static_cast<char>(f & 0xff));
    cache.key_arena.push_back(static_cast<char>(f >> 8));
  }
  // The offset was taken before the key was appended, so it marks the key's first byte.
  cache.slots.push_back(LiveDfSlot{offset, term.size(), fields.size(), stamp, df});
  return df;
}

}  // namespace

Result<uint32_t, LexicalExecutionFailure> segment_live_document_frequency(const LexicalRegion& region,
                                                                          const SegmentLiveRows& live,
                                                                          std::string_view term,
                                                                          std::span<const uint16_t> fields,
                                                                          const QueryControl* control,
                                                                          size_t* next_entry) {
  // Equal counts mean no row is dead, so the stored counts can be used without looking at the live
  // bitmap.
  if (live.alive_row_count == region.row_count) return all_alive_frequency(region, term, fields, control, next_entry);
  if (!live.df_cache) {
    auto exact = open_term_field_cursors(region, term, fields, live.alive_rows, control);
    if (!exact.ok()) return Err(exact.error());
    return *exact;
  }
  if (auto stop = poll_query_interruption(control)) return Err(*stop);
  // Tried before the lock, so rare terms neither wait for the cache nor push other entries out of
  // it.
  if (auto decided = try_live_df_from_single_posting(region, term, fields, live.alive_rows)) return *decided;
  const uint64_t key_length = term.size() + 2 * uint64_t{fields.size()};
  auto exact_count = [&]() -> Result<uint32_t, LexicalExecutionFailure> {
    auto exact = open_term_field_cursors(region, term, fields, live.alive_rows, control);
    if (!exact.ok()) return Err(exact.error());
    return *exact;
  };
  // Such a key would not fit even in an empty arena, so it is counted each time and without taking
  // the lock.
  if (key_length > LiveDocumentFrequencyCache::kArenaBytes) return exact_count();

  LiveDocumentFrequencyCache& cache = *live.df_cache;
  auto locked = lock_cache(cache, control);
  if (!locked.ok()) return Err(locked.error());
  std::unique_lock<std::mutex> lock = std::move(locked).value();
  // Set when an earlier holder was left by an exception; the flag is read and written under the
  // lock.
  if (cache.poisoned) return Err(cache_failed("poisoned cache lock"));
  try {
    return cached_frequency(cache, term, fields, key_length, exact_count, control);
  } catch (...) {
    // A fault under the lock may have left the slots and the arena half
    // changed: nobody reads them again.
    cache.poisoned = true;
    throw;
  }
}

// Returns one frequency per term, in the order of the terms. Sources and live rows are paired by
// position, and entries beyond the shorter span are ignored. The first failing segment ends the
// whole call, so partial results are not returned.
Result<std::vector<uint32_t>, LexicalExecutionFailure> resolve_live_document_frequencies(
    std::span<const std::shared_ptr<const LexicalRegion>> sources,
    std::span<const std::shared_ptr<const SegmentLiveRows>> live_rows, std::span<const std::string> terms,
    std::span<const uint16_t> fields, const QueryControl* control) {
  std::vector<uint32_t> out;
  out.reserve(terms.size());
  const size_t n = std::min(sources.size(), live_rows.size());
  // One search position per source, kept across terms so that a lookup can start where the
  // previous term's run ended. Only the all-alive path reads and moves it.
  std::vector<size_t> next_entries(n, 0);
  for (const std::string& term : terms) {
    if (auto stop = poll_query_interruption(control)) return Err(*stop);
    uint32_t df = 0;
    for (size_t i = 0; i < n; ++i) {
      QE_TRY(const uint32_t part, segment_live_document_frequency(*sources[i], *live_rows[i], term, fields, control,
                                                                  &next_entries[i]));
      df = add_saturating_u32(df, part);
    }
    if (auto stop = poll_query_interruption(control)) return Err(*stop);
    out.push_back(df);
  }
  return out;
}

}  // namespace qe
