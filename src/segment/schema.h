// A store's schema: the ordered attribute columns its documents may carry,
// always led by the timestamp column "ts".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "segment/column_definition.h"
#include "segment/column_errors.h"
#include "sys/result.h"

namespace qe {

inline constexpr std::string_view kTimestampColumnName = "ts";
inline constexpr uint32_t kTimestampColumnId = 0;

// The timestamp column: 'ts' (id 0, I64, not nullable).
[[nodiscard]] ColumnDefinition timestamp_column_definition();

// An ordered list of columns that always holds these invariants:
//  - the first column is the timestamp column;
//  - no other column has id 0 or the name "ts";
//  - ids are unique and names are unique.
// Only the functions below build one, so every Schema value is valid. The
// order is the order of declaration and holds everywhere (files, messages,
// column builders).
class Schema {
 public:
  // The default schema: the timestamp column alone.
  Schema();

  const std::vector<ColumnDefinition>& columns() const { return columns_; }

  friend bool operator==(const Schema&, const Schema&) = default;

 private:
  explicit Schema(std::vector<ColumnDefinition> columns) : columns_(std::move(columns)) {}

  friend Result<Schema, ColumnDeclarationError> validate_column_definitions(
      std::vector<ColumnDefinition> declared);
  friend Result<std::optional<Schema>, SchemaEvolutionError> check_schema_evolution(
      const Schema& persisted, const Schema& declared);

  std::vector<ColumnDefinition> columns_;
};

// The schema of a store that declares no attributes: "ts" alone.
[[nodiscard]] Schema build_default_schema();

// Checks a declared column list (without "ts") in order and returns "ts"
// followed by the declared columns. The first failing column decides:
// id 0, then the name "ts", then the first earlier column sharing its id
// (DuplicateId) or, failing that, its name (DuplicateName).
[[nodiscard]] Result<Schema, ColumnDeclarationError> validate_column_definitions(
    std::vector<ColumnDefinition> declared);

// Whether `declared` may replace `persisted`. Columns pair by id only, so
// reordering is no change. Returns:
//  - nullopt when nothing is added (the persisted schema stands);
//  - the persisted columns followed by the added ones in declared order;
//  - Removed / Changed for the first persisted column (persisted order) that
//    is missing or differs in name, type or nullability, checked before any
//    AddedNotNullable for an added column that is not nullable.
[[nodiscard]] Result<std::optional<Schema>, SchemaEvolutionError> check_schema_evolution(
    const Schema& persisted, const Schema& declared);

// The first column with this id, or nullptr; a linear search in column order.
[[nodiscard]] const ColumnDefinition* find_column_definition_by_id(const Schema& schema,
                                                                   uint32_t id);

}  // namespace qe
