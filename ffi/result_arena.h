// Result arenas: the library-owned memory that variable-size results are
// handed to the host in, and the process-wide registry that every release
// function consults, so a double, foreign or mismatched release is refused
// instead of corrupting memory.
//
// Each arena is one contiguous, zero-filled block entered in the registry
// under its address with its kind (words, query hits, search hits), capacity,
// length and a u32 allocation generation (never 0; 0 in a record means "no
// arena").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi_error.h"

namespace qe {

enum class ResultArenaKind : uint8_t { Words, QueryHits, SearchHits };

// Enters a word arena (capacity in 8-byte words, length = the element count
// the host is told) and returns its generation. The arena must come from
// allocate_word_arena.
[[nodiscard]] FfiResult<uint32_t> register_result_allocation(void* address, uint64_t capacity_words,
                                                             uint64_t length);
// Checks a word arena against its entry and frees it. Address 0 succeeds
// when the generation is 0.
[[nodiscard]] FfiOutcome release_result_allocation(uint64_t address, uint64_t count, uint32_t generation);

// A zero-filled block of `words` 8-byte words (at least one), or null.
[[nodiscard]] void* allocate_word_arena(uint64_t words);
void free_word_arena(void* arena);

// One 64-byte hit record; its fields are the query drivers'.
struct alignas(8) HitRecord {
  std::array<uint8_t, 64> bytes{};
};
static_assert(sizeof(HitRecord) == 64);

// The growable vector of hits that the query drivers fill. Its storage is
// handed over to the hit arena without copying.
class HitVector {
 public:
  HitVector() = default;
  HitVector(HitVector&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  HitVector& operator=(HitVector&&) = delete;
  HitVector(const HitVector&) = delete;
  ~HitVector();

  // False when memory cannot be had; the vector is then unchanged.
  [[nodiscard]] bool reserve(size_t capacity);
  [[nodiscard]] bool push_back(const HitRecord& hit);
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  HitRecord* data() { return data_; }

  // Hands the malloc'ed block over and leaves the vector empty.
  struct Storage {
    HitRecord* data;
    size_t size;
    size_t capacity;
  };
  Storage take_storage() {
    return {std::exchange(data_, nullptr), std::exchange(size_, 0), std::exchange(capacity_, 0)};
  }

 private:
  HitRecord* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct HitArena {
  void* address = nullptr;
  uint64_t count = 0;
  uint32_t generation = 0;
};

// An empty vector gives address 0, count 0, generation 0 and registers
// nothing. Otherwise the block is shrunk to its length (when the shrink
// fails the larger block is kept: it is still a valid arena) and registered.
[[nodiscard]] FfiResult<HitArena> register_hit_arena_for_query(HitVector&& hits);
[[nodiscard]] FfiResult<HitArena> register_hit_arena_for_search(HitVector&& hits);

struct WordArena {
  void* address = nullptr;
  uint32_t generation = 0;
};

// A typed value of a result (attribute values of a get, keys of a group).
struct ResultValue {
  uint32_t column_id = 0;
  uint32_t value_type = 0;  // 1 U64, 2 I64, 3 F64, 4 Bool, 5 string, 6 Id128
  uint64_t u64_value = 0;   // Id128: first word
  int64_t i64_value = 0;    // Id128: second word
  double f64_value = 0;
  bool bool_value = false;
  std::string string_value;
};

struct GroupedCount {
  ResultValue key;  // U64, I64 or string; column id is set by the builder
  uint64_t count = 0;
};
[[nodiscard]] FfiResult<WordArena> build_grouped_count_arena(uint32_t column_id,
                                                             const std::vector<GroupedCount>& groups);

struct SnippetSource {
  std::string text;
  uint32_t source_start = 0;
  uint32_t source_end = 0;
  uint64_t source_length = 0;
  std::vector<std::pair<uint32_t, uint32_t>> highlights;  // source offsets
};
// One entry per hit, absent for a hit without snippet. No hits: no arena.
[[nodiscard]] FfiResult<WordArena> build_query_snippet_arena(
    const std::vector<std::optional<SnippetSource>>& snippets);

struct GetDocument {
  bool found = false;
  std::array<uint8_t, 16> doc_id{};
  uint64_t version_field_0 = 0;
  uint64_t version_field_1 = 0;
  std::optional<std::vector<float>> vector;
  std::optional<std::string> text;
  std::optional<std::string> metadata;
  std::vector<ResultValue> attributes;
};
struct GetArena {
  void* address = nullptr;
  uint32_t generation = 0;
  uint64_t missing_count = 0;
};
[[nodiscard]] FfiResult<GetArena> build_get_result_arena(
    const std::vector<std::array<uint8_t, 16>>& requested_ids, const std::vector<GetDocument>& documents);

struct VerifyFindingRecord {
  uint32_t kind = 0;  // the finding's kind number (written as kind + 1)
  uint32_t flags = 0;
  uint64_t value = 0;
  std::string subject;
  std::string detail;
};
[[nodiscard]] FfiResult<WordArena> build_verify_findings_arena(const std::vector<VerifyFindingRecord>& findings);

// Checks a hit arena against its entry (kind, count, generation) and frees it.
[[nodiscard]] FfiOutcome release_hit_arena(uint64_t address, uint64_t count, uint32_t generation,
                                           ResultArenaKind kind);

// Under the registry lock: finds the live word arena of a snippets record,
// checks generation, index and count, and copies bytes 4 to 39 of source
// range record `index` into `out_tail` (36 bytes).
[[nodiscard]] FfiOutcome copy_snippet_source_range(uint64_t address, uint32_t generation, uint64_t count,
                                                   uint64_t index, uint8_t* out_tail);

// Test support.
namespace testing {
// The next hit-arena shrink fails as if the allocator had refused it.
void fail_next_hit_shrink();
// Sets the registry's generation counter (to reach exhaustion quickly).
void set_result_generation_counter(uint32_t next);
// Whether `address` is a live entry of the registry.
bool is_registered_result(const void* address);
}  // namespace testing

}  // namespace qe
