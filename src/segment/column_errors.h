// The errors of declaring, evolving, filling and reading attribute columns.
// Each has one message per variant; message() renders it.
#pragma once

#include <cstdint>
#include <string>

#include "segment/column_definition.h"
#include "segment/column_type.h"
#include "sys/error.h"

namespace qe {

// A declared column list was refused (validate_column_definitions).
class ColumnDeclarationError final : public Error {
 public:
  enum class Kind : uint8_t {
    ReservedTimestampId,    // "column id 0 is reserved for ts"
    ReservedTimestampName,  // "column name ts is reserved"
    DuplicateId,            // "duplicate column id {id}"
    DuplicateName,          // "duplicate column name {name}"
  };

  static ColumnDeclarationError reserved_timestamp_id() { return {Kind::ReservedTimestampId}; }
  static ColumnDeclarationError reserved_timestamp_name() {
    return {Kind::ReservedTimestampName};
  }
  static ColumnDeclarationError duplicate_id(uint32_t id) { return {Kind::DuplicateId, id}; }
  static ColumnDeclarationError duplicate_name(std::string name) {
    return {Kind::DuplicateName, 0, std::move(name)};
  }

  std::string message() const override;

  Kind kind;
  uint32_t id = 0;   // DuplicateId
  std::string name;  // DuplicateName

 private:
  ColumnDeclarationError(Kind k, uint32_t i = 0, std::string n = {})
      : kind(k), id(i), name(std::move(n)) {}
};

// A declared schema cannot follow from the persisted one (check_schema_evolution).
class SchemaEvolutionError final : public Error {
 public:
  enum class Kind : uint8_t {
    Removed,           // carries persisted
    Changed,           // carries persisted, then declared
    AddedNotNullable,  // carries declared
  };

  static SchemaEvolutionError removed(ColumnDefinition persisted) {
    return {Kind::Removed, std::move(persisted), {}};
  }
  static SchemaEvolutionError changed(ColumnDefinition persisted, ColumnDefinition declared) {
    return {Kind::Changed, std::move(persisted), std::move(declared)};
  }
  static SchemaEvolutionError added_not_nullable(ColumnDefinition declared) {
    return {Kind::AddedNotNullable, {}, std::move(declared)};
  }

  std::string message() const override;

  Kind kind;
  ColumnDefinition persisted;  // Removed, Changed
  ColumnDefinition declared;   // Changed, AddedNotNullable

 private:
  SchemaEvolutionError(Kind k, ColumnDefinition p, ColumnDefinition d)
      : kind(k), persisted(std::move(p)), declared(std::move(d)) {}
};

// A document's attribute values do not fit the schema, or a column builder
// hit one of its limits.
class ColumnDataError final : public Error {
 public:
  enum class Kind : uint8_t {
    UnknownColumn,          // "unknown column {id}"
    DuplicateColumn,        // "duplicate column {id}"
    MissingRequiredColumn,  // "missing required column {id}"
    TimestampAttribute,     // "timestamp must use the dedicated ts argument"
    TypeMismatch,           // "column {id} expects {expected}, received {received}"
    RowCountOverflow,       // "segment row count exceeds u32"
    Capacity,               // by limit, see CapacityLimit
  };
  enum class CapacityLimit : uint8_t {
    DictionaryCardinality,  // "dictionary cardinality exceeds u32"
    StringStorage,          // "string storage exceeds u32"
  };

  static ColumnDataError unknown_column(uint32_t id) { return {Kind::UnknownColumn, id}; }
  static ColumnDataError duplicate_column(uint32_t id) { return {Kind::DuplicateColumn, id}; }
  static ColumnDataError missing_required_column(uint32_t id) {
    return {Kind::MissingRequiredColumn, id};
  }
  static ColumnDataError timestamp_attribute() { return {Kind::TimestampAttribute}; }
  static ColumnDataError type_mismatch(uint32_t id, ColumnType expected, ColumnType received) {
    ColumnDataError e{Kind::TypeMismatch, id};
    e.expected = expected;
    e.received = received;
    return e;
  }
  static ColumnDataError row_count_overflow() { return {Kind::RowCountOverflow}; }
  static ColumnDataError capacity(CapacityLimit limit) {
    ColumnDataError e{Kind::Capacity};
    e.limit = limit;
    return e;
  }

  std::string message() const override;

  Kind kind;
  uint32_t id = 0;  // UnknownColumn, DuplicateColumn, MissingRequiredColumn, TypeMismatch
  ColumnType expected = ColumnType::U64;  // TypeMismatch
  ColumnType received = ColumnType::U64;  // TypeMismatch
  CapacityLimit limit = CapacityLimit::DictionaryCardinality;  // Capacity

 private:
  ColumnDataError(Kind k, uint32_t i = 0) : kind(k), id(i) {}
};

// The four failures of reading a column by id. ColumnAccessError (filter
// evaluation, scans, counts, vector plans) and ColumnReadError (row selection
// of a segment) carry the same cases and messages but stay distinct types.
template <class Self>
class ColumnLookupError : public Error {
 public:
  enum class Kind : uint8_t {
    UnknownColumn,     // "unknown column {id}"
    TypeMismatch,      // "column {id} expects {expected}, received {received}"
    NotNumeric,        // "column {id} is not numeric"
    RowCountMismatch,  // "column row count {column_rows} differs from alive row count {alive_rows}"
  };

  static Self unknown_column(uint32_t id) { return make(Kind::UnknownColumn, id); }
  static Self type_mismatch(uint32_t id, ColumnType expected, ColumnType received) {
    Self e = make(Kind::TypeMismatch, id);
    e.expected = expected;
    e.received = received;
    return e;
  }
  static Self not_numeric(uint32_t id) { return make(Kind::NotNumeric, id); }
  static Self row_count_mismatch(uint32_t column_rows, uint32_t alive_rows) {
    Self e = make(Kind::RowCountMismatch, 0);
    e.column_rows = column_rows;
    e.alive_rows = alive_rows;
    return e;
  }

  std::string message() const override;

  Kind kind = Kind::UnknownColumn;
  uint32_t id = 0;                        // UnknownColumn, TypeMismatch, NotNumeric
  ColumnType expected = ColumnType::U64;  // TypeMismatch
  ColumnType received = ColumnType::U64;  // TypeMismatch
  uint32_t column_rows = 0;               // RowCountMismatch
  uint32_t alive_rows = 0;                // RowCountMismatch

 private:
  static Self make(Kind k, uint32_t id) {
    Self e;
    e.kind = k;
    e.id = id;
    return e;
  }
};

class ColumnAccessError final : public ColumnLookupError<ColumnAccessError> {};
class ColumnReadError final : public ColumnLookupError<ColumnReadError> {};

extern template class ColumnLookupError<ColumnAccessError>;
extern template class ColumnLookupError<ColumnReadError>;

}  // namespace qe
