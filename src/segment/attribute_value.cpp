/*
 * Maps the alternative a value holds to a column type and uses that mapping to match values to
 * columns.
 */
#include "segment/attribute_value.h"

namespace qe {

ColumnType typed_value_column_type(const TypedValue& value) {
  // The case numbers are positions in TypedValue, so both must change together.
  switch (value.index()) {
    case 0: return ColumnType::U64;
    case 1: return ColumnType::Id128;
    case 2: return ColumnType::I64;
    case 3: return ColumnType::F64;
    case 4: return ColumnType::Bool;
    default: return ColumnType::RawString;
  }
}

bool typed_value_fits(const TypedValue& value, ColumnType column_type) {
  // The mapping names only RawString, so strings need their own test.
  if (std::holds_alternative<std::string>(value)) {
    return column_type == ColumnType::DictionaryString || column_type == ColumnType::RawString;
  }
  return typed_value_column_type(value) == column_type;
}

}  // namespace qe
