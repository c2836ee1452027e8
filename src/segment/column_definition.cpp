/*
 * Builds the printed form of a column that the schema evolution messages embed, with the name
 * quoted but not escaped.
 */
#include "segment/column_definition.h"

namespace qe {

std::string format_column_definition(const ColumnDefinition& column) {
  std::string out = "'";
  out += column.name;
  out += "' (id ";
  out += std::to_string(column.id);
  out += ", ";
  out += column_type_name(column.column_type);
  out += column.nullable ? ", nullable)" : ", not nullable)";
  return out;
}

}  // namespace qe
