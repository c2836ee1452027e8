// Ordered scans: the candidates of one page in timestamp or attribute order.
// Every matching live row is compared under a total order (key, document id,
// sealed before active, segment id, row), and the limit + 1 smallest at or
// after the cursor are kept in a sorted bounded buffer.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "query/document_scan.h"
#include "query/scan_types.h"
#include "segment/column_codecs.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

[[nodiscard]] Result<std::vector<ScanPosition>, QueryError> scan_ordered_by_attribute(const ScanSources& sources,
                                                                                     const ScanOrder& order,
                                                                                     ScanProbe& probe);

// A u64 whose unsigned order is the value order: U64 as is, I64 with its top
// bit flipped, F64 (-0.0 taken as +0.0) by its sign-adjusted bits; none for
// NaN and for a row without a value.
[[nodiscard]] Result<std::optional<uint64_t>, StoreError> compute_scan_order_key(const EncodedColumns& columns,
                                                                                 uint32_t row, uint32_t column_id);

[[nodiscard]] std::strong_ordering compare_ordered_scan_keys(const ScanPosition& a, const ScanPosition& b,
                                                             const ScanOrder& order);


}  // namespace qe
