// The errors of declaring, evolving, filling and reading attribute columns.
// Each is a variant of field structs, one message per variant. The tables
// that test them compare kinds, so each keeps a `Kind` enum in the variants'
// order with a kind() accessor.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "segment/column_definition.h"
#include "segment/column_type.h"
#include "sys/error.h"
#include "sys/template_text.h"

namespace qe {

// "column {id} expects {expected}, received {received}"
struct ColumnTypeMismatch {
  // Both ColumnDataErrorVariants and ColumnLookupErrorVariants alias this struct as TypeMismatch,
  // so a change of wording here shows when filling columns and when reading them.
  uint32_t id = 0;
  ColumnType expected = ColumnType::U64, received = ColumnType::U64;
  std::string message() const {
    // The placeholders are filled in argument order: id 7 with expected U64 and received Bool
    // gives "column 7 expects U64, received Bool".
    return fill_template("column {} expects {}, received {}", id, column_type_name(expected),
                         column_type_name(received));
  }
};

// The cases behind ColumnDeclarationError. The error class names these nested structs and Kind
// without qualification, so they are part of its interface as well.
struct ColumnDeclarationErrorVariants {
  struct ReservedTimestampId {
    static std::string message() { return "column id 0 is reserved for ts"; }
  };
  struct ReservedTimestampName {
    static std::string message() { return "column name ts is reserved"; }
  };
  struct DuplicateId {
    uint32_t id = 0;
    std::string message() const { return "duplicate column id " + std::to_string(id); }
  };
  struct DuplicateName {
    std::string name;
    std::string message() const { return "duplicate column name " + name; }
  };
  using Value = std::variant<ReservedTimestampId, ReservedTimestampName, DuplicateId, DuplicateName>;
  // Must list the cases in the order of Value, because kind() casts the variant index: DuplicateId
  // has index 2 in Value and the value 2 here. A new case goes at the same place in both lists.
  enum class Kind : uint8_t { ReservedTimestampId, ReservedTimestampName, DuplicateId, DuplicateName };
};

// A declared column list was refused (validate_column_definitions).
class ColumnDeclarationError final : public ErrorVariant<ColumnDeclarationErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  // The returned struct converts through the inherited ErrorVariant constructor, which therefore
  // has to stay usable for implicit conversion. The other factories of this class rely on the same
  // conversion.
  static ColumnDeclarationError reserved_timestamp_id() { return ReservedTimestampId{}; }
  static ColumnDeclarationError reserved_timestamp_name() { return ReservedTimestampName{}; }
  static ColumnDeclarationError duplicate_id(uint32_t id) { return DuplicateId{id}; }
  static ColumnDeclarationError duplicate_name(std::string name) { return DuplicateName{std::move(name)}; }
  Kind kind() const { return static_cast<Kind>(value.index()); }
};

// The cases hold whole ColumnDefinition values instead of references, so a message can still be
// built after the schemas that were compared are gone.
struct SchemaEvolutionErrorVariants {
  struct Removed {
    ColumnDefinition persisted;
    std::string message() const {
      return "attribute " + format_column_definition(persisted) +
             " is persisted but not declared; attributes cannot be removed";
    }
  };
  // Prints both definitions in full, which lets the reader see which property differs without a
  // separate case for each property.
  struct Changed {
    ColumnDefinition persisted, declared;
    std::string message() const {
      return "attribute " + format_column_definition(persisted) + " is declared as " +
             format_column_definition(declared) + "; persisted attributes cannot change";
    }
  };
  struct AddedNotNullable {
    ColumnDefinition declared;
    std::string message() const {
      return "added attribute " + format_column_definition(declared) +
             " must be nullable so existing documents read it as null";
    }
  };
  using Value = std::variant<Removed, Changed, AddedNotNullable>;
  // Same order as Value, as kind() needs: Removed is 0, Changed is 1, AddedNotNullable is 2.
  enum class Kind : uint8_t { Removed, Changed, AddedNotNullable };
};

// A declared schema cannot follow from the persisted one (check_schema_evolution).
class SchemaEvolutionError final : public ErrorVariant<SchemaEvolutionErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static SchemaEvolutionError removed(ColumnDefinition persisted) { return Removed{std::move(persisted)}; }
  // Both parameters have the same type, so swapped arguments would compile and print the change
  // backwards. The persisted definition comes first.
  static SchemaEvolutionError changed(ColumnDefinition persisted, ColumnDefinition declared) {
    return Changed{std::move(persisted), std::move(declared)};
  }
  static SchemaEvolutionError added_not_nullable(ColumnDefinition declared) {
    return AddedNotNullable{std::move(declared)};
  }
  Kind kind() const { return static_cast<Kind>(value.index()); }
};

// The attribute checks in document_check.cpp produce the first five cases. They stop at the first
// failure, so a document with several problems reports one of them.
struct ColumnDataErrorVariants {
  struct UnknownColumn {
    uint32_t id = 0;
    std::string message() const { return "unknown column " + std::to_string(id); }
  };
  // The repeat is reported before the value's type is looked at, so a second entry of the wrong
  // type still counts as a duplicate.
  struct DuplicateColumn {
    uint32_t id = 0;
    std::string message() const { return "duplicate column " + std::to_string(id); }
  };
  // Found only after every supplied entry has passed, by walking the schema in order; the id is
  // that of the first non-nullable column without a value.
  struct MissingRequiredColumn {
    uint32_t id = 0;
    std::string message() const { return "missing required column " + std::to_string(id); }
  };
  // An entry with the timestamp's id is refused before any column lookup, even though the schema
  // may list that column.
  struct TimestampAttribute {
    static std::string message() { return "timestamp must use the dedicated ts argument"; }
  };
  using TypeMismatch = ColumnTypeMismatch;
  struct RowCountOverflow {
    static std::string message() { return "segment row count exceeds u32"; }
  };
  enum class CapacityLimit : uint8_t { DictionaryCardinality, StringStorage };
  struct Capacity {
    CapacityLimit limit = CapacityLimit::DictionaryCardinality;
    std::string message() const {
      // The conditional tells two limits apart. A further CapacityLimit enumerator would print the
      // string storage text until it gets a branch here.
      return limit == CapacityLimit::DictionaryCardinality ? "dictionary cardinality exceeds u32"
                                                           : "string storage exceeds u32";
    }
  };
  using Value = std::variant<UnknownColumn, DuplicateColumn, MissingRequiredColumn, TimestampAttribute,
                             TypeMismatch, RowCountOverflow, Capacity>;
  // TypeMismatch is an alias in Value but still takes its own index, 4, so it needs its place
  // here; RowCountOverflow follows as 5 and Capacity as 6.
  enum class Kind : uint8_t {
    UnknownColumn,
    DuplicateColumn,
    MissingRequiredColumn,
    TimestampAttribute,
    TypeMismatch,
    RowCountOverflow,
    Capacity
  };
};

// A document's attribute values do not fit the schema, or a column builder
// hit one of its limits.
class ColumnDataError final : public ErrorVariant<ColumnDataErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static ColumnDataError unknown_column(uint32_t id) { return UnknownColumn{id}; }
  static ColumnDataError duplicate_column(uint32_t id) { return DuplicateColumn{id}; }
  static ColumnDataError missing_required_column(uint32_t id) { return MissingRequiredColumn{id}; }
  static ColumnDataError timestamp_attribute() { return TimestampAttribute{}; }
  // `expected` is the schema column's type and `received` the type of the supplied value. They
  // share a type, so the compiler cannot catch a swap.
  static ColumnDataError type_mismatch(uint32_t id, ColumnType expected, ColumnType received) {
    return TypeMismatch{id, expected, received};
  }
  static ColumnDataError row_count_overflow() { return RowCountOverflow{}; }
  static ColumnDataError capacity(CapacityLimit limit) { return Capacity{limit}; }
  Kind kind() const { return static_cast<Kind>(value.index()); }
};

// The four failures of reading a column by id.
struct ColumnLookupErrorVariants {
  struct UnknownColumn {
    uint32_t id = 0;
    std::string message() const { return "unknown column " + std::to_string(id); }
  };
  using TypeMismatch = ColumnTypeMismatch;
  struct NotNumeric {
    uint32_t id = 0;
    std::string message() const { return "column " + std::to_string(id) + " is not numeric"; }
  };
  // Keeps both counts for the message: 10 column rows against 12 alive rows gives "column row
  // count 10 differs from alive row count 12".
  struct RowCountMismatch {
    uint32_t column_rows = 0, alive_rows = 0;
    std::string message() const {
      return fill_template("column row count {} differs from alive row count {}", column_rows, alive_rows);
    }
  };
  using Value = std::variant<UnknownColumn, TypeMismatch, NotNumeric, RowCountMismatch>;
};

// ColumnAccessError (filter evaluation, scans, counts, vector plans) and
// ColumnReadError (row selection of a segment) carry the same cases and
// messages but stay distinct types.
template <class Self>
class ColumnLookupError : public ErrorVariant<ColumnLookupErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  // Building Self instead of this base gives callers the concrete type:
  // ColumnReadError::unknown_column(3) returns a ColumnReadError. The other factories here do the
  // same.
  static Self unknown_column(uint32_t id) { return Self(UnknownColumn{id}); }
  static Self type_mismatch(uint32_t id, ColumnType expected, ColumnType received) {
    return Self(TypeMismatch{id, expected, received});
  }
  static Self not_numeric(uint32_t id) { return Self(NotNumeric{id}); }
  static Self row_count_mismatch(uint32_t column_rows, uint32_t alive_rows) {
    return Self(RowCountMismatch{column_rows, alive_rows});
  }
};

// Passes itself as Self, and inherits the constructors because the base's factories call Self(...)
// with a case struct.
class ColumnAccessError final : public ColumnLookupError<ColumnAccessError> {
 public:
  using ColumnLookupError::ColumnLookupError;
};
class ColumnReadError final : public ColumnLookupError<ColumnReadError> {
 public:
  using ColumnLookupError::ColumnLookupError;
};

}  // namespace qe
