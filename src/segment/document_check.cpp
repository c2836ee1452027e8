#include "segment/document_check.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qe {

namespace {

// Which schema columns the document has given a value for. Schemas rarely
// hold more than a few hundred columns, so the common case stays on the
// stack; this check runs for every document written.
class SeenColumns {
 public:
  explicit SeenColumns(size_t columns) {
    if (columns > kInlineBits) heap_.assign((columns + 63) / 64, 0);
  }
  bool test(size_t i) const { return (words()[i / 64] >> (i % 64)) & 1; }
  void set(size_t i) { words()[i / 64] |= uint64_t{1} << (i % 64); }

 private:
  static constexpr size_t kInlineBits = 256;
  uint64_t* words() { return heap_.empty() ? inline_ : heap_.data(); }
  const uint64_t* words() const { return heap_.empty() ? inline_ : heap_.data(); }

  uint64_t inline_[kInlineBits / 64] = {};
  std::vector<uint64_t> heap_;
};

// The check itself; locate(id) gives the column's index, or the column
// count for an id the schema lacks. With `values`, each entry's value is
// noted at its column's index.
template <class Locate>
Result<void, ColumnDataError> check_attributes(const Schema& schema, std::span<const AttributeValue> attributes,
                                               Locate&& locate, std::span<const TypedValue*> values) {
  const std::vector<ColumnDefinition>& columns = schema.columns();
  SeenColumns seen(columns.size());
  for (const AttributeValue& attribute : attributes) {
    const uint32_t id = attribute.column_id;
    if (id == kTimestampColumnId) return Err(ColumnDataError::timestamp_attribute());
    // Every earlier entry passed, so each names a distinct schema column and
    // is marked in `seen`: an id the schema lacks cannot repeat an earlier
    // entry, and a known one repeats exactly when its column is marked.
    const size_t position = locate(id);
    if (position < columns.size() && seen.test(position)) {
      return Err(ColumnDataError::duplicate_column(id));
    }
    if (position == columns.size()) return Err(ColumnDataError::unknown_column(id));
    const ColumnType column_type = columns[position].column_type;
    if (!typed_value_fits(attribute.value, column_type)) {
      return Err(ColumnDataError::type_mismatch(id, column_type,
                                                typed_value_column_type(attribute.value)));
    }
    seen.set(position);
    if (!values.empty()) values[position] = &attribute.value;
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].id == kTimestampColumnId || columns[i].nullable || seen.test(i)) continue;
    return Err(ColumnDataError::missing_required_column(columns[i].id));
  }
  return Ok{};
}

}  // namespace

ColumnPlaces::ColumnPlaces(const Schema& schema) {
  const std::vector<ColumnDefinition>& columns = schema.columns();
  by_id_.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) by_id_.emplace_back(columns[i].id, static_cast<uint32_t>(i));
  std::sort(by_id_.begin(), by_id_.end());
}

std::optional<size_t> ColumnPlaces::find(uint32_t id) const {
  const auto at = std::lower_bound(by_id_.begin(), by_id_.end(), std::pair<uint32_t, uint32_t>(id, 0));
  if (at == by_id_.end() || at->first != id) return std::nullopt;
  return at->second;
}

Result<void, ColumnDataError> check_document_attributes(const Schema& schema,
                                                        std::span<const AttributeValue> attributes) {
  const std::vector<ColumnDefinition>& columns = schema.columns();
  // A few entries look their columns up by walking the list; more, in a
  // wide schema, through the places of its columns.
  constexpr size_t kWalkedLookups = 4096;
  if (attributes.size() * columns.size() <= kWalkedLookups) {
    return check_attributes(
        schema, attributes,
        [&](uint32_t id) {
          size_t position = 0;
          while (position < columns.size() && columns[position].id != id) ++position;
          return position;
        },
        {});
  }
  const ColumnPlaces places(schema);
  return check_document_attributes(schema, places, attributes, {});
}

Result<void, ColumnDataError> check_document_attributes(const Schema& schema, const ColumnPlaces& places,
                                                        std::span<const AttributeValue> attributes,
                                                        std::span<const TypedValue*> values) {
  const size_t count = schema.columns().size();
  return check_attributes(
      schema, attributes, [&](uint32_t id) { return places.find(id).value_or(count); }, values);
}

}  // namespace qe
