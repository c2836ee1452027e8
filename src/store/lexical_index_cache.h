// The store's lexical index cache: the lexical sources of one pinned pair of
// snapshot and active segment (one per sealed segment with postings, then
// one for the active segment when a row has text), with each source's live
// rows and row sets, kept in the store so that queries on the same pinned
// state build nothing.
//
// A query whose pair differs rebuilds the record, reusing every sealed
// segment's entry (its live-row summary and document-frequency cache) whose
// metadata, postings and alive rows are unchanged, and the active segment's
// region and entry while the active segment stays. The whole build runs
// under the store's "lexical index cache" lock; a query with a control waits
// for it by polling its stop check every millisecond.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "fts/control.h"
#include "fts/lexical_index_error.h"
#include "fts/lexical_region.h"
#include "fts/live_document_frequency.h"
#include "fts/vocabulary.h"
#include "segment/segment_meta.h"
#include "store/active_segment.h"
#include "store/store_snapshot.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

class Store;

// What a cached entry was built from: a sealed segment's identity and
// postings, or the active segment itself.
struct SealedSourceDescriptor {
  SegmentMeta meta;
  uint64_t postings_length = 0;
  uint64_t postings_checksum = 0;
};
using LexicalSegmentDescriptor = std::variant<SealedSourceDescriptor, std::weak_ptr<const ActiveSegment>>;

struct LexicalSegmentEntry {
  LexicalSegmentDescriptor descriptor;
  std::optional<MemoryReservation> reservation;  // "cache"
  std::shared_ptr<const SegmentLiveRows> live_rows;
  std::shared_ptr<const SegmentRowSets> active_row_sets;  // the active segment only
};

struct LexicalIndexCache {
  std::vector<std::shared_ptr<const LexicalRegion>> sources;
  std::vector<std::shared_ptr<const SegmentLiveRows>> live_rows;
  bool has_df_cache = false;
  std::vector<std::shared_ptr<const SegmentRowSets>> row_sets;
  std::vector<LexicalSourcePin> pins;
  // Sealed entries by SegmentId (big-endian), then the active entry.
  std::vector<std::shared_ptr<const LexicalSegmentEntry>> segment_entries;
  std::optional<MemoryReservation> reservation;  // "cache", or "temporary" for a derived view
  std::shared_ptr<const LexicalIndexCache> base_cache;  // set in a derived view
  // Created empty with the cache and shared by every view derived from it;
  // filled by the first vocabulary build.
  std::shared_ptr<VocabularySlot> vocabulary_slot;
};

// A query's view: the cache itself, or a copy with narrowed row sets.
using LexicalIndexView = LexicalIndexCache;

// The store's slot ("lexical index cache" guards it).
struct LexicalIndexCacheSlot {
  std::weak_ptr<const StoreSnapshot> snapshot;
  std::weak_ptr<const ActiveSegment> active_segment;
  std::shared_ptr<const LexicalIndexCache> cache;
  uint64_t generation = 0;
  bool identity_checked = false;
};

struct LexicalCacheRequest {
  Store* store = nullptr;
  StoreSnapshotRef snapshot;
  ActiveSegmentRef active;
  uint64_t generation = 0;
};

struct LexicalCacheOutcome {
  std::shared_ptr<const LexicalIndexCache> cache;
  bool reused = false;
};

[[nodiscard]] Result<LexicalCacheOutcome, LexicalSourceError> get_or_build_lexical_index_cache(
    const LexicalCacheRequest& request, bool check_identity, const QueryControl* control);

// The first row's identity must be readable in a sealed source with rows.
[[nodiscard]] Result<void, LexicalSourceError> read_sealed_document_versions(SealedSegment& segment, uint32_t rows);

// The active segment's source, none when no row has text; the region is
// encoded once per active segment.
struct ActiveLexicalSource {
  std::shared_ptr<const LexicalRegion> region;
  std::shared_ptr<const LexicalSegmentEntry> entry;
};
[[nodiscard]] Result<std::optional<ActiveLexicalSource>, LexicalSourceError> add_active_lexical_contribution(
    const ActiveSegmentRef& active, const std::vector<std::shared_ptr<const LexicalSegmentEntry>>& previous,
    uint64_t ordinal, const std::shared_ptr<MemoryAccountant>& accountant, StopCountdown& countdown);

}  // namespace qe
