#include "segment/schema.h"

#include <utility>

namespace qe {

ColumnDefinition timestamp_column_definition() {
  return ColumnDefinition{std::string(kTimestampColumnName), kTimestampColumnId, ColumnType::I64,
                          false};
}

Schema::Schema() : columns_{timestamp_column_definition()} {}

Schema build_default_schema() { return Schema(); }

Result<Schema, ColumnDeclarationError> validate_column_definitions(
    std::vector<ColumnDefinition> declared) {
  for (size_t i = 0; i < declared.size(); ++i) {
    const ColumnDefinition& column = declared[i];
    if (column.id == kTimestampColumnId) return Err(ColumnDeclarationError::reserved_timestamp_id());
    if (column.name == kTimestampColumnName) {
      return Err(ColumnDeclarationError::reserved_timestamp_name());
    }
    // The first earlier column that shares the id or the name decides which
    // duplicate is reported, so a name clash with an earlier column wins over
    // an id clash with a later one.
    for (size_t j = 0; j < i; ++j) {
      if (declared[j].id == column.id) return Err(ColumnDeclarationError::duplicate_id(column.id));
      if (declared[j].name == column.name) {
        return Err(ColumnDeclarationError::duplicate_name(column.name));
      }
    }
  }
  std::vector<ColumnDefinition> columns;
  columns.reserve(declared.size() + 1);
  columns.push_back(timestamp_column_definition());
  for (ColumnDefinition& column : declared) columns.push_back(std::move(column));
  return Schema(std::move(columns));
}

Result<std::optional<Schema>, SchemaEvolutionError> check_schema_evolution(
    const Schema& persisted, const Schema& declared) {
  for (const ColumnDefinition& old_column : persisted.columns()) {
    const ColumnDefinition* new_column = find_column_definition_by_id(declared, old_column.id);
    if (new_column == nullptr) return Err(SchemaEvolutionError::removed(old_column));
    if (new_column->name != old_column.name || new_column->column_type != old_column.column_type ||
        new_column->nullable != old_column.nullable) {
      return Err(SchemaEvolutionError::changed(old_column, *new_column));
    }
  }

  std::vector<const ColumnDefinition*> added;
  for (const ColumnDefinition& new_column : declared.columns()) {
    if (find_column_definition_by_id(persisted, new_column.id) != nullptr) continue;
    if (!new_column.nullable) return Err(SchemaEvolutionError::added_not_nullable(new_column));
    added.push_back(&new_column);
  }
  if (added.empty()) return std::optional<Schema>();

  // Both inputs are valid schemas and every added id is new; the names of
  // added columns are distinct from the persisted ones because every
  // persisted column appears unchanged in the declared schema.
  std::vector<ColumnDefinition> merged = persisted.columns();
  merged.reserve(merged.size() + added.size());
  for (const ColumnDefinition* column : added) merged.push_back(*column);
  return std::optional<Schema>(Schema(std::move(merged)));
}

const ColumnDefinition* find_column_definition_by_id(const Schema& schema, uint32_t id) {
  for (const ColumnDefinition& column : schema.columns()) {
    if (column.id == id) return &column;
  }
  return nullptr;
}

}  // namespace qe
