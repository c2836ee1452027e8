// Live document frequencies: how many alive rows of a segment hold a term in
// at least one of the fields a query searches.
//
// The postings of a segment still name its deleted rows, and so do the
// counts stored in its region. A segment whose rows are all alive answers
// from those counts; otherwise a term with a single posting is answered from
// one decoded block, and anything else from an exact walk of the posting
// lists, remembered in a small per-segment cache (64 keys, 4,096 key bytes,
// least recently used out). A cache serves the one set of alive rows it was
// made for and is never invalidated in place: a segment whose alive rows
// change gets a new summary with a new cache.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <roaring/roaring.hh>

#include "fts/control.h"
#include "fts/lexical_execution_failure.h"
#include "fts/lexical_region.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

struct LiveDfSlot {
  uint64_t key_offset = 0;
  uint64_t term_length = 0;
  uint64_t field_count = 0;
  uint64_t stamp = 0;
  uint32_t df = 0;
};

class LiveDocumentFrequencyCache {
 public:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kArenaBytes = 4096;
  static constexpr uint64_t kChargedBytes = 6768;

  // Charges 6,768 bytes to "cache" for the cache's life.
  [[nodiscard]] static Result<std::shared_ptr<LiveDocumentFrequencyCache>, StoreError> create(
      const std::shared_ptr<MemoryAccountant>& accountant);

  // Guarded by `mutex`.
  std::vector<LiveDfSlot> slots;
  std::string key_arena;
  uint64_t use_clock = 0;
  std::mutex mutex;
  bool poisoned = false;

 private:
  std::optional<MemoryReservation> reservation_;
};

// Removes the least recently used slot (the first among equal stamps);
// false when the slots and arena disagree.
[[nodiscard]] bool evict_oldest_live_df_entry(LiveDocumentFrequencyCache& cache);

// A segment's alive rows, their count and their length total (the N and T
// of BM25).
struct SegmentLiveRows {
  ::Roaring alive_rows;
  uint64_t alive_row_count = 0;
  uint64_t alive_length_total = 0;
  std::shared_ptr<LiveDocumentFrequencyCache> df_cache;  // when some but not all rows are alive
};

// Counts the alive rows and sums their lengths; the caller adds the cache
// when needs_live_df_cache says so. `ordinal` names the segment in errors.
[[nodiscard]] Result<SegmentLiveRows, LexicalExecutionFailure> summarize_segment_live_rows(
    const LexicalRegion& region, const ::Roaring& alive, uint64_t ordinal, StopCountdown& countdown);

[[nodiscard]] inline bool needs_live_df_cache(const SegmentLiveRows& live, uint32_t region_rows) {
  return live.alive_row_count > 0 && live.alive_row_count != region_rows;
}

// 0 or 1 when the term has one posting in the fields, none otherwise.
[[nodiscard]] std::optional<uint32_t> try_live_df_from_single_posting(const LexicalRegion& region,
                                                                       std::string_view term,
                                                                       std::span<const uint16_t> fields,
                                                                       const ::Roaring& alive);

// A caller that asks for terms in ascending order may pass `next_entry`, 0
// at first, kept between its calls: the term's entries are then searched
// from the previous term's on (find_term_entry_range_from). The frequency
// is the same.
[[nodiscard]] Result<uint32_t, LexicalExecutionFailure> segment_live_document_frequency(
    const LexicalRegion& region, const SegmentLiveRows& live, std::string_view term,
    std::span<const uint16_t> fields, const QueryControl* control, size_t* next_entry = nullptr);

// One frequency per term, summed over the sources (saturating).
[[nodiscard]] Result<std::vector<uint32_t>, LexicalExecutionFailure> resolve_live_document_frequencies(
    std::span<const std::shared_ptr<const LexicalRegion>> sources,
    std::span<const std::shared_ptr<const SegmentLiveRows>> live_rows, std::span<const std::string> terms,
    std::span<const uint16_t> fields, const QueryControl* control);

}  // namespace qe
