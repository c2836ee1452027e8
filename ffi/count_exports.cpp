// qe_count and qe_count_grouped.
#include <optional>
#include <vector>

#include "export_envelope.h"
#include "filter_record.h"
#include "higher_error_status.h"
#include "qe.h"
#include "query/count_documents.h"
#include "read_documents.h"
#include "record_checks.h"
#include "store/store.h"

namespace qe {
namespace {

constexpr uint32_t kCountRequestPrefix = 40;
constexpr uint32_t kCountResultPrefix = 24;
constexpr uint32_t kGroupedRequestPrefix = 64;
constexpr uint32_t kGroupedResultPrefix = 48;

// The time range of a count request; bounds without the flag are refused.
FfiResult<std::optional<TimeRange>> decode_count_range(const qe_count_request& r) {
  // Without the flag, start 100 and end 0 is an error instead of being silently ignored. With the
  // flag set, the bounds are passed on as given, so 0 and 0 is then a real range and not "no
  // range".
  QE_TRY(bool has_range, decode_zero_or_one_flag(r.has_timestamp_range, "has_timestamp_range"));
  if (!has_range) {
    if (r.timestamp_start != 0 || r.timestamp_end != 0)
      return invalid_argument("count timestamp bounds require has_timestamp_range");
    return std::optional<TimeRange>();
  }
  return std::optional<TimeRange>(TimeRange{r.timestamp_start, r.timestamp_end});
}

}  // namespace
}  // namespace qe

using namespace qe;

// The work is split in two. The checks need only the caller's records and run before the handle is
// resolved, so a bad record is reported even when the handle is bad too. They leave the decoded
// range in a local that the body then reads.
extern "C" QE_API qe_status qe_count(uint64_t handle, const qe_count_request* request, qe_count_result* result) {
  std::optional<TimeRange> range;
  auto checks = [&]() -> FfiOutcome {
    // Comes first because decode_count_range dereferences the request.
    QE_TRY_VOID(check_request_record(request, kCountRequestPrefix));
    QE_TRY_VOID(check_and_clear_result_record(result, kCountResultPrefix));
    QE_TRY(range, decode_count_range(*request));
    return Ok{};
  };
  return run_checked_handle_export(handle, ExportAccess::Read, checks, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY(Store * store, store_of_handle(resolved));
    // The filter is decoded against the store's own columns, so this cannot move into the checks
    // above; a bad filter is reported only once the handle has resolved.
    QE_TRY(std::optional<FilterExpr> filter, decode_filter_record(request->filter, store->schema.columns()));
    auto counted = count_documents(*store, filter, range);
    if (!counted.ok()) return Err(map_query_error_to_status(counted.error()));
    result->count = counted.value().count;
    result->generation = counted.value().generation;
    return Ok{};
  });
}

// Follows the same two stages as qe_count, then converts the groups into records and places them
// in an arena that the result points to.
extern "C" QE_API qe_status qe_count_grouped(uint64_t handle, const qe_count_grouped_request* request,
                                             qe_count_grouped_result* result) {
  std::optional<TimeRange> range;
  auto checks = [&]() -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kGroupedRequestPrefix));
    // The embedded count request has its own head, which is checked separately from the outer one.
    // The outer check must pass first, since this line reads through the request pointer.
    QE_TRY_VOID(check_record_head(&request->count, kCountRequestPrefix));
    QE_TRY_VOID(check_and_clear_result_record(result, kGroupedResultPrefix));
    if (request->reserved != 0) return invalid_argument("grouped count reserved field must be zero");
    // Both ends are inclusive: 1 and QE_MAX_COUNT_GROUPS pass, 0 is refused.
    if (request->group_limit == 0 || request->group_limit > QE_MAX_COUNT_GROUPS)
      return invalid_argument("group_limit must be in 1..=QE_MAX_COUNT_GROUPS");
    QE_TRY(range, decode_count_range(request->count));
    return Ok{};
  };
  return run_checked_handle_export(handle, ExportAccess::Read, checks, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY(Store * store, store_of_handle(resolved));
    QE_TRY(std::optional<FilterExpr> filter, decode_filter_record(request->count.filter, store->schema.columns()));
    auto counted = count_grouped_documents(*store, filter, range, request->group_by_attribute, request->group_limit);
    if (!counted.ok()) return Err(map_query_error_to_status(counted.error()));
    std::vector<GroupedCount> groups;
    groups.reserve(counted.value().groups.size());
    for (GroupEntry& g : counted.value().groups) {
      GroupedCount out;
      out.count = g.count;
      // The value_type tag tells the reader which value field was set: 1 for u64_value, 2 for
      // i64_value, 5 for string_value. A signed key of -3 gives value_type 2 and i64_value -3.
      if (auto* u = std::get_if<uint64_t>(&g.key)) {
        out.key.value_type = 1;
        out.key.u64_value = *u;
      } else if (auto* i = std::get_if<int64_t>(&g.key)) {
        out.key.value_type = 2;
        out.key.i64_value = *i;
      } else {
        out.key.value_type = 5;
        // The string is moved out, so the key in the counted groups must not be read after this. A
        // key of a further type would make std::get throw, which the envelope reports as
        // QE_ERR_PANIC.
        out.key.string_value = std::move(std::get<std::string>(g.key));
      }
      groups.push_back(std::move(out));
    }
    // Built before the result fields are filled in, so a failure here does not publish a group
    // pointer or count.
    QE_TRY(WordArena arena, build_grouped_count_arena(request->group_by_attribute, groups));
    // This is the arena's generation; the generation field below is the one that came with the
    // count. They have different sources and must not be swapped.
    result->abi_reserved = arena.generation;
    result->groups = static_cast<const qe_group_record*>(arena.address);
    result->group_count = groups.size();
    result->null_count = counted.value().null_count;
    result->total_count = counted.value().total_count;
    result->generation = counted.value().generation;
    return Ok{};
  });
}
