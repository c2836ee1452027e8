/*
 * Maps ColumnType values to their stored numeric codes and back, and to the names used in
 * messages. The two code switches are inverses over 1 to 7 and must change together, while the
 * name switch plays no part in storage.
 */
#include "segment/column_type.h"

namespace qe {

uint16_t column_type_code(ColumnType type) {
  switch (type) {
    case ColumnType::U64: return 1;
    case ColumnType::I64: return 2;
    case ColumnType::F64: return 3;
    case ColumnType::Bool: return 4;
    case ColumnType::DictionaryString: return 5;
    case ColumnType::RawString: return 6;
    case ColumnType::Id128: return 7;
  }
  return 0;  // unreachable for a valid enumerator
}

std::optional<ColumnType> column_type_from_code(uint32_t code) {
  switch (code) {
    case 1: return ColumnType::U64;
    case 2: return ColumnType::I64;
    case 3: return ColumnType::F64;
    case 4: return ColumnType::Bool;
    case 5: return ColumnType::DictionaryString;
    case 6: return ColumnType::RawString;
    case 7: return ColumnType::Id128;
    // Code 0, which column_type_code returns when no case matches, ends here too and so never
    // reads back as a type.
    default: return std::nullopt;
  }
}

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::U64: return "U64";
    case ColumnType::Id128: return "Id128";
    case ColumnType::I64: return "I64";
    case ColumnType::F64: return "F64";
    case ColumnType::Bool: return "Bool";
    case ColumnType::DictionaryString: return "DictionaryString";
    case ColumnType::RawString: return "RawString";
  }
  return "unknown";
}

}  // namespace qe
