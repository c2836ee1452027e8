/*
 * Builds the heap blocks that carry results to C callers and records each one in a process-wide
 * registry until it is released. A word-arena builder adds up sizes with overflow checks,
 * allocates one zeroed block, writes fixed-size records first and their payloads behind them,
 * stores absolute addresses into the same block, and registers it last. Hits skip the layout step:
 * the vector's own block is handed over. A release must repeat the address, kind, count and
 * generation, and the memory is freed only after the entry has been removed. One mutex guards the
 * entries and the generation counter.
 */
#include "result_arena.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <functional>
#include <unordered_map>

#include "sys/poisonable_mutex.h"

namespace qe {

namespace {

constexpr const char* kRegistryPoisoned = "result allocation registry mutex is poisoned";

// What a release is compared against. Length is the number of records the caller sees, capacity
// the size of the block: three grouped counts with numeric keys have length 3 and a capacity of 24
// words.
struct ArenaEntry {
  ResultArenaKind kind;
  uint64_t capacity;  // elements: words, or 64-byte hits
  uint64_t length;
  uint32_t generation;
};

// The allocator may hand out a freed address again, so an address alone does not identify a
// result. The generation does: a stale release carries the old number and no longer matches the
// new entry.
struct ResultAllocationRegistry {
  PoisonableMutex mutex;
  std::unordered_map<uintptr_t, ArenaEntry> entries;
  uint32_t next_generation = 1;  // 0 once exhausted
};

ResultAllocationRegistry& result_registry() {
  // Allocated once and not deleted, so the registry still exists if a result is released while
  // static objects are being destroyed at exit.
  static ResultAllocationRegistry* r = new ResultAllocationRegistry();
  return *r;
}

// One-shot switch, set through the testing hook, that makes the next attempted shrink of a hit
// block behave as refused.
std::atomic<bool> g_fail_next_shrink{false};

FfiResult<uint32_t> register_entry(void* address, ResultArenaKind kind, uint64_t capacity,
                                   uint64_t length) {
  ResultAllocationRegistry& r = result_registry();
  PoisonGuard guard(r.mutex);
  if (guard.poisoned()) return ffi_err(kRegistryPoisoned, QE_ERR_SYNCHRONIZATION);
  const auto key = reinterpret_cast<uintptr_t>(address);
  // A live block cannot share its address with another, so a hit here means the same block was
  // registered twice or was freed while its entry remained.
  if (r.entries.count(key) != 0)
    return invalid_argument("result allocation is already registered");
  if (r.next_generation == 0)
    return ffi_err("result allocation generations are exhausted", QE_ERR_OUT_OF_MEMORY);
  const uint32_t generation = r.next_generation;
  // The counter moves on only after the insertion succeeds, so a failed one does not use up a
  // generation. Catching the exception here turns it into a status.
  try {
    r.entries.emplace(key, ArenaEntry{kind, capacity, length, generation});
  } catch (const std::bad_alloc&) {
    return ffi_err("result allocation registry allocation failed", QE_ERR_OUT_OF_MEMORY);
  }
  // The last number handed out is UINT32_MAX, after which the counter stays at 0 and registrations
  // are refused. Starting again at 1 could let an old release match a newer result.
  r.next_generation = generation == UINT32_MAX ? 0 : generation + 1;
  return generation;
}

// Removes the entry when it matches exactly; the caller frees the memory
// after the lock is gone.
FfiOutcome unregister_entry(uint64_t address, ResultArenaKind kind, uint64_t count, uint32_t generation) {
  ResultAllocationRegistry& r = result_registry();
  PoisonGuard guard(r.mutex);
  if (guard.poisoned()) return ffi_err(kRegistryPoisoned, QE_ERR_SYNCHRONIZATION);
  auto it = r.entries.find(static_cast<uintptr_t>(address));
  // A mismatch in any field leaves the entry in place, so the result stays valid and can still be
  // released with the right values.
  if (it == r.entries.end() || it->second.kind != kind || it->second.length != count ||
      it->second.generation != generation || it->second.capacity < count)
    return invalid_argument("result was already freed or was not allocated by this ABI");
  r.entries.erase(it);
  return Ok{};
}

FfiResult<HitArena> register_hit_arena(HitVector&& hits, ResultArenaKind kind) {
  // From here this function owns the block and has to free it on every path that does not register
  // it. An empty result is freed at once and gets no entry.
  HitVector::Storage s = hits.take_storage();
  if (s.size == 0) {
    std::free(s.data);
    return HitArena{};
  }
  // Shrink so the arena holds exactly the hits. A refused shrink leaves the
  // original block valid; keep it rather than fail the whole query.
  uint64_t capacity = s.capacity;
  if (s.capacity > s.size) {
    // The switch is consumed only when there is spare capacity to give back; with an exact fit it
    // stays set for a later call.
    void* shrunk = g_fail_next_shrink.exchange(false) ? nullptr
                                                      : std::realloc(s.data, s.size * sizeof(HitRecord));
    if (shrunk != nullptr) {
      s.data = static_cast<HitRecord*>(shrunk);
      capacity = s.size;
    }
  }
  // Registration has to follow the shrink, because realloc may move the block and the address is
  // the registry key.
  auto generation = register_entry(s.data, kind, capacity, s.size);
  if (!generation.ok()) {
    std::free(s.data);
    return Err(std::move(generation).error());
  }
  return HitArena{s.data, s.size, generation.value()};
}

bool add_checked(uint64_t& acc, uint64_t v) { return !__builtin_add_overflow(acc, v, &acc); }
bool mul_checked(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Rounds up to whole words: 8 bytes need 1, 9 need 2, 0 need 0. Adding 7 before dividing would
// overflow for sizes near the 64-bit maximum.
uint64_t words_for(uint64_t bytes) { return bytes / 8 + (bytes % 8 != 0 ? 1 : 0); }

uint64_t address_of(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Copies through memcpy so the write depends on neither the alignment of the target nor the type
// of the memory behind it. Offsets are in bytes.
void put_u32(uint8_t* base, uint64_t at, uint32_t v) { std::memcpy(base + at, &v, 4); }
void put_u64(uint8_t* base, uint64_t at, uint64_t v) { std::memcpy(base + at, &v, 8); }

// Writes a 56-byte attribute value record; a string's bytes go to `strings`.
void write_value(uint8_t* base, uint64_t at, const ResultValue& v, uint32_t column_id, uint8_t*& strings) {
  put_u32(base, at + 0, column_id);
  put_u32(base, at + 4, v.value_type);
  // Each type fills its own slot; the others keep the zeros of the fresh arena.
  switch (v.value_type) {
    case 1: put_u64(base, at + 8, v.u64_value); break;
    case 2: put_u64(base, at + 16, static_cast<uint64_t>(v.i64_value)); break;
    case 3: std::memcpy(base + at + 24, &v.f64_value, 8); break;
    case 4: put_u32(base, at + 32, v.bool_value ? 1 : 0); break;
    case 5:
      // An empty string leaves both address and length at 0.
      if (!v.string_value.empty()) {
        std::memcpy(strings, v.string_value.data(), v.string_value.size());
        put_u64(base, at + 40, address_of(strings));
        put_u64(base, at + 48, v.string_value.size());
        // The cursor is a reference to the builder's own, so the next string written by any later
        // call follows directly.
        strings += v.string_value.size();
      }
      break;
    // An id needs sixteen bytes and takes the unsigned and signed integer slots, first half at 8
    // and second half at 16.
    case 6:
      put_u64(base, at + 8, v.u64_value);
      put_u64(base, at + 16, static_cast<uint64_t>(v.i64_value));
      break;
    default: break;
  }
}

// Must name the same types for which write_value copies string bytes. The builders size their
// arenas with it, and a type counted here as 0 but copied there would run past the end.
uint64_t string_bytes_of(const ResultValue& v) { return v.value_type == 5 ? v.string_value.size() : 0; }

// Takes over the arena: when registration fails it is freed here, so the builders must not free it
// again.
FfiResult<WordArena> register_words(void* arena, uint64_t words, uint64_t length) {
  auto generation = register_result_allocation(arena, words, length);
  if (!generation.ok()) {
    free_word_arena(arena);
    return Err(std::move(generation).error());
  }
  return WordArena{arena, generation.value()};
}

}  // namespace

// Zeroed memory is part of the contract, as the builders skip absent fields and leave their slots
// untouched. A request for 0 words still gets one, so that null can mean failure.
void* allocate_word_arena(uint64_t words) {
  if (words == 0) words = 1;
  if (words > static_cast<uint64_t>(PTRDIFF_MAX) / 8) return nullptr;
  return std::calloc(static_cast<size_t>(words), 8);
}

void free_word_arena(void* arena) { std::free(arena); }

FfiResult<uint32_t> register_result_allocation(void* address, uint64_t capacity_words, uint64_t length) {
  return register_entry(address, ResultArenaKind::Words, capacity_words, length);
}

FfiOutcome release_result_allocation(uint64_t address, uint64_t count, uint32_t generation) {
  // Address 0 with generation 0 stands for an empty result and needs no work; the count is not
  // looked at in that case.
  if (address == 0) {
    if (generation == 0) return Ok{};
    return invalid_argument("empty result has a nonzero allocation generation");
  }
  // The entry goes first and the memory second. If two threads release the same result, only one
  // finds the entry and frees. Freeing first would also let another thread receive the address
  // while the old entry still occupied it.
  QE_TRY_VOID(unregister_entry(address, ResultArenaKind::Words, count, generation));
  free_word_arena(reinterpret_cast<void*>(address));
  return Ok{};
}

FfiOutcome release_hit_arena(uint64_t address, uint64_t count, uint32_t generation, ResultArenaKind kind) {
  // There is no null case here as in the word release: address 0 has no entry and is answered with
  // the error. The kind must match too, so query hits cannot be released as search hits.
  QE_TRY_VOID(unregister_entry(address, kind, count, generation));
  std::free(reinterpret_cast<void*>(address));
  return Ok{};
}

// ---- hits ----

HitVector::~HitVector() { std::free(data_); }

bool HitVector::reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  if (capacity > PTRDIFF_MAX / sizeof(HitRecord)) return false;
  // The records are moved as raw bytes, so HitRecord has to stay trivially copyable. When realloc
  // fails the old block is still valid and owned, and the vector keeps its contents.
  void* grown = std::realloc(data_, capacity * sizeof(HitRecord));
  if (grown == nullptr) return false;
  data_ = static_cast<HitRecord*>(grown);
  capacity_ = capacity;
  return true;
}

bool HitVector::push_back(const HitRecord& hit) {
  // Capacity grows 0, 4, 8, 16 and so on, which keeps the number of reallocations small. On false
  // the hit was not added and the caller must deal with it.
  if (size_ == capacity_ && !reserve(capacity_ < 4 ? 4 : capacity_ * 2)) return false;
  data_[size_++] = hit;
  return true;
}

FfiResult<HitArena> register_hit_arena_for_query(HitVector&& hits) {
  return register_hit_arena(std::move(hits), ResultArenaKind::QueryHits);
}
FfiResult<HitArena> register_hit_arena_for_search(HitVector&& hits) {
  return register_hit_arena(std::move(hits), ResultArenaKind::SearchHits);
}

// ---- grouped counts ----

FfiResult<WordArena> build_grouped_count_arena(uint32_t column_id, const std::vector<GroupedCount>& groups) {
  constexpr const char* kOverflow = "get result arena size overflows";
  // The block holds one 64-byte record per group, a 56-byte value plus an 8-byte count, followed
  // by the key strings. Keys "red" and "blue" need 128 + 7 = 135 bytes, so 17 words, with "red" at
  // offset 128 and "blue" at 131.
  uint64_t bytes = 0;
  for (const GroupedCount& g : groups)
    if (!add_checked(bytes, string_bytes_of(g.key))) return invalid_argument(kOverflow);
  uint64_t records = 0;
  if (!mul_checked(groups.size(), 64, records) || !add_checked(bytes, records))
    return invalid_argument(kOverflow);
  const uint64_t words = words_for(bytes);
  auto* base = static_cast<uint8_t*>(allocate_word_arena(words));
  if (base == nullptr) return ffi_err("grouped count arena allocation failed", QE_ERR_OUT_OF_MEMORY);
  uint8_t* strings = base + records;
  for (size_t i = 0; i < groups.size(); ++i) {
    write_value(base, i * 64, groups[i].key, column_id, strings);
    put_u64(base, i * 64 + 56, groups[i].count);
  }
  // Mirrors the one-word minimum of the allocator. With no groups the block is still registered,
  // with length 0, and has to be released like any other.
  return register_words(base, words == 0 ? 1 : words, groups.size());
}

// ---- snippets ----

FfiResult<WordArena> build_query_snippet_arena(const std::vector<std::optional<SnippetSource>>& snippets) {
  constexpr const char* kInconsistent = "query snippet arena is inconsistent";
  const uint64_t n = snippets.size();
  if (n == 0) return WordArena{};
  uint64_t h = 0, t = 0;
  for (const auto& s : snippets) {
    // An absent snippet adds no ranges or text, but its two fixed records are still counted in the
    // 88 bytes per entry.
    if (!s) continue;
    if (!add_checked(h, s->highlights.size()) || !add_checked(t, s->text.size()))
      return ffi_err(kInconsistent, QE_ERR_INTERNAL);
  }
  uint64_t total = 0, part = 0;
  if (h >= (uint64_t{1} << 60) || !mul_checked(n, 88, total) || !mul_checked(h, 32, part) ||
      !add_checked(total, part) || !add_checked(total, t))
    return ffi_err(kInconsistent, QE_ERR_INTERNAL);
  const uint64_t words = words_for(total);
  auto* base = static_cast<uint8_t*>(allocate_word_arena(words));
  if (base == nullptr) return ffi_err("query snippet arena allocation failed", QE_ERR_OUT_OF_MEMORY);

  // Layout: n records of 48 bytes, n source records of 40, the highlight ranges relative to the
  // snippet, the same ranges in source offsets, then the text. For 2 snippets with 3 highlights
  // and 10 text bytes the parts begin at 0, 96, 176, 224 and 272, and the 282 bytes take 36 words.
  uint8_t* relative = base + 88 * n;
  uint8_t* absolute = relative + 16 * h;
  uint8_t* texts = absolute + 16 * h;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t record = 48 * i;
    const uint64_t source_record = 48 * n + 40 * i;
    // Written before the absent case is skipped, so every source record carries its size of 40
    // even if the rest of it stays zero.
    put_u32(base, source_record, 40);
    const auto& s = snippets[i];
    if (!s) continue;
    const uint64_t start = s->source_start, end = s->source_end, len = s->text.size();
    bool ok = end >= start && end - start == len && s->source_length >= end;
    // The order of the tests matters: start <= hs < he is established first, so he - start cannot
    // wrap below zero.
    for (const auto& [hs, he] : s->highlights)
      ok = ok && start <= hs && hs < he && he - start <= len;
    if (!ok) {
      free_word_arena(base);
      return ffi_err(kInconsistent, QE_ERR_INTERNAL);
    }
    uint8_t* text = nullptr;
    if (len > 0) {
      std::memcpy(texts, s->text.data(), len);
      text = texts;
      texts += len;
    }
    // The addresses are taken before the loop advances the cursors, as they must point at the
    // first range of this snippet.
    uint8_t* rel_ranges = s->highlights.empty() ? nullptr : relative;
    uint8_t* abs_ranges = s->highlights.empty() ? nullptr : absolute;
    for (const auto& [hs, he] : s->highlights) {
      // Each highlight is written twice. In a snippet covering 100 to 120, a highlight at 105 to
      // 110 goes out as 5 to 10 here and unchanged in the absolute area.
      put_u64(relative, 0, hs - start);
      put_u64(relative, 8, he - start);
      put_u64(absolute, 0, hs);
      put_u64(absolute, 8, he);
      relative += 16;
      absolute += 16;
    }
    put_u32(base, record + 0, 1);
    // This word and the next tell whether source text was cut off before and after the snippet.
    // For 100 to 120 of a 500-byte source both are 1; for 0 to 500 both are 0.
    put_u32(base, record + 4, start != 0 ? 1 : 0);
    put_u32(base, record + 8, end < s->source_length ? 1 : 0);
    put_u64(base, record + 16, address_of(text));
    put_u64(base, record + 24, len);
    put_u64(base, record + 32, address_of(rel_ranges));
    put_u64(base, record + 40, s->highlights.size());
    put_u64(base, source_record + 8, start);
    put_u64(base, source_record + 16, end);
    put_u64(base, source_record + 24, address_of(abs_ranges));
    put_u64(base, source_record + 32, s->highlights.size());
  }
  return register_words(base, words, n);
}

// ---- get documents ----

FfiResult<GetArena> build_get_result_arena(const std::vector<std::array<uint8_t, 16>>& requested_ids,
                                           const std::vector<GetDocument>& documents) {
  constexpr const char* kOverflow = "get result arena size overflows";
  const uint64_t n = requested_ids.size();
  // An empty request is an internal error here, so callers have to answer it before building an
  // arena.
  if (n == 0 || documents.size() != n)
    return ffi_err("get result cardinality does not match the nonempty request", QE_ERR_INTERNAL);
  uint64_t a = 0, f = 0, b = 0;
  for (const GetDocument& d : documents) {
    if (!d.found) continue;
    // Once one addition overflows, ok stays false and the remaining sums are skipped; the totals
    // are not used after that.
    bool ok = add_checked(a, d.attributes.size());
    if (d.vector) ok = ok && add_checked(f, d.vector->size());
    if (d.text) ok = ok && add_checked(b, d.text->size());
    if (d.metadata) ok = ok && add_checked(b, d.metadata->size());
    for (const ResultValue& v : d.attributes) ok = ok && add_checked(b, string_bytes_of(v));
    if (!ok) return invalid_argument(kOverflow);
  }
  uint64_t total = 0, attr_bytes = 0, float_bytes = 0;
  if (!mul_checked(n, 104, total) || !mul_checked(a, 56, attr_bytes) || !mul_checked(f, 4, float_bytes) ||
      !add_checked(total, attr_bytes) || !add_checked(total, float_bytes) || !add_checked(total, b))
    return invalid_argument(kOverflow);
  const uint64_t words = words_for(total);
  auto* base = static_cast<uint8_t*>(allocate_word_arena(words));
  if (base == nullptr) return ffi_err("get result arena allocation failed", QE_ERR_OUT_OF_MEMORY);

  // The parts follow in order of falling alignment need, so no padding is required: 104-byte
  // records, 56-byte attributes, 4-byte floats, then plain bytes. One document with 2 attributes
  // and a vector of 3 has its attributes at 104, floats at 216 and bytes at 228.
  uint8_t* attrs = base + 104 * n;
  uint8_t* floats = attrs + attr_bytes;
  uint8_t* bytes = floats + float_bytes;
  uint64_t missing = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const GetDocument& d = documents[i];
    const uint64_t at = 104 * i;
    if (!d.found) {
      if (missing == UINT64_MAX) {
        free_word_arena(base);
        return ffi_err("get missing count overflows", QE_ERR_INTERNAL);
      }
      ++missing;
      // A missing document echoes the id from the request, so the caller can tell which one it
      // was; its found word and payload fields stay zero.
      std::memcpy(base + at + 8, requested_ids[i].data(), 16);
      continue;
    }
    put_u32(base, at, 1);
    std::memcpy(base + at + 8, d.doc_id.data(), 16);
    put_u64(base, at + 24, d.version_field_0);
    put_u64(base, at + 32, d.version_field_1);
    if (d.vector && !d.vector->empty()) {
      std::memcpy(floats, d.vector->data(), d.vector->size() * 4);
      put_u64(base, at + 40, address_of(floats));
      put_u64(base, at + 48, d.vector->size());
      floats += d.vector->size() * 4;
    }
    // Empty and absent text look the same to the caller, with address and length both 0. Vector
    // and metadata are treated alike.
    if (d.text && !d.text->empty()) {
      std::memcpy(bytes, d.text->data(), d.text->size());
      put_u64(base, at + 56, address_of(bytes));
      put_u64(base, at + 64, d.text->size());
      bytes += d.text->size();
    }
    if (d.metadata && !d.metadata->empty()) {
      std::memcpy(bytes, d.metadata->data(), d.metadata->size());
      put_u64(base, at + 72, address_of(bytes));
      put_u64(base, at + 80, d.metadata->size());
      bytes += d.metadata->size();
    }
    if (!d.attributes.empty()) {
      // Points at the first attribute of this document, so it must be stored before the loop moves
      // the cursor on.
      put_u64(base, at + 88, address_of(attrs));
      put_u64(base, at + 96, d.attributes.size());
      for (const ResultValue& v : d.attributes) {
        // String values share the byte area with text and metadata, so within a document the order
        // is text, metadata, then attribute strings. The sizing loop counted all three into the
        // same sum.
        write_value(attrs, 0, v, v.column_id, bytes);
        attrs += 56;
      }
    }
  }
  auto registered = register_words(base, words, n);
  if (!registered.ok()) return Err(std::move(registered).error());
  return GetArena{registered.value().address, registered.value().generation, missing};
}

// ---- verification findings ----

FfiResult<WordArena> build_verify_findings_arena(const std::vector<VerifyFindingRecord>& findings) {
  const uint64_t n = findings.size();
  if (n == 0) return WordArena{};
  uint64_t text = 0;
  for (const VerifyFindingRecord& f : findings)
    if (!add_checked(text, f.subject.size()) || !add_checked(text, f.detail.size()))
      return invalid_argument("verify text bytes overflow");
  uint64_t total = 0;
  if (!mul_checked(n, 48, total) || !add_checked(total, text)) return invalid_argument("verify arena bytes overflow");
  const uint64_t words = words_for(total);
  auto* base = static_cast<uint8_t*>(allocate_word_arena(words));
  if (base == nullptr) return ffi_err("verify result arena allocation failed", QE_ERR_OUT_OF_MEMORY);
  uint8_t* texts = base + 48 * n;
  for (uint64_t i = 0; i < n; ++i) {
    const VerifyFindingRecord& f = findings[i];
    const uint64_t at = 48 * i;
    // Kinds are shifted up by one on the way out, so kind 0 is written as 1.
    put_u32(base, at, f.kind + 1);
    put_u32(base, at + 4, f.flags);
    // Bit 0 of the flags says that the value counts; without it 0 is written whatever the finding
    // holds.
    put_u64(base, at + 8, (f.flags & 1) != 0 ? f.value : 0);
    std::memcpy(texts, f.subject.data(), f.subject.size());
    // Stored even for an empty subject, which then has a non-null address and length 0. With no
    // text left this can be the address just past the last text byte, so readers must go by the
    // length. The detail works the same way.
    put_u64(base, at + 16, address_of(texts));
    put_u64(base, at + 24, f.subject.size());
    texts += f.subject.size();
    std::memcpy(texts, f.detail.data(), f.detail.size());
    put_u64(base, at + 32, address_of(texts));
    put_u64(base, at + 40, f.detail.size());
    texts += f.detail.size();
  }
  return register_words(base, words, n);
}

// ---- snippet source ranges ----

FfiOutcome copy_snippet_source_range(uint64_t address, uint32_t generation, uint64_t count,
                                     uint64_t index, uint8_t* out_tail) {
  ResultAllocationRegistry& r = result_registry();
  PoisonGuard guard(r.mutex);
  if (guard.poisoned()) return ffi_err(kRegistryPoisoned, QE_ERR_SYNCHRONIZATION);
  auto it = r.entries.find(static_cast<uintptr_t>(address));
  if (it == r.entries.end()) return invalid_argument("query snippets are not a live allocation");
  const ArenaEntry& e = it->second;
  // The count must equal the registered length because the position of the source records depends
  // on it; a wrong one would shift the offset computed below.
  if (e.kind != ResultArenaKind::Words || e.generation != generation || index >= count || count != e.length)
    return invalid_argument("invalid query snippet allocation or index");
  // Source records start after all 48-byte records: with 2 snippets, index 1 lies at 96 + 40 =
  // 136. The copy then skips the leading size word and takes 36 bytes, which out_tail must have
  // room for.
  uint64_t offset = 0, part = 0;
  if (!mul_checked(48, count, offset) || !mul_checked(40, index, part) || !add_checked(offset, part))
    return invalid_argument("query snippet source offset overflow");
  uint64_t end = offset;
  uint64_t arena_bytes = 0;
  // The registry does not note which builder made a word arena, so one with another layout can get
  // this far. Comparing with the registered capacity keeps the read inside the block.
  if (!add_checked(end, 40) || !mul_checked(e.capacity, 8, arena_bytes) || end > arena_bytes)
    return invalid_argument("query snippet source range exceeds allocation");
  // The arena stays registered (and allocated) while the lock is held.
  std::memcpy(out_tail, reinterpret_cast<const uint8_t*>(address) + offset + 4, 36);
  return Ok{};
}

namespace testing {
void fail_next_hit_shrink() { g_fail_next_shrink.store(true); }
// Lets a test reach the end of the counter: with UINT32_MAX one more registration succeeds, with 0
// the next one is refused as exhausted.
void set_result_generation_counter(uint32_t next) {
  ResultAllocationRegistry& r = result_registry();
  PoisonGuard guard(r.mutex);
  r.next_generation = next;
}
bool is_registered_result(const void* address) {
  ResultAllocationRegistry& r = result_registry();
  PoisonGuard guard(r.mutex);
  return r.entries.count(reinterpret_cast<uintptr_t>(address)) != 0;
}
}  // namespace testing

}  // namespace qe
