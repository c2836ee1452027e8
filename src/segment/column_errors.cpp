/*
 * Turns the column error types into message text. Each message() switches on the error's kind and
 * reads just the fields that kind needs, so whoever builds an error must fill those in. The text
 * after each switch is what a kind matching no case prints.
 */
#include "segment/column_errors.h"

namespace qe {

namespace {

// Shared by the data and lookup errors so both word a mismatch alike. For id 3 and expected type
// I64 the text starts "column 3 expects I64, received ".
std::string type_mismatch_message(uint32_t id, ColumnType expected, ColumnType received) {
  std::string out = "column " + std::to_string(id) + " expects ";
  out += column_type_name(expected);
  out += ", received ";
  out += column_type_name(received);
  return out;
}

}  // namespace

std::string ColumnDeclarationError::message() const {
  switch (kind) {
    case Kind::ReservedTimestampId: return "column id 0 is reserved for ts";
    case Kind::ReservedTimestampName: return "column name ts is reserved";
    case Kind::DuplicateId: return "duplicate column id " + std::to_string(id);
    case Kind::DuplicateName: return "duplicate column name " + name;
  }
  return "invalid column declaration";
}

// Removed prints the persisted definition, AddedNotNullable the declared one, and Changed needs
// both.
std::string SchemaEvolutionError::message() const {
  switch (kind) {
    case Kind::Removed:
      return "attribute " + format_column_definition(persisted) +
             " is persisted but not declared; attributes cannot be removed";
    case Kind::Changed:
      return "attribute " + format_column_definition(persisted) + " is declared as " +
             format_column_definition(declared) + "; persisted attributes cannot change";
    case Kind::AddedNotNullable:
      return "added attribute " + format_column_definition(declared) +
             " must be nullable so existing documents read it as null";
  }
  return "invalid schema evolution";
}

std::string ColumnDataError::message() const {
  switch (kind) {
    case Kind::UnknownColumn: return "unknown column " + std::to_string(id);
    case Kind::DuplicateColumn: return "duplicate column " + std::to_string(id);
    case Kind::MissingRequiredColumn: return "missing required column " + std::to_string(id);
    case Kind::TimestampAttribute: return "timestamp must use the dedicated ts argument";
    case Kind::TypeMismatch: return type_mismatch_message(id, expected, received);
    case Kind::RowCountOverflow: return "segment row count exceeds u32";
    case Kind::Capacity:
      // Any limit other than DictionaryCardinality prints as string storage, so a new limit would
      // need its own branch here.
      return limit == CapacityLimit::DictionaryCardinality ? "dictionary cardinality exceeds u32"
                                                           : "string storage exceeds u32";
  }
  return "invalid column data";
}

// The body is shared by the error types passed as Self and is defined here rather than in a
// header, so it depends on the explicit instantiations below.
template <class Self>
std::string ColumnLookupError<Self>::message() const {
  switch (kind) {
    case Kind::UnknownColumn: return "unknown column " + std::to_string(id);
    case Kind::TypeMismatch: return type_mismatch_message(id, expected, received);
    case Kind::NotNumeric: return "column " + std::to_string(id) + " is not numeric";
    case Kind::RowCountMismatch:
      return "column row count " + std::to_string(column_rows) +
             " differs from alive row count " + std::to_string(alive_rows);
  }
  return "invalid column access";
}

// Another Self that uses message() needs its own line here, or the program will not link.
template class ColumnLookupError<ColumnAccessError>;
template class ColumnLookupError<ColumnReadError>;

}  // namespace qe
