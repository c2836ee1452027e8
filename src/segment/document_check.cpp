#include "segment/document_check.h"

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

}  // namespace

Result<void, ColumnDataError> check_document_attributes(const Schema& schema,
                                                        std::span<const AttributeValue> attributes) {
  const std::vector<ColumnDefinition>& columns = schema.columns();
  SeenColumns seen(columns.size());
  for (const AttributeValue& attribute : attributes) {
    const uint32_t id = attribute.column_id;
    if (id == kTimestampColumnId) return Err(ColumnDataError::timestamp_attribute());
    // Every earlier entry passed, so each names a distinct schema column and
    // is marked in `seen`: an id the schema lacks cannot repeat an earlier
    // entry, and a known one repeats exactly when its column is marked.
    size_t position = 0;
    while (position < columns.size() && columns[position].id != id) ++position;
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
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].id == kTimestampColumnId || columns[i].nullable || seen.test(i)) continue;
    return Err(ColumnDataError::missing_required_column(columns[i].id));
  }
  return Ok{};
}

}  // namespace qe
