// One attribute column of a store's schema.
#pragma once

#include <cstdint>
#include <string>

#include "segment/column_type.h"

namespace qe {

struct ColumnDefinition {
  // Any UTF-8 text; names are compared byte for byte.
  std::string name;
  // The column's identity: values, filters, scans and files refer to a
  // column by id, never by name.
  uint32_t id = 0;
  ColumnType column_type = ColumnType::U64;
  // A nullable column may lack a value in a row; any other column must have
  // one in every row.
  bool nullable = false;

  friend bool operator==(const ColumnDefinition&, const ColumnDefinition&) = default;
};

// How messages print a column: "'{name}' (id {id}, {type}, nullable|not nullable)",
// for example "'ts' (id 0, I64, not nullable)".
[[nodiscard]] std::string format_column_definition(const ColumnDefinition& column);

}  // namespace qe
