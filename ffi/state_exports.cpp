// qe_state, qe_stats and qe_schema_column: read-only looks at an open store.
// None takes the handle's writer mutex. Each checks its output record before
// the handle, so a bad output record is reported even for an invalid handle,
// and writes the output only on success.
#include <cstring>

#include "export_envelope.h"
#include "handle_registry.h"
#include "opened_store.h"
#include "qe.h"
#include "record_checks.h"
#include "segment/column_type.h"
#include "store/store.h"
#include "store/store_state.h"
#include "store_error_status.h"

namespace qe {
namespace {

// Answers questions about an open store by copying values into fixed C records. The three exports
// share run_output_first_export, which puts the output check ahead of the handle work. Each body
// then finds the store, gathers its values and fills the record as its last step. The schema
// lookup also serves a name buffer supplied by the caller, which it fills before the record.
constexpr uint32_t kStateResultPrefix = 16;
constexpr uint32_t kStatsResultPrefix = 144;
constexpr uint32_t kSchemaColumnResultPrefix = 40;

// The output check first, inside the envelope; its failure is recorded like
// the export's own.
template <class Body>
uint32_t run_output_first_export(uint64_t handle, const void* output, uint32_t prefix, Body&& body) noexcept {
  return run_checked_handle_export(
      handle, ExportAccess::Read, [&] { return check_output_record(output, prefix); }, std::forward<Body>(body));
}

}  // namespace
}  // namespace qe

using namespace qe;

extern "C" QE_API qe_status qe_state(uint64_t handle, qe_state_result* result) {
  return run_output_first_export(handle, result, kStateResultPrefix, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY(Store * store, store_of_handle(resolved));
    auto state = read_store_state_byte(*store);
    if (!state.ok()) return Err(map_store_error_to_status(state.error()));
    result->abi_reserved = 0;
    result->state = state.value();
    result->reserved = 0;
    return Ok{};
  });
}

extern "C" QE_API qe_status qe_stats(uint64_t handle, qe_stats_result* result) {
  return run_output_first_export(handle, result, kStatsResultPrefix, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY(Store * store, store_of_handle(resolved));
    auto collected = collect_store_memory_stats(*store);
    if (!collected.ok()) return Err(map_store_error_to_status(collected.error()));
    // Refers into the collected value, which has to stay alive until the copies below are done.
    const MemoryReport& r = collected.value().report;
    result->abi_reserved = 0;
    result->accounted_bytes = r.total_charged;
    result->mapped_bytes = r.mapped_bytes_counter;
    result->resident_bytes = r.resident_mapped_bytes;
    result->snapshot_mapped_bytes = r.segment_mapped_bytes;
    result->active_segment_bytes = r.active_owned_bytes;
    result->active_rows = r.active_rows;
    result->active_deleted_rows = r.active_deleted_rows;
    result->deleted_rows_bytes = r.deleted_row_list_bytes;
    result->wal_bytes = r.wal_component;
    result->cache_bytes = r.cache_component;
    result->temporary_bytes = r.temporary_component;
    result->query_pool_bytes = r.query_pool_component;
    result->writer_resources = r.writer_resources;
    result->pinned_read_views = collected.value().pinned_read_views;
    result->snapshot_references = r.snapshot_sharers;
    result->phys_footprint = r.physical_footprint;
    // A footprint of 0 is reported as not valid: 0 gives flag 0, while 4096 gives flag 1. The host
    // should read the flag before it uses the number.
    result->phys_footprint_valid = r.physical_footprint != 0 ? 1 : 0;
    result->reserved = 0;
    return Ok{};
  });
}

extern "C" QE_API qe_status qe_schema_column(uint64_t handle, uint64_t index, uint8_t* name_buffer,
                                             uint64_t name_buffer_len, qe_schema_column_result* result) {
  return run_output_first_export(
      handle, result, kSchemaColumnResultPrefix, [&](ResolvedHandle& resolved) -> FfiOutcome {
        QE_TRY(Store * store, store_of_handle(resolved));
        const auto& columns = store->schema.columns();
        // The column with id 0 is not counted as an attribute. The test for an empty list keeps
        // the unsigned 0 - 1 from wrapping to a huge count.
        const uint64_t attribute_count = columns.empty() ? 0 : columns.size() - 1;
        // An index equal to the count is accepted and finds no column. With columns ts, a and b
        // the count is 2: index 0 gives a, 1 gives b, 2 gives zeroed column fields along with the
        // count, and 3 is an error.
        if (index > attribute_count) return invalid_argument("schema index out of range");
        const ColumnDefinition* found = nullptr;
        uint64_t seen = 0;
        for (const ColumnDefinition& column : columns) {
          if (column.id == 0) continue;  // "ts"
          // Counts only the columns that were not skipped, so the index is a position among the
          // attributes in schema order, not a column id.
          if (seen++ == index) {
            found = &column;
            break;
          }
        }
        const uint64_t name_len = found ? found->name.size() : 0;
        // A buffer length of 0 asks for the figures alone, and the pointer may then be null. A
        // host can call once to learn name_len and again with a buffer of that size. The copy adds
        // no terminator, so the host must go by name_len.
        if (name_buffer_len != 0) {
          if (name_buffer == nullptr || name_buffer_len > kMaxInputBytes || name_buffer_len < name_len)
            return invalid_argument("schema name buffer is null or too small");
          if (name_len != 0) std::memcpy(name_buffer, found->name.data(), name_len);
        }
        result->abi_reserved = 0;
        result->attribute_count = attribute_count;
        result->name_len = name_len;
        result->attribute_id = found ? found->id : 0;
        result->attribute_type = found ? column_type_code(found->column_type) : 0;
        result->nullable = found && found->nullable ? 1 : 0;
        return Ok{};
      });
}
