// StoreError's factories from the segment layer's types: defined here, beside
// the types they wrap, so the store error in sys/ includes nothing above it.
#include <memory>
#include <unordered_set>

#include "segment/column_definition.h"
#include "segment/column_errors.h"
#include "segment/schema.h"
#include "segment/segment_error.h"
#include "sys/store_error.h"

namespace qe {
namespace {

std::string format_schema(const Schema& schema) {
  std::string out = "[";
  bool first = true;
  for (const ColumnDefinition& c : schema.columns()) {
    if (!first) out += ", ";
    first = false;
    out += format_column_definition(c);
  }
  return out + "]";
}

// Asks check_schema_evolution how the persisted schema would have to change to become the declared
// one, and words the message by its three outcomes: an error, a change to persist, or nothing to
// report.
std::string describe_schema_mismatch(const Schema& declared, const Schema& persisted) {
  auto evolution = check_schema_evolution(persisted, declared);
  if (!evolution.ok())
    return "declared store schema does not match the persisted schema: " + evolution.error().message();
  if (evolution.value().has_value()) {
    // Columns are told apart by id, not name. With persisted ids 1 and 2 and declared ids 1, 2 and
    // 3, only column 3 is listed.
    std::unordered_set<uint32_t> persisted_ids;
    for (const ColumnDefinition& c : persisted.columns()) persisted_ids.insert(c.id);
    std::string out = "declared store schema adds attributes that a read-only open cannot persist:";
    for (const ColumnDefinition& c : declared.columns())
      if (persisted_ids.count(c.id) == 0) out += " '" + c.name + "' (id " + std::to_string(c.id) + ")";
    return out;
  }
  // Reached when the check neither failed nor returned a change, so both schemas are printed
  // whole.
  return "declared store schema " + format_schema(declared) + " does not match persisted schema " +
         format_schema(persisted);
}

}  // namespace

// Copies the error into shared ownership, so the caller's object may go away first.
StoreError StoreError::segment(const SegmentError& s) {
  return segment(std::make_shared<const SegmentError>(s));
}

// Both schemas are copied too, so the error stays readable after the caller's schemas are gone.
StoreError StoreError::schema_mismatch(const Schema& declared, const Schema& persisted) {
  return SchemaMismatch{describe_schema_mismatch(declared, persisted), std::make_shared<const Schema>(declared),
                        std::make_shared<const Schema>(persisted)};
}

}  // namespace qe
