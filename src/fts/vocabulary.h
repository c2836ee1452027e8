// The lexical vocabulary of a lexical index cache: every distinct term of its
// sources once, in byte order, with the fields that hold it and a second
// order by length; and, built on the first phonetic lookup, the phonetic code
// of every term sorted by code.
//
// Query terms that stand for many index terms (prefixes, fuzzy and phonetic
// terms) find their concrete terms here without touching posting data. Both
// tables are built once per cache, under a slot lock that is only ever
// tried (a waiter keeps honouring its own deadline), charged to "cache"
// before they are allocated, and immutable once published.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fts/control.h"
#include "fts/controlled_sort.h"
#include "fts/lexical_region.h"
#include "fts/query_term.h"
#include "scan/query_error.h"
#include "sys/memory.h"
#include "sys/poisonable_mutex.h"
#include "sys/result.h"

namespace qe {

struct VocabularySpan {
  uint64_t term_start = 0;
  uint64_t term_end = 0;
  uint64_t fields_start = 0;
  uint64_t fields_end = 0;
};

struct PhoneticVocabulary {
  std::vector<PhoneticEntry> entries;  // by code, then term index
  MemoryReservation reservation;       // "cache": 16 x terms + 56
  uint32_t format = 1;
};

struct PhoneticSlot {
  PoisonableMutex mutex;  // "phonetic vocabulary cache"
  std::shared_ptr<const PhoneticVocabulary> phonetic;
};

struct LexicalVocabulary {
  explicit LexicalVocabulary(MemoryReservation charge) : reservation(std::move(charge)) {}

  std::vector<VocabularySpan> spans;  // one per term, ascending term order
  std::string term_bytes;             // the terms concatenated in span order
  std::vector<uint16_t> field_ids;    // per term, its fields ascending
  std::vector<TermRange> length_index;  // by length, then start
  MemoryReservation reservation;        // "cache": 48 X + P + 2 N + 144
  mutable PhoneticSlot phonetic_slot;   // filled by the first phonetic lookup

  size_t term_count() const { return spans.size(); }
  std::string_view term(size_t index) const {
    const VocabularySpan& s = spans[index];
    return std::string_view(term_bytes).substr(s.term_start, s.term_end - s.term_start);
  }
  std::string_view range_text(const TermRange& r) const {
    return std::string_view(term_bytes).substr(r.term_start, r.term_end - r.term_start);
  }
  std::span<const uint16_t> fields(size_t index) const {
    const VocabularySpan& s = spans[index];
    return std::span<const uint16_t>(field_ids).subspan(s.fields_start, s.fields_end - s.fields_start);
  }
};

// One per lexical index cache, empty until the first successful build.
struct VocabularySlot {
  PoisonableMutex mutex;  // "lexical vocabulary cache"
  std::shared_ptr<const LexicalVocabulary> vocabulary;
};

inline constexpr uint64_t kVocabularyBaseBytes = 144;
inline constexpr uint64_t kPhoneticVocabularyBaseBytes = 56;

// The slot's vocabulary, built over `sources` (the cache's lexical regions in
// its order) when the slot is still empty. Failures: a stop (interruption
// with partial false), a poisoned slot (Synchronization), or a refused
// charge.
[[nodiscard]] Result<std::shared_ptr<const LexicalVocabulary>, QueryError> get_or_build_lexical_vocabulary(
    VocabularySlot& slot, std::span<const std::shared_ptr<const LexicalRegion>> sources,
    const std::shared_ptr<MemoryAccountant>& accountant, const QueryControl* control);

// The first term that is not before `prefix` (a binary search), and the walk
// forward over the terms that begin with it.
struct VocabularyPrefixIter {
  const LexicalVocabulary* vocabulary = nullptr;
  size_t position = 0;
  std::string_view prefix;
  bool finished = false;
};
[[nodiscard]] VocabularyPrefixIter seek_vocabulary_prefix(const LexicalVocabulary& vocabulary,
                                                          std::string_view prefix);
// The next match (kind 2, weight 1000), none at the end, or a stop.
[[nodiscard]] Result<std::optional<TermExpansion>, InterruptReason> next_vocabulary_prefix_match(
    VocabularyPrefixIter& iter, StopCountdown& countdown);

// The index of the term equal to `term`, none when absent.
[[nodiscard]] std::optional<size_t> find_vocabulary_term(const LexicalVocabulary& vocabulary, std::string_view term);

// Every term whose phonetic code is `code` (1 to 4 bytes), in term order, as
// kind 4 expansions of weight 250. Builds the vocabulary's phonetic table on
// first use.
[[nodiscard]] Result<std::vector<TermExpansion>, QueryError> lookup_phonetic_vocabulary(
    const LexicalVocabulary& vocabulary, const std::shared_ptr<MemoryAccountant>& accountant,
    const QueryControl* control, std::string_view code);

}  // namespace qe
