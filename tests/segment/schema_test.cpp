/*
 * Checks how declared columns become a schema, how a persisted schema may change, and how a
 * document's attributes are matched against one. Most tests run a table in which each row gives an
 * input, the expected error kind or none, and the expected message. Many inputs break several
 * rules at once, so the expected error also fixes which rule is checked first. Messages are
 * compared as whole strings, so a change of wording has to be made here as well. Some checks after
 * a loop pick a table row by its index, which ties them to the order of the rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "segment/attribute_value.h"
#include "segment/column_errors.h"
#include "segment/column_type.h"
#include "segment/document_check.h"
#include "segment/schema.h"

namespace qe {
namespace {

// Takes the id first, while ColumnDefinition is initialized with the name first; the swap happens
// here.
ColumnDefinition col(uint32_t id, std::string name, ColumnType type, bool nullable) {
  return ColumnDefinition{std::move(name), id, type, nullable};
}

// Goes through the real validation, which puts ts in front, so the list must not declare ts
// itself. The list has to be valid: a failure is recorded, but EXPECT does not stop the function
// before value() is taken. gtest evaluates the streamed message only when the check fails, so
// error() is not read on success.
Schema schema_of(std::vector<ColumnDefinition> declared) {
  auto schema = validate_column_definitions(std::move(declared));
  EXPECT_TRUE(schema.ok()) << schema.error().message();
  return std::move(schema).value();
}

// Keeps the schema's own column order and includes ts, so tests can compare order and content in
// one step.
std::vector<std::string> names_of(const Schema& schema) {
  std::vector<std::string> names;
  for (const auto& c : schema.columns()) names.push_back(c.name);
  return names;
}

TEST(ColumnTypeTest, CodesNamesAndUnknownCodes) {
  struct Row {
    ColumnType type;
    uint16_t code;
    const char* name;
  };
  // The codes are written out as numbers, so renumbering a type shows up as a failure.
  const Row rows[] = {
      {ColumnType::U64, 1, "U64"},   {ColumnType::Id128, 7, "Id128"},
      {ColumnType::I64, 2, "I64"},   {ColumnType::F64, 3, "F64"},
      {ColumnType::Bool, 4, "Bool"}, {ColumnType::DictionaryString, 5, "DictionaryString"},
      {ColumnType::RawString, 6, "RawString"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(column_type_code(row.type), row.code) << row.name;
    EXPECT_EQ(column_type_name(row.type), row.name);
    // Goes back from the code to the type, so the two mappings have to agree for each listed type.
    EXPECT_EQ(column_type_from_code(row.code), row.type) << row.name;
  }
  // 0 and 8 are the neighbours of the valid range 1 to 7.
  EXPECT_EQ(column_type_from_code(0), std::nullopt);
  EXPECT_EQ(column_type_from_code(8), std::nullopt);
  EXPECT_EQ(column_type_from_code(0x10001), std::nullopt);  // not truncated to 1
}

TEST(SchemaTest, DefaultSchemaIsTheTimestampColumnAlone) {
  Schema schema = build_default_schema();
  ASSERT_EQ(schema.columns().size(), 1u);
  EXPECT_EQ(format_column_definition(schema.columns()[0]), "'ts' (id 0, I64, not nullable)");
  // An empty declaration yields the default schema, which shows that validation itself supplies
  // the ts column.
  EXPECT_EQ(schema, schema_of({}));
  // The quote inside the name is printed as it is, without escaping.
  EXPECT_EQ(format_column_definition(col(9, "it's", ColumnType::RawString, true)),
            "'it's' (id 9, RawString, nullable)");
}

TEST(SchemaTest, DeclarationChecksInOrder) {
  struct Case {
    const char* what;
    std::vector<ColumnDefinition> declared;
    std::optional<ColumnDeclarationError::Kind> kind;  // none: accepted
    std::string message;
  };
  using K = ColumnDeclarationError::Kind;
  const auto U = ColumnType::U64;
  // A new column is compared with the earlier ones in order, and the first that shares an id or a
  // name decides. In the fourth case the last column shares its name with the first (5, a) and its
  // id with the second (6, b), so the error is the duplicate name a and not the duplicate id 6. If
  // one earlier column shares both, the id is reported.
  const Case cases[] = {
      {"id 0 named ts reports the id first", {col(0, "ts", U, true)}, K::ReservedTimestampId,
       "column id 0 is reserved for ts"},
      {"id 0 with another name", {col(1, "a", U, true), col(0, "b", U, true)},
       K::ReservedTimestampId, "column id 0 is reserved for ts"},
      {"name ts with another id", {col(3, "ts", U, true)}, K::ReservedTimestampName,
       "column name ts is reserved"},
      {"earliest match shares only the name",
       {col(5, "a", U, true), col(6, "b", U, true), col(6, "a", U, true)}, K::DuplicateName,
       "duplicate column name a"},
      {"same id and name", {col(5, "a", U, true), col(5, "a", U, true)}, K::DuplicateId,
       "duplicate column id 5"},
      {"same id, other name", {col(5, "a", U, true), col(5, "b", U, true)}, K::DuplicateId,
       "duplicate column id 5"},
      {"names compare byte for byte", {col(1, "a", U, true), col(2, "A", U, true),
                                       col(3, "a ", U, true)}, std::nullopt, ""},
      {"empty name is a name", {col(1, "", U, true), col(2, "", U, true)}, K::DuplicateName,
       "duplicate column name "},
  };
  for (const Case& c : cases) {
    auto result = validate_column_definitions(c.declared);
    if (!c.kind) {
      EXPECT_TRUE(result.ok()) << c.what;
      continue;
    }
    // Has to stop the test here, because the next lines read the error, which exists only on
    // failure.
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().kind(), *c.kind) << c.what;
    EXPECT_EQ(result.error().message(), c.message) << c.what;
  }
  // Index 3 is the case where the earliest match shares only the name. A row inserted above it
  // would shift the index.
  ColumnDeclarationError dup_name = validate_column_definitions(cases[3].declared).error();
  EXPECT_EQ(dup_name.as<ColumnDeclarationError::DuplicateName>()->name, "a");
}

TEST(SchemaTest, ValidatedSchemaKeepsDeclaredOrderAfterTs) {
  // Neither the ids (9, 2) nor the names (z, a) are in ascending order, so sorting by either would
  // put a before z and fail the check.
  Schema schema = schema_of({col(9, "z", ColumnType::Bool, false),
                             col(2, "a", ColumnType::Id128, true)});
  EXPECT_EQ(names_of(schema), (std::vector<std::string>{"ts", "z", "a"}));
  EXPECT_EQ(schema.columns()[1], col(9, "z", ColumnType::Bool, false));
  // The next line dereferences the result, so a null has to end the test first.
  ASSERT_NE(find_column_definition_by_id(schema, 2), nullptr);
  EXPECT_EQ(find_column_definition_by_id(schema, 2)->name, "a");
  // Id 0 was not declared above, yet the lookup finds it because validation added ts.
  EXPECT_EQ(find_column_definition_by_id(schema, 0)->name, "ts");
  EXPECT_EQ(find_column_definition_by_id(schema, 3), nullptr);
}

TEST(SchemaTest, Evolution) {
  const auto a = col(1, "a", ColumnType::U64, true);
  const auto b = col(2, "b", ColumnType::Bool, true);
  // Same id, name and type as b, so nullability alone decides between an accepted and a refused
  // addition.
  const auto b_required = col(2, "b", ColumnType::Bool, false);
  const Schema persisted = schema_of({a});
  using K = SchemaEvolutionError::Kind;
  struct Case {
    const char* what;
    Schema declared;
    std::optional<K> kind;
    std::vector<std::string> merged;  // empty: no change
    std::string message;
  };
  // Persisted columns keep their places and additions go to the end, so declaring {b, a} against
  // {a} merges to ts, a, b. Each conflict message quotes the full definition, and for a changed
  // column both the persisted and the declared one.
  const Case cases[] = {
      {"identical", persisted, std::nullopt, {}, ""},
      {"added nullable", schema_of({a, b}), std::nullopt, {"ts", "a", "b"}, ""},
      {"added first in declared order", schema_of({b, a}), std::nullopt, {"ts", "a", "b"}, ""},
      {"added not nullable", schema_of({b_required, a}), K::AddedNotNullable, {},
       "added attribute 'b' (id 2, Bool, not nullable) must be nullable so existing documents "
       "read it as null"},
      {"removed", build_default_schema(), K::Removed, {},
       "attribute 'a' (id 1, U64, nullable) is persisted but not declared; attributes cannot be "
       "removed"},
      {"nullability changed", schema_of({col(1, "a", ColumnType::U64, false)}), K::Changed, {},
       "attribute 'a' (id 1, U64, nullable) is declared as 'a' (id 1, U64, not nullable); "
       "persisted attributes cannot change"},
      {"type changed", schema_of({col(1, "a", ColumnType::I64, true)}), K::Changed, {},
       "attribute 'a' (id 1, U64, nullable) is declared as 'a' (id 1, I64, nullable); "
       "persisted attributes cannot change"},
      {"renamed", schema_of({col(1, "c", ColumnType::U64, true)}), K::Changed, {},
       "attribute 'a' (id 1, U64, nullable) is declared as 'c' (id 1, U64, nullable); "
       "persisted attributes cannot change"},
      // A conflict on a persisted column wins over a later added column that
      // is not nullable, although the added one comes first in declared order.
      {"changed before added", schema_of({b_required, col(1, "a", ColumnType::F64, true)}),
       K::Changed, {}, ""},
  };
  for (const Case& c : cases) {
    auto result = check_schema_evolution(persisted, c.declared);
    if (c.kind) {
      ASSERT_FALSE(result.ok()) << c.what;
      EXPECT_EQ(result.error().kind(), *c.kind) << c.what;
      // The last case gives no message, so only its kind is checked.
      if (!c.message.empty()) {
        EXPECT_EQ(result.error().message(), c.message) << c.what;
      }
      continue;
    }
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error().message();
    // Success without a value means there is no new schema to take over; a value is the merged
    // schema.
    if (c.merged.empty()) {
      EXPECT_FALSE(result.value().has_value()) << c.what;
    } else {
      ASSERT_TRUE(result.value().has_value()) << c.what;
      EXPECT_EQ(names_of(*result.value()), c.merged) << c.what;
    }
  }
  // Reordering is no change, also with several persisted columns.
  const auto c3 = col(3, "c", ColumnType::RawString, false);
  auto reordered = check_schema_evolution(schema_of({a, b, c3}), schema_of({c3, b, a}));
  ASSERT_TRUE(reordered.ok());
  EXPECT_FALSE(reordered.value().has_value());
  // Changed carries the persisted definition first, then the declared one.
  auto changed = check_schema_evolution(persisted, cases[5].declared);
  const auto* change = changed.error().as<SchemaEvolutionError::Changed>();
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->persisted, a);
  EXPECT_EQ(change->declared, col(1, "a", ColumnType::U64, false));
}

TEST(DocumentCheckTest, ChecksInOrder) {
  // Of the declared columns, count and owner are required. The ts column is not nullable either,
  // but a document that leaves it out of its attributes still passes, as the "required only" case
  // shows.
  const Schema schema = schema_of({
      col(1, "count", ColumnType::U64, false),
      col(2, "label", ColumnType::DictionaryString, true),
      col(3, "note", ColumnType::RawString, true),
      col(4, "owner", ColumnType::Id128, false),
      col(5, "delta", ColumnType::I64, true),
      col(6, "score", ColumnType::F64, true),
      col(7, "flag", ColumnType::Bool, true),
  });
  const AttributeValue count{1, uint64_t{3}};
  const AttributeValue owner{4, Id128{}};
  using K = ColumnDataError::Kind;
  struct Case {
    const char* what;
    std::vector<AttributeValue> attributes;
    std::optional<K> kind;
    std::string message;
  };
  // Values are not converted: an int64_t 1 is refused for a U64 column although the number would
  // fit. A string value is reported as RawString, yet it also fits a DictionaryString column, as
  // label does in the "every type" case. Attributes may come in any order.
  const Case cases[] = {
      {"required only", {count, owner}, std::nullopt, ""},
      {"every type", {owner, AttributeValue{7, true}, AttributeValue{6, 1.5},
                      AttributeValue{5, int64_t{-2}}, AttributeValue{3, std::string("n")},
                      AttributeValue{2, std::string("l")}, count},
       std::nullopt, ""},
      {"string for U64", {AttributeValue{1, std::string("x")}, owner}, K::TypeMismatch,
       "column 1 expects U64, received RawString"},
      {"I64 for U64", {AttributeValue{1, int64_t{1}}, owner}, K::TypeMismatch,
       "column 1 expects U64, received I64"},
      {"bytes for Bool", {count, owner, AttributeValue{7, Id128{}}}, K::TypeMismatch,
       "column 7 expects Bool, received Id128"},
      {"bool for raw string", {count, owner, AttributeValue{3, false}}, K::TypeMismatch,
       "column 3 expects RawString, received Bool"},
      // id 0 is refused before looking it up or comparing its value.
      {"timestamp as attribute", {count, AttributeValue{0, std::string("x")}},
       K::TimestampAttribute, "timestamp must use the dedicated ts argument"},
      {"timestamp with right type", {AttributeValue{0, int64_t{5}}}, K::TimestampAttribute,
       "timestamp must use the dedicated ts argument"},
      // The duplicate is reported at the second entry even though its value
      // has the wrong type.
      {"duplicate", {count, owner, AttributeValue{1, std::string("x")}}, K::DuplicateColumn,
       "duplicate column 1"},
      {"unknown", {count, AttributeValue{99, uint64_t{1}}}, K::UnknownColumn,
       "unknown column 99"},
      // Entry failures come before any missing column: owner is missing too.
      {"unknown before missing", {AttributeValue{99, uint64_t{1}}}, K::UnknownColumn,
       "unknown column 99"},
      {"first missing in schema order", {}, K::MissingRequiredColumn,
       "missing required column 1"},
      {"missing owner", {count}, K::MissingRequiredColumn, "missing required column 4"},
  };
  // Built once from the schema and reused for each case, so one document's check must not affect
  // the next.
  const ColumnPlaces places(schema);
  for (const Case& c : cases) {
    auto result = check_document_attributes(schema, c.attributes);
    // The form that looks columns up by their places answers the same and,
    // on success, notes each entry's value at its column.
    std::vector<const TypedValue*> values(schema.columns().size());
    auto placed = check_document_attributes(schema, places, c.attributes, values);
    ASSERT_EQ(placed.ok(), result.ok()) << c.what;
    // After a failure only the messages are compared; what the slots then hold is not checked.
    if (!placed.ok()) {
      EXPECT_EQ(placed.error().message(), result.error().message()) << c.what;
    }
    if (!c.kind) {
      EXPECT_TRUE(result.ok()) << c.what << ": " << result.error().message();
      size_t noted = 0;
      for (size_t i = 0; i < values.size(); ++i) {
        // ts and nullable columns that the document leaves out keep a null slot.
        if (values[i] == nullptr) continue;
        ++noted;
        const auto entry = std::find_if(c.attributes.begin(), c.attributes.end(), [&](const AttributeValue& a) {
          return a.column_id == schema.columns()[i].id;
        });
        ASSERT_NE(entry, c.attributes.end()) << c.what;
        // Compares addresses, not values: a slot must point into the document's own attribute
        // list, so that list has to outlive the slots.
        EXPECT_EQ(values[i], &entry->value) << c.what;
      }
      // Each filled slot was matched to an entry above, so equal counts mean that no attribute was
      // left without a slot.
      EXPECT_EQ(noted, c.attributes.size()) << c.what;
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().kind(), *c.kind) << c.what;
    EXPECT_EQ(result.error().message(), c.message) << c.what;
  }
}

TEST(DocumentCheckTest, WideSchemaBeyondInlineMarks) {
  std::vector<ColumnDefinition> declared;
  // The condition id != 300 makes column 300 the only declared column that is required. With ts at
  // position 0, column n sits at position n, so the checks below work at the far end of the
  // schema.
  for (uint32_t id = 1; id <= 300; ++id) {
    declared.push_back(col(id, "c" + std::to_string(id), ColumnType::U64, id != 300));
  }
  const Schema schema = schema_of(declared);
  std::vector<AttributeValue> attributes{{300, uint64_t{1}}, {299, uint64_t{2}}};
  EXPECT_TRUE(check_document_attributes(schema, attributes).ok());
  // The list is now 300, 299, 300, so the duplicate is found at the third entry although another
  // column lies between.
  attributes.push_back({300, uint64_t{3}});
  EXPECT_EQ(check_document_attributes(schema, attributes).error().message(),
            "duplicate column 300");
  // Dropping the first and last entries removes both uses of 300 and leaves only 299, so the
  // required column is now missing.
  attributes.erase(attributes.begin());
  attributes.pop_back();
  EXPECT_EQ(check_document_attributes(schema, attributes).error().message(),
            "missing required column 300");
}

TEST(ColumnErrorTest, DataAndLookupMessages) {
  using D = ColumnDataError;
  // The errors are built directly, so the overflow texts can be checked without creating more than
  // 2^32 rows or strings.
  EXPECT_EQ(D::row_count_overflow().message(), "segment row count exceeds u32");
  EXPECT_EQ(D::capacity(D::CapacityLimit::DictionaryCardinality).message(),
            "dictionary cardinality exceeds u32");
  EXPECT_EQ(D::capacity(D::CapacityLimit::StringStorage).message(), "string storage exceeds u32");

  EXPECT_EQ(ColumnAccessError::unknown_column(7).message(), "unknown column 7");
  // 4294967295 is the largest 32-bit column id; it has to be printed unsigned and not as -1.
  EXPECT_EQ(ColumnAccessError::type_mismatch(4294967295u, ColumnType::F64,
                                             ColumnType::DictionaryString)
                .message(),
            "column 4294967295 expects F64, received DictionaryString");
  EXPECT_EQ(ColumnReadError::not_numeric(3).message(), "column 3 is not numeric");
  // The column's own row count comes first and the alive row count second; different numbers make
  // a swap visible.
  EXPECT_EQ(ColumnReadError::row_count_mismatch(10, 12).message(),
            "column row count 10 differs from alive row count 12");
  // Reads the message through the base type, as code that handles only Error would. Binding a
  // returned temporary to the const reference keeps it alive for the next line.
  const Error& as_error = ColumnReadError::unknown_column(2);
  EXPECT_EQ(as_error.message(), "unknown column 2");
}

}  // namespace
}  // namespace qe
