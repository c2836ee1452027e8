/*
 * Builds sorted term tables from lexical regions and answers prefix, exact and phonetic lookups
 * from them. Records gathered from the regions are sorted, stripped of repeats and packed into one
 * byte string with spans over it, and the phonetic table is later derived from that packed form
 * and kept in a slot inside it. Each build runs while its slot's lock is held, and the slot is
 * filled only after success, so a failed build leaves nothing half made. Sizes are charged to
 * reservations ahead of the large allocations, and the long loops tick a countdown so that a stop
 * can end them.
 */
#include "fts/vocabulary.h"

#include <chrono>
#include <limits>
#include <thread>

#include "fts/phonetic.h"
#include "sys/utf8_check.h"

namespace qe {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Charge for one GatheredTerm: a 16-byte view and a 2-byte field, padded to 24 on a 64-bit
// platform.
constexpr uint64_t kGatheredRecordBytes = 24;
// Most term bytes copied between two ticks of the countdown.
constexpr uint64_t kTermCopyPiece = 4096;

QueryError stopped(InterruptReason reason) { return QueryError::interrupted(reason, false); }

// Takes a slot lock without ever blocking on it: try, check for a stop,
// pause 1 ms, try again. A poisoned lock fails naming it.
Result<PoisonGuard, QueryError> take_slot_lock(PoisonableMutex& mutex, const char* name,
                                               const QueryControl* control) {
  while (true) {
    PoisonGuard guard(mutex, std::try_to_lock);
    if (guard.owns_lock()) {
      if (guard.poisoned()) return Err(QueryError::from_store(StoreError::synchronization(name)));
      return guard;
    }
    // Reached only when the try failed, so a free lock is taken without a poll here. Callers poll
    // again once they hold it.
    if (auto stop = poll_query_interruption(control)) return Err(stopped(*stop));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A gathered (term, field) record; the term borrows its region's bytes.
struct GatheredTerm {
  std::string_view term;
  uint16_t field = 0;
};
// Orders by term, then field. Equal pairs become neighbours, which the removal of repeats needs,
// and each term's fields come out ascending.
struct GatheredTermLess {
  bool operator()(const GatheredTerm& a, const GatheredTerm& b) const {
    if (term_bytes_less(a.term, b.term)) return true;
    if (term_bytes_less(b.term, a.term)) return false;
    return a.field < b.field;
  }
};

// An empty size means that its computation overflowed, and it is reported as an exceeded budget.
// The cache size comes in without the fixed base, which is added here, so passing 0 asks for 144
// bytes.
Result<void, QueryError> resize_vocabulary_reservations(const QueryControl* control, MemoryReservation& temporary,
                                                        MemoryReservation& cache,
                                                        std::optional<uint64_t> temporary_bytes,
                                                        std::optional<uint64_t> cache_bytes) {
  if (auto stop = poll_query_interruption(control)) return Err(stopped(*stop));
  if (!temporary_bytes) return Err(QueryError::from_store(StoreError::budget_exceeded("temporary", kU64Max, kU64Max)));
  if (auto r = temporary.resize(*temporary_bytes); !r) return Err(QueryError::from_store(std::move(r).error()));
  // Tests the sum without computing it: kU64Max - 144 is the largest size accepted, and one more
  // would wrap around once the base is added.
  if (!cache_bytes || *cache_bytes >= kU64Max - kVocabularyBaseBytes + 1)
    return Err(QueryError::from_store(StoreError::budget_exceeded("lexical vocabulary cache", kU64Max, kU64Max)));
  if (auto r = cache.resize(*cache_bytes + kVocabularyBaseBytes); !r)
    return Err(QueryError::from_store(std::move(r).error()));
  return Ok{};
}

std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// Takes optionals so that sums and products can be nested: an overflow anywhere leaves the final
// result empty, and one test at the end is enough.
std::optional<uint64_t> checked_add(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  uint64_t r;
  if (!a || !b || __builtin_add_overflow(*a, *b, &r)) return std::nullopt;
  return r;
}

// Both macros return from the enclosing function, so they fit only where the return type accepts a
// QueryError. next_vocabulary_prefix_match fails with a bare InterruptReason and therefore ticks
// by hand.
#define QE_VOCAB_TICK(countdown)                                          \
  do {                                                                    \
    if (auto qe_stop_ = tick_stop_countdown(countdown)) return Err(stopped(*qe_stop_)); \
  } while (0)
#define QE_VOCAB_POLL(control)                                            \
  do {                                                                    \
    if (auto qe_stop_ = poll_query_interruption(control)) return Err(stopped(*qe_stop_)); \
  } while (0)

// Works in passes: count the records, charge for them, gather, sort, drop repeats, measure the
// result, charge for that, then pack. The order matters because the exact cache size is known only
// after repeats are gone, yet must be charged before the final arrays are reserved.
Result<std::shared_ptr<const LexicalVocabulary>, QueryError> build_lexical_vocabulary(
    std::span<const std::shared_ptr<const LexicalRegion>> sources, const std::shared_ptr<MemoryAccountant>& accountant,
    const QueryControl* control) {
  StopCountdown countdown{control};
  auto cache_reservation = new_memory_reservation(accountant, MemoryComponent::Cache);
  if (!cache_reservation) return Err(QueryError::from_store(std::move(cache_reservation).error()));
  auto temporary = new_memory_reservation(accountant, MemoryComponent::Temporary);
  if (!temporary) return Err(QueryError::from_store(std::move(temporary).error()));
  QE_VOCAB_POLL(control);

  // Counts what the gathering loop will add, so both loops must skip the same null regions. With k
  // = 1000 the temporary charge is 24000 bytes.
  uint64_t k = 0;
  for (const auto& region : sources) {
    if (region == nullptr) continue;
    for (size_t e = 0; e < region->entries.size(); ++e) {
      QE_VOCAB_TICK(countdown);
      ++k;
    }
  }
  const std::optional<uint64_t> temporary_bytes = checked_mul(kGatheredRecordBytes, k);
  // The 0 charges only the fixed base for now, as the number of distinct terms is still unknown.
  if (auto r = resize_vocabulary_reservations(control, *temporary, *cache_reservation, temporary_bytes, 0); !r)
    return Err(std::move(r).error());

  std::vector<GatheredTerm> records;
  records.reserve(k);
  for (const auto& region : sources) {
    if (region == nullptr) continue;
    for (const TermEntry& entry : region->entries) {
      QE_VOCAB_TICK(countdown);
      records.push_back({term_entry_text(*region, entry), entry.field});
    }
  }
  if (auto stop = heapsort_controlled(std::span<GatheredTerm>(records), GatheredTermLess{}, countdown))
    return Err(stopped(*stop));

  // Drop repeated (term, field) pairs in place.
  size_t kept = 0;
  // kept never passes i, so a write cannot overwrite a record still to be read. For (a,1), (a,1),
  // (a,2), (b,1) the second record is dropped and kept ends at 3.
  for (size_t i = 0; i < records.size(); ++i) {
    QE_VOCAB_TICK(countdown);
    if (kept > 0 && records[kept - 1].term == records[i].term && records[kept - 1].field == records[i].field)
      continue;
    records[kept++] = records[i];
  }
  records.resize(kept);
  const uint64_t n = kept;

  // x counts distinct terms and p adds up their bytes, each term once however many fields hold it.
  // The three records (a,1), (a,2), (b,1) give x = 2 and p = 2.
  uint64_t x = 0, p = 0;
  bool p_overflow = false;
  for (size_t i = 0; i < records.size(); ++i) {
    QE_VOCAB_TICK(countdown);
    if (i == 0 || records[i].term != records[i - 1].term) {
      ++x;
      if (__builtin_add_overflow(p, records[i].term.size(), &p)) p_overflow = true;
    }
  }
  // Each term costs 48 bytes, 32 of them for its span and the rest for its length index entry,
  // plus its text and 2 bytes per field id. With x = 2, p = 2 and n = 3 that is 96 + 2 + 6 = 104,
  // or 248 with the base. Too many terms or an overflow leaves the charge empty, and the resize
  // refuses it.
  std::optional<uint64_t> charge;
  if (x < (uint64_t{1} << 59) && !p_overflow)
    charge = checked_add(checked_add(checked_mul(48, x), p), checked_mul(2, n));
  if (auto r = resize_vocabulary_reservations(control, *temporary, *cache_reservation, temporary_bytes, charge); !r)
    return Err(std::move(r).error());

  std::vector<VocabularySpan> spans;
  // The three reserves use the measured counts, so the appends below do not outgrow what was
  // charged.
  spans.reserve(x);
  std::string term_bytes;
  term_bytes.reserve(p);
  std::vector<uint16_t> field_ids;
  field_ids.reserve(n);
  // The header has no increment: the field loop moves i past all records of the current term. It
  // takes at least the record that supplied the term, so the outer loop ends.
  for (size_t i = 0; i < records.size();) {
    QE_VOCAB_TICK(countdown);
    const std::string_view term = records[i].term;
    const uint64_t term_start = term_bytes.size(), fields_start = field_ids.size();
    // Copies in pieces so that a stop is noticed inside a very long term. A term of 10000 bytes
    // takes pieces of 4096, 4096 and 1808, and an empty one copies nothing but still gets a span.
    for (size_t off = 0; off < term.size(); off += kTermCopyPiece) {
      QE_VOCAB_TICK(countdown);
      term_bytes.append(term.substr(off, kTermCopyPiece));
    }
    for (; i < records.size() && records[i].term == term; ++i) {
      QE_VOCAB_TICK(countdown);
      field_ids.push_back(records[i].field);
    }
    // Ends are exclusive. Terms "ab" with fields 1 and 3, then "c" with field 1, give {0, 2, 0, 2}
    // and {2, 3, 2, 3}.
    spans.push_back({term_start, term_bytes.size(), fields_start, field_ids.size()});
  }
  records = {};

  std::vector<TermRange> length_index;
  length_index.reserve(spans.size());
  for (const VocabularySpan& s : spans) {
    QE_VOCAB_TICK(countdown);
    // Only offsets into term_bytes are stored, so the second order holds no copy of the text.
    length_index.push_back({s.term_start, s.term_end});
  }
  if (auto stop = heapsort_controlled(std::span<TermRange>(length_index), TermRangeLengthLess{}, countdown))
    return Err(stopped(*stop));
  QE_VOCAB_POLL(control);

  // The reservation moves into the vocabulary so that the cache charge stays with the tables it
  // pays for.
  auto vocabulary = std::make_shared<LexicalVocabulary>(std::move(cache_reservation).value());
  vocabulary->spans = std::move(spans);
  vocabulary->term_bytes = std::move(term_bytes);
  vocabulary->field_ids = std::move(field_ids);
  vocabulary->length_index = std::move(length_index);
  return std::shared_ptr<const LexicalVocabulary>(std::move(vocabulary));
}

// Gives an entry to each term that is valid UTF-8 and has a non-empty code. The table can
// therefore be shorter than the vocabulary, though its charge covers the full term count.
Result<std::shared_ptr<const PhoneticVocabulary>, QueryError> build_phonetic_vocabulary(
    const LexicalVocabulary& vocabulary, const std::shared_ptr<MemoryAccountant>& accountant,
    const QueryControl* control) {
  StopCountdown countdown{control};
  auto cache_reservation = new_memory_reservation(accountant, MemoryComponent::Cache);
  if (!cache_reservation) return Err(QueryError::from_store(std::move(cache_reservation).error()));
  auto temporary = new_memory_reservation(accountant, MemoryComponent::Temporary);
  if (!temporary) return Err(QueryError::from_store(std::move(temporary).error()));
  QE_VOCAB_POLL(control);

  const uint64_t x = vocabulary.term_count();
  uint64_t longest = 0;
  for (size_t i = 0; i < x; ++i) {
    QE_VOCAB_TICK(countdown);
    longest = std::max<uint64_t>(longest, vocabulary.term(i).size());
  }
  QE_VOCAB_POLL(control);
  std::optional<uint64_t> scratch;
  // The scratch charge follows the longest term, with 8 as the floor: a longest term of 20 bytes
  // gives 2 * 20 + 4 = 44, and one of 3 bytes gives 20.
  if (longest <= (uint64_t{1} << 63) - 1) scratch = checked_add(checked_mul(2, std::max<uint64_t>(longest, 8)), 4);
  if (!scratch) return Err(QueryError::from_store(StoreError::budget_exceeded("temporary", kU64Max, kU64Max)));
  if (auto r = temporary->resize(*scratch); !r) return Err(QueryError::from_store(std::move(r).error()));
  // 1000 terms are charged 16 * 1000 + 56 = 16056 bytes.
  const std::optional<uint64_t> table_bytes = checked_add(checked_mul(16, x), kPhoneticVocabularyBaseBytes);
  if (!table_bytes) return Err(QueryError::from_store(StoreError::budget_exceeded("cache", kU64Max, kU64Max)));
  if (auto r = cache_reservation->resize(*table_bytes); !r) return Err(QueryError::from_store(std::move(r).error()));

  std::vector<PhoneticEntry> entries;
  entries.reserve(x);
  for (size_t i = 0; i < x; ++i) {
    QE_VOCAB_TICK(countdown);
    const std::string_view term = vocabulary.term(i);
    // Such a term is skipped without an error. Prefix and exact lookups still find it, since they
    // compare bytes.
    if (!is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(term.data()), term.size()))) continue;
    QE_VOCAB_POLL(control);
    auto code = encode_phonetic(term, countdown);
    if (!code) return Err(stopped(code.error()));
    if (code->empty()) continue;
    // The code starts as four zeros, so a shorter one stays zero-padded and a longer one is cut to
    // four bytes. lookup_phonetic_vocabulary shapes its query the same way, and the two must agree
    // for codes to compare equal.
    PhoneticEntry entry{i, {}};
    for (size_t c = 0; c < code->size() && c < 4; ++c) entry.code[c] = static_cast<uint8_t>((*code)[c]);
    entries.push_back(entry);
  }
  // The lookup's binary searches need the entries ordered by code.
  if (auto stop = heapsort_controlled(std::span<PhoneticEntry>(entries), PhoneticEntryLess{}, countdown))
    return Err(stopped(*stop));
  QE_VOCAB_POLL(control);
  auto table = std::make_shared<PhoneticVocabulary>(
      PhoneticVocabulary{std::move(entries), std::move(cache_reservation).value(), 1});
  return std::shared_ptr<const PhoneticVocabulary>(std::move(table));
}

}  // namespace

// The lock is held through the build, so callers that arrive meanwhile wait and then find the slot
// filled. Once it is filled, `sources` is not looked at again. A failed build leaves it empty, and
// the next caller starts over.
Result<std::shared_ptr<const LexicalVocabulary>, QueryError> get_or_build_lexical_vocabulary(
    VocabularySlot& slot, std::span<const std::shared_ptr<const LexicalRegion>> sources,
    const std::shared_ptr<MemoryAccountant>& accountant, const QueryControl* control) {
  QE_VOCAB_POLL(control);
  auto guard = take_slot_lock(slot.mutex, "lexical vocabulary cache", control);
  if (!guard) return Err(std::move(guard).error());
  // The wait for the lock may have been long, so a caller stopped meanwhile gets the interruption
  // even if the vocabulary is ready.
  QE_VOCAB_POLL(control);
  if (slot.vocabulary) return slot.vocabulary;
  auto built = build_lexical_vocabulary(sources, accountant, control);
  if (!built) return Err(std::move(built).error());
  slot.vocabulary = *built;
  return std::move(built).value();
}

// The result keeps a pointer to the vocabulary and a view of the prefix, so both must outlive it.
// When every term is before the prefix, or there are none, position equals term_count().
VocabularyPrefixIter seek_vocabulary_prefix(const LexicalVocabulary& vocabulary, std::string_view prefix) {
  const size_t x = vocabulary.term_count();
  size_t position = 0;
  if (x > 0) {
    size_t size = x, base = 0;
    // Keeps base at 0 or at a term before the prefix while the range shrinks to one. Seeking "d"
    // in a, b, c, d, e moves base to 2, leaves it there for sizes 3 and 2, and the last comparison
    // then gives position 3.
    while (size > 1) {
      const size_t half = size / 2, mid = base + half;
      if (term_bytes_less(vocabulary.term(mid), prefix)) base = mid;
      size -= half;
    }
    position = term_bytes_less(vocabulary.term(base), prefix) ? base + 1 : base;
  }
  return VocabularyPrefixIter{&vocabulary, position, prefix, false};
}

Result<std::optional<TermExpansion>, InterruptReason> next_vocabulary_prefix_match(VocabularyPrefixIter& iter,
                                                                                   StopCountdown& countdown) {
  if (iter.finished || iter.vocabulary == nullptr || iter.position >= iter.vocabulary->term_count())
    return std::optional<TermExpansion>();
  const std::string_view term = iter.vocabulary->term(iter.position++);
  // Terms are in byte order, so those sharing the prefix are adjacent and the first miss ends the
  // walk for good. An empty prefix matches every term.
  if (!term.starts_with(iter.prefix)) {
    iter.finished = true;
    return std::optional<TermExpansion>();
  }
  if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
  return std::optional<TermExpansion>(TermExpansion{std::string(term), TermExpansion::kPrefix, 0, kFullWeight});
}

// An equal term can only be at the position sought, because longer terms with the same beginning
// sort after it: "car" comes before "card".
std::optional<size_t> find_vocabulary_term(const LexicalVocabulary& vocabulary, std::string_view term) {
  const VocabularyPrefixIter at = seek_vocabulary_prefix(vocabulary, term);
  if (at.position < vocabulary.term_count() && vocabulary.term(at.position) == term) return at.position;
  return std::nullopt;
}

Result<std::vector<TermExpansion>, QueryError> lookup_phonetic_vocabulary(
    const LexicalVocabulary& vocabulary, const std::shared_ptr<MemoryAccountant>& accountant,
    const QueryControl* control, std::string_view code) {
  QE_VOCAB_POLL(control);
  std::shared_ptr<const PhoneticVocabulary> table;
  {
    // The block limits the lock to fetching or building the table. The search below runs unlocked
    // on a shared pointer, which keeps the table alive even if the slot is given another one.
    PhoneticSlot& slot = vocabulary.phonetic_slot;
    auto guard = take_slot_lock(slot.mutex, "phonetic vocabulary cache", control);
    if (!guard) return Err(std::move(guard).error());
    QE_VOCAB_POLL(control);
    // A table of another format is rebuilt and replaced, just as a missing one is built.
    if (slot.phonetic && slot.phonetic->format == 1) {
      table = slot.phonetic;
    } else {
      auto built = build_phonetic_vocabulary(vocabulary, accountant, control);
      if (!built) return Err(std::move(built).error());
      slot.phonetic = *built;
      table = std::move(built).value();
    }
  }
  StopCountdown countdown{control};
  QE_VOCAB_POLL(control);
  std::array<uint8_t, 4> query{};
  for (size_t c = 0; c < code.size() && c < 4; ++c) query[c] = static_cast<uint8_t>(code[c]);
  const auto& entries = table->entries;
  // Finds the run of equal codes with two binary searches. The second starts at lo, where no
  // smaller code remains, so its equality test is true first and false after. For codes A, B, B, C
  // and query B, lo is index 1 and hi is index 3.
  auto lo = std::partition_point(entries.begin(), entries.end(),
                                 [&](const PhoneticEntry& e) { return e.code < query; });
  auto hi = std::partition_point(lo, entries.end(), [&](const PhoneticEntry& e) { return e.code == query; });
  std::vector<TermExpansion> out;
  out.reserve(4);
  for (auto it = lo; it != hi; ++it) {
    QE_VOCAB_TICK(countdown);
    out.push_back(TermExpansion{std::string(vocabulary.term(it->term_index)), TermExpansion::kPhonetic, 0, 250});
  }
  QE_VOCAB_POLL(control);
  return out;
}

}  // namespace qe
