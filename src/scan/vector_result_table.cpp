/*
 * Records scored rows and finds them again by binary search. Lookup and push both build their
 * entry through the same helper, so a row is searched under the segment, row, version and scope it
 * would be stored with. Pushes append at the end without sorting, while lookups search just the
 * first sorted_prefix entries. A new entry is therefore found only after the caller has sorted it
 * into the prefix and raised that count.
 */
#include "scan/vector_result_table.h"

#include <algorithm>
#include <cstring>

#include "segment/segment_reader.h"
#include "sys/bytes.h"

namespace qe {
namespace {

// Exclusive bound: entries store the row in 32 bits, so 4294967295 is the last row accepted and
// 2^32 would otherwise narrow to row 0.
constexpr uint64_t kMaxTableRow = uint64_t{1} << 32;

// Bytes 8 to 15 form the high half, so they decide the order before bytes 0 to 7 do.
unsigned __int128 doc_id_number(const DocId& id) {
  return (static_cast<unsigned __int128>(load_u64(id.data() + 8)) << 64) | load_u64(id.data());
}

// -1, 0, 1 with absent values first.
template <class T, class Compare>
int compare_optional(const std::optional<T>& a, const std::optional<T>& b, Compare&& compare) {
  // With only b present this gives 0 - 1 = -1, and with both absent 0, so compare never
  // dereferences an empty optional.
  if (!a || !b) return int(a.has_value()) - int(b.has_value());
  return compare(*a, *b);
}

// The distance takes no part, which lets a search key with a placeholder distance equal the
// recorded entry.
int compare_entries(const VectorResultEntry& a, const VectorResultEntry& b) {
  int c = compare_optional(a.segment, b.segment, [](const SegmentId& x, const SegmentId& y) {
    const int m = std::memcmp(x.bytes.data(), y.bytes.data(), x.bytes.size());
    // memcmp defines only the sign of its result, so it is reduced to -1, 0 or 1.
    return (m > 0) - (m < 0);
  });
  if (c != 0) return c;
  if (a.row != b.row) return a.row < b.row ? -1 : 1;
  c = compare_optional(a.version, b.version, [](const DocumentVersion& x, const DocumentVersion& y) {
    const unsigned __int128 ix = doc_id_number(x.doc_id), iy = doc_id_number(y.doc_id);
    if (ix != iy) return ix < iy ? -1 : 1;
    if (x.revision != y.revision) return x.revision < y.revision ? -1 : 1;
    return 0;
  });
  if (c != 0) return c;
  return compare_optional(a.scope, b.scope, [](const ResultScope& x, const ResultScope& y) {
    return x < y ? -1 : (y < x ? 1 : 0);
  });
}

Result<std::optional<DocumentVersion>, QueryError> read_version(const VectorResultTableContext& context,
                                                                 uint64_t row) {
  if (context.versions == nullptr) return std::optional<DocumentVersion>();
  auto region = read_document_versions_region(*context.versions);
  if (!region.ok()) return Err(QueryError::from_store(StoreError::segment(region.error())));
  auto version = document_version_at(*region, row);
  if (!version.ok()) return Err(QueryError::from_store(StoreError::segment(version.error())));
  return *version;
}

// The entry this row would have in the context.
Result<VectorResultEntry, QueryError> entry_for(const VectorResultTableContext& context, uint64_t row,
                                                double distance) {
  if (row >= kMaxTableRow) return Err(QueryError::from_scan(ScanError::window_overflow()));
  QE_TRY(auto version, read_version(context, row));
  VectorResultEntry entry;
  entry.version = version;
  entry.scope = context.scope;
  entry.row = static_cast<uint32_t>(row);
  entry.segment = context.segment;
  entry.distance = distance;
  return entry;
}

}  // namespace

bool vector_result_entry_less(const VectorResultEntry& a, const VectorResultEntry& b) {
  return compare_entries(a, b) < 0;
}

Result<std::optional<double>, QueryError> lookup_row_in_version_table(
    const VectorResultTableContext& context, uint64_t row) {
  // Built before the empty-prefix exit, so a row out of range or an unreadable version is an error
  // even when there is nothing to search.
  QE_TRY(const VectorResultEntry key, entry_for(context, row, 0.0));
  const uint64_t length = context.table == nullptr ? 0 : context.table->size();
  // A null table counts as length 0, so it passes only with a zero prefix, and the next check
  // returns before the table is dereferenced.
  if (context.sorted_prefix > length) return Err(QueryError::from_scan(ScanError::window_overflow()));
  if (context.sorted_prefix == 0) return std::optional<double>();
  const VectorResultEntry* first = context.table->data();
  const VectorResultEntry* last = first + context.sorted_prefix;
  const VectorResultEntry* at = std::lower_bound(first, last, key, vector_result_entry_less);
  // lower_bound yields the first entry not less than the key, which may be a different, larger
  // one, hence the equality test.
  if (at != last && compare_entries(*at, key) == 0) return std::optional<double>(at->distance);
  return std::optional<double>();
}

Result<void, QueryError> push_vector_result_row(VectorResultTableContext& context, uint64_t row,
                                                double distance) {
  QE_TRY(VectorResultEntry entry, entry_for(context, row, distance));
  AccountedVec<VectorResultEntry>& table = *context.table;
  if (table.size() == table.capacity()) {
    const uint64_t length = table.size();
    uint64_t grown = 0;
    if (__builtin_mul_overflow(length, uint64_t{2}, &grown)) grown = kUnlimitedBudget;
    // An empty table asks for 16 entries, a full one of 16 for 32.
    grown = std::max<uint64_t>(16, grown);
    auto bigger = AccountedVec<VectorResultEntry>::create(context.accountant, grown, MemoryComponent::Temporary,
                                                          CapacityOverflow::AllocationFailed);
    if (!bigger.ok()) return Err(QueryError::from_store(std::move(bigger).error()));
    // The old table is replaced only after the copy succeeds, so a failed growth leaves it intact;
    // until then both buffers exist.
    auto moved = bigger->append(table.span());
    if (!moved.ok()) return Err(QueryError::from_store(std::move(moved).error()));
    table = std::move(bigger).value();
  }
  auto pushed = table.push(std::move(entry));
  if (!pushed.ok()) return Err(QueryError::from_store(std::move(pushed).error()));
  return Ok{};
}

}  // namespace qe
