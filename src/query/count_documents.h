// Counts and grouped counts of the live documents that match an optional
// filter and time range, exact for one pinned view. A count adds the
// cardinalities of the per-segment selections and never visits rows; a
// grouped count reads the grouping column of each selected row once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <roaring/roaring.hh>

#include "query/filter_expr.h"
#include "scan/query_error.h"
#include "segment/column_codecs.h"
#include "sys/result.h"

namespace qe {

class Store;

inline constexpr uint64_t kMaxCountGroups = 65536;

struct CountOutcome {
  uint64_t count = 0;
  uint64_t generation = 0;
};

[[nodiscard]] Result<CountOutcome, QueryError> count_documents(Store& store, const std::optional<FilterExpr>& filter,
                                                               const std::optional<TimeRange>& range);

enum class GroupKeyKind : uint8_t { U64, I64, String };

// Distinct keys and their counts, in key order (strings byte by byte, a
// proper prefix first).
struct GroupAccumulator {
  GroupKeyKind kind = GroupKeyKind::U64;
  std::map<uint64_t, uint64_t> u64_keys;
  std::map<int64_t, uint64_t> i64_keys;
  std::map<std::string, uint64_t> string_keys;
  uint64_t size() const { return u64_keys.size() + i64_keys.size() + string_keys.size(); }
};

struct GroupEntry {
  std::variant<uint64_t, int64_t, std::string> key;
  uint64_t count = 0;
};

struct GroupedCountOutcome {
  std::vector<GroupEntry> groups;  // ascending key order
  uint64_t null_count = 0;
  uint64_t total_count = 0;
  uint64_t generation = 0;
};

[[nodiscard]] Result<GroupedCountOutcome, QueryError> count_grouped_documents(
    Store& store, const std::optional<FilterExpr>& filter, const std::optional<TimeRange>& range,
    uint32_t group_by_attribute, uint64_t group_limit);

// Adds the selected rows of one segment's columns to the accumulator and
// returns the segment's null rows (a null in a required column is corruption).
[[nodiscard]] Result<uint64_t, QueryError> count_groups_in_segment(GroupAccumulator& groups,
                                                                   const EncodedColumns& columns,
                                                                   const ::Roaring& rows, uint32_t group_by_attribute,
                                                                   bool nullable, uint64_t group_limit);

[[nodiscard]] Result<std::vector<GroupEntry>, StoreError> finish_group_entries(const GroupAccumulator& groups);

}  // namespace qe
