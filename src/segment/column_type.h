// The seven attribute column types and the type codes under which files,
// the manifest and C records name them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qe {

// Declared in the order the store enumerates types in memory. The file type
// code is NOT the position plus one (Id128 was added later and has code 7):
// always convert through column_type_code / column_type_from_code.
enum class ColumnType : uint8_t {
  U64,               // code 1: unsigned 64-bit integers
  Id128,             // code 7: 16-byte identifiers, same form as a DocId
  I64,               // code 2: signed 64-bit integers
  F64,               // code 3: IEEE 754 doubles
  Bool,              // code 4
  DictionaryString,  // code 5: UTF-8, stored through a per-segment dictionary
  RawString,         // code 6: UTF-8, stored per row
};

// The code carried by files, the manifest and C records (1 to 7).
[[nodiscard]] uint16_t column_type_code(ColumnType type);

// The type a code names, or none for a code outside 1 to 7.
[[nodiscard]] std::optional<ColumnType> column_type_from_code(uint32_t code);

// How messages print a type: "U64", "Id128", "I64", "F64", "Bool",
// "DictionaryString", "RawString".
[[nodiscard]] std::string_view column_type_name(ColumnType type);

}  // namespace qe
