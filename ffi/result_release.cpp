// The release functions of the result records and
// qe_query_snippet_source_ranges. Each checks the record against the result
// registry before anything is freed; on success every prefix byte after
// abi_size is zeroed, so a repeated release finds an empty record.
#include <cstring>

#include "export_envelope.h"
#include "record_checks.h"
#include "result_arena.h"
#include "sys/bytes.h"

namespace qe {

namespace {

// Reads the start that these host records share, at fixed byte offsets: abi_size at 0, generation
// at 4, address at 8, count at 16. Both release helpers work through it, so one routine can serve
// records of different types. It owns nothing and checks nothing itself: check_pointer makes it,
// and only from a non-null, 8-byte aligned pointer.
struct RecordView {
  uint8_t* bytes;
  uint32_t abi_size() const { return load_u32(bytes); }
  uint32_t generation() const { return load_u32(bytes + 4); }
  uint64_t address() const { return load_u64(bytes + 8); }
  uint64_t count() const { return load_u64(bytes + 16); }
  // Zeroes bytes 4 to prefix - 1 and leaves abi_size as it was. With a prefix of 24 that is 20
  // bytes, which covers generation, address and count.
  void clear_prefix(uint32_t prefix) { std::memset(bytes + 4, 0, prefix - 4); }
};

// Null and alignment are tested before a single byte is read, because the fields are then loaded
// straight from the host's memory. The caller supplies both messages so that each export names its
// own record.
FfiResult<RecordView> check_pointer(void* record, const char* null_message, const char* misaligned_message) {
  if (record == nullptr) return invalid_argument(null_message);
  if (reinterpret_cast<uintptr_t>(record) % 8 != 0) return invalid_argument(misaligned_message);
  return RecordView{static_cast<uint8_t*>(record)};
}

// The first five rows: an abi_size of 0 is accepted as already released when
// the arena fields are empty.
struct LenientRelease {
  const char* null_message;
  const char* misaligned_message;
  const char* zero_sized_message;
  const char* disagree_message;
  uint32_t prefix;
  bool hits;  // query or search hits rather than a word arena
  // Read only when hits is true. The word-arena rows pass Words just to fill the field, since
  // release_result_allocation takes no kind.
  ResultArenaKind kind;
};

// Frees what the record holds, or succeeds without freeing when it is empty. A refusal returns
// before clear_prefix, so a refused record keeps its fields. After a success, a second call finds
// address, count and generation all 0 and succeeds again, unlike release_strict.
FfiOutcome release_lenient(void* record, const LenientRelease& rule) {
  QE_TRY(RecordView r, check_pointer(record, rule.null_message, rule.misaligned_message));
  // Handled ahead of check_record_size, which is given the full prefix to check against. This lets
  // a host release a record that it only zero-initialised.
  if (r.abi_size() == 0) {
    if (r.address() == 0 && r.count() == 0) return Ok{};
    return invalid_argument(rule.zero_sized_message);
  }
  QE_TRY_VOID(check_record_size(record, rule.prefix));
  const uint64_t address = r.address(), count = r.count();
  const uint32_t generation = r.generation();
  // Address and count must be both zero or both nonzero: address 0 with count 5 is refused, and so
  // is a real address with count 0. A result that keeps an arena for zero rows therefore cannot be
  // released through this helper.
  if ((address == 0) != (count == 0)) return invalid_argument(rule.disagree_message);
  if (address == 0) {
    if (generation != 0) return invalid_argument("empty result has a nonzero allocation generation");
  } else if (rule.hits) {
    QE_TRY_VOID(release_hit_arena(address, count, generation, rule.kind));
  } else {
    QE_TRY_VOID(release_result_allocation(address, count, generation));
  }
  // Reached for an empty record too. For a full one it must follow the release, because clearing
  // first would lose the address the host needs to try again after a refusal.
  r.clear_prefix(rule.prefix);
  return Ok{};
}

// The last three rows: a record without an arena is refused.
FfiOutcome release_strict(void* record, const char* null_message, const char* misaligned_message,
                          uint32_t prefix, const char* empty_message, bool is_get) {
  QE_TRY(RecordView r, check_pointer(record, null_message, misaligned_message));
  QE_TRY_VOID(check_record_size(record, prefix));
  // Only a get result must also have a nonzero count. An empty scan page owns a one-word arena
  // with length 0, so for it address nonzero and count 0 is valid and still has to be freed.
  if (r.address() == 0 || (is_get && r.count() == 0)) return invalid_argument(empty_message);
  // Byte 24 of a get record holds its missing count, which cannot exceed the documents returned: 4
  // missing out of 3 is refused. The test comes before the release, so a refused record still has
  // its arena.
  if (is_get && load_u64(r.bytes + 24) > r.count())
    return invalid_argument("get result missing count exceeds document count");
  QE_TRY_VOID(release_result_allocation(r.address(), r.count(), r.generation()));
  r.clear_prefix(prefix);
  return Ok{};
}

}  // namespace

}  // namespace qe

using namespace qe;

extern "C" QE_API qe_status qe_query_result_free(qe_query_result* result) {
  return run_global_export([&] {
    return release_lenient(result, {"query result pointer is null", "query result pointer is misaligned",
                                    "zero-sized query result contains an allocation",
                                    "result pointer and length disagree", 128, true,
                                    ResultArenaKind::QueryHits});
  });
}

extern "C" QE_API qe_status qe_search_result_free(qe_search_result* result) {
  return run_global_export([&] {
    return release_lenient(result, {"search result pointer is null", "search result pointer is misaligned",
                                    "zero-sized search result contains an allocation",
                                    "result pointer and length disagree", 112, true,
                                    ResultArenaKind::SearchHits});
  });
}

extern "C" QE_API qe_status qe_query_snippets_free(qe_query_snippets* snippets) {
  return run_global_export([&] {
    return release_lenient(snippets, {"query snippets pointer is null", "query snippets pointer is misaligned",
                                      "zero-sized query snippets contain an allocation",
                                      "query snippets pointer and count disagree", 24, false,
                                      ResultArenaKind::Words});
  });
}

extern "C" QE_API qe_status qe_namespace_list_result_free(qe_namespace_list_result* result) {
  return run_global_export([&] {
    return release_lenient(result, {"namespace list result pointer is null",
                                    "namespace list result pointer is misaligned",
                                    "zero-sized namespace list result contains an allocation",
                                    "namespace result pointer and entry count disagree", 24, false,
                                    ResultArenaKind::Words});
  });
}

extern "C" QE_API qe_status qe_verify_result_free(qe_verify_result* result) {
  return run_global_export([&] {
    return release_lenient(result, {"verify result pointer is null", "verify result pointer is misaligned",
                                    "zero-sized verify result contains an allocation",
                                    "verify result pointer and finding count disagree", 48, false,
                                    ResultArenaKind::Words});
  });
}

extern "C" QE_API qe_status qe_count_grouped_result_free(qe_count_grouped_result* result) {
  return run_global_export([&] {
    return release_strict(result, "grouped count result pointer is null",
                          "grouped count result pointer is misaligned", 48,
                          "grouped count result was already freed or contains no arena", false);
  });
}

// The one caller that passes is_get as true, which turns on the count and missing-count tests.
extern "C" QE_API qe_status qe_get_result_free(qe_get_result* result) {
  return run_global_export([&] {
    return release_strict(result, "get result pointer is null", "get result pointer is misaligned", 40,
                          "get result was already freed or contains no arena", true);
  });
}

// Passes is_get as false so that a page without rows can be released.
extern "C" QE_API qe_status qe_scan_result_free(qe_scan_result* result) {
  return run_global_export([&] {
    return release_strict(result, "scan result pointer is null", "scan result pointer is misaligned", 64,
                          "scan result was already freed or contains no arena", false);
  });
}

extern "C" QE_API qe_status qe_query_snippet_source_ranges(const qe_query_snippets* snippets,
                                                           uint64_t hit_index,
                                                           qe_snippet_source_ranges* out) {
  return run_global_export([&]() -> FfiOutcome {
    // The output record is checked and zeroed before the snippets record is looked at, so once
    // this check passes, a later failure leaves zeros after abi_size instead of old ranges.
    QE_TRY_VOID(check_output_record(out, 40));
    auto* out_bytes = reinterpret_cast<uint8_t*>(out);
    std::memset(out_bytes + 4, 0, 36);
    if (snippets == nullptr || reinterpret_cast<uintptr_t>(snippets) % 8 != 0)
      return invalid_argument("query snippets pointer is null or misaligned");
    QE_TRY_VOID(check_record_size(snippets, 24));
    // Same offsets as RecordView: generation at 4, address at 8, count at 16. They are only passed
    // on; the arena memory is read inside copy_snippet_source_range, under the registry lock.
    const auto* s = reinterpret_cast<const uint8_t*>(snippets);
    // Holds bytes 4 to 39 of the 40-byte record until the lookup has succeeded, so that a refused
    // lookup puts nothing into the host's record.
    uint8_t tail[36];
    QE_TRY_VOID(copy_snippet_source_range(load_u64(s + 8), load_u32(s + 4), load_u64(s + 16), hit_index, tail));
    std::memcpy(out_bytes + 4, tail, 36);
    return Ok{};
  });
}
