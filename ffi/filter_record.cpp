/*
 * Turns the flat node array of a C filter record into a FilterExpr tree and refuses malformed
 * input with a message. decode_filter_record checks the record and its array first, then hands
 * them to a FilterDecoder, which walks from the root, recurses through decode_logical for
 * operators with children and decodes leaves from their own values or bounds. The decoder indexes
 * the array without testing its pointer again, so the record checks must come first. One visited
 * table is shared by the whole walk, and the finished tree passes validate_filter_columns before
 * it is returned.
 */
#include "filter_record.h"

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "qe.h"
#include "record_checks.h"
#include "store/write_document.h"

namespace qe {
namespace {

constexpr uint32_t kFilterRecordPrefix = 32;

// A null pointer passes this test, so callers test for null separately.
bool aligned8(const void* p) { return reinterpret_cast<uintptr_t>(p) % 8 == 0; }

std::string column_text(uint32_t id) { return std::to_string(id); }

class FilterDecoder {
 public:
  // Borrows the node array, the visited table and the columns, so they must outlive the decoder.
  // The table needs node_count entries, all zero at the start.
  FilterDecoder(const qe_filter_node* nodes, uint64_t node_count, std::vector<uint8_t>& visited,
                std::span<const ColumnDefinition> columns)
      : nodes_(nodes), node_count_(node_count), visited_(visited), columns_(columns) {}

  // Decodes the node at index and, through decode_logical, everything below it. The root has depth
  // 1, so with the limit of 32 named in the message a chain of 32 nodes passes and a 33rd is
  // refused, which also bounds the recursion.
  FfiResult<FilterExpr> decode_node(uint64_t index, uint32_t depth) {
    if (depth > QE_MAX_FILTER_DEPTH) return invalid_argument("filter depth exceeds 32");
    // Must come before the visited_ lookup, because that table has exactly node_count_ entries.
    if (index >= node_count_) return invalid_argument("filter node index is out of range");
    if (visited_[index] != 0) return invalid_argument("filter node is reachable more than once or forms a cycle");
    // Marked before the children are decoded, so an AND that names itself as a child is caught on
    // the next call. The mark is never taken back, so a subtree shared by two parents is refused
    // too and the walk decodes no node twice.
    visited_[index] = 1;
    const qe_filter_node& node = nodes_[index];
    switch (node.op) {
      case QE_FILTER_EQ:
      case QE_FILTER_NE: {
        QE_TRY_VOID(check_leaf_shape(node, "equality"));
        if (node.value_count != 1) return invalid_argument("filter equality requires exactly one value");
        QE_TRY(auto values, decode_values(node));
        // front() exists because the count was checked to be 1 and decode_values returns one entry
        // per raw value.
        FilterExpr eq = FilterExpr::eq(node.column, std::move(values.front()));
        return node.op == QE_FILTER_EQ ? std::move(eq) : FilterExpr::negate(std::move(eq));
      }
      case QE_FILTER_IN:
      case QE_FILTER_NOT_IN: {
        QE_TRY_VOID(check_leaf_shape(node, "membership"));
        // A value_count of 0 is accepted here, unlike for equality, and gives a membership test
        // over an empty list.
        QE_TRY(auto values, decode_values(node));
        FilterExpr in = FilterExpr::in(node.column, std::move(values));
        return node.op == QE_FILTER_IN ? std::move(in) : FilterExpr::negate(std::move(in));
      }
      case QE_FILTER_RANGE: return decode_range(node);
      case QE_FILTER_PRESENT:
      case QE_FILTER_ABSENT: {
        QE_TRY_VOID(check_leaf_shape(node, "presence"));
        if (node.value_count != 0) return invalid_argument("filter presence cannot have values");
        // The other leaves look their column up in decode_value, which never runs for a node
        // without values, so the lookup is done here.
        if (find_filter_column(columns_, node.column) == nullptr)
          return invalid_argument("unknown column " + column_text(node.column));
        return node.op == QE_FILTER_PRESENT ? FilterExpr::present(node.column) : FilterExpr::absent(node.column);
      }
      case QE_FILTER_AND:
      case QE_FILTER_OR:
      case QE_FILTER_NOT: return decode_logical(node, depth);
      default: return invalid_argument("filter operator is out of range");
    }
  }

 private:
  static FfiOutcome check_leaf_shape(const qe_filter_node& node, const char* name) {
    if (node.child_count != 0) return invalid_argument(std::string("filter ") + name + " cannot have children");
    // Any nonzero flag is refused, not just 1, since no bound belongs on these leaves.
    if (node.has_lower != 0 || node.has_upper != 0)
      return invalid_argument(std::string("filter ") + name + " cannot have range bounds");
    return Ok{};
  }

  FfiResult<FilterExpr> decode_range(const qe_filter_node& node) {
    if (node.child_count != 0) return invalid_argument("filter range cannot have children");
    if (node.value_count != 0) return invalid_argument("filter range cannot have values");
    // Both flags must be exactly 0 or 1. A bound's value and its inclusive flag are read only when
    // its flag is 1, so the fields of an absent bound may hold anything.
    QE_TRY(bool has_lower, decode_zero_or_one_flag(node.has_lower, "filter has_lower"));
    QE_TRY(bool has_upper, decode_zero_or_one_flag(node.has_upper, "filter has_upper"));
    if (!has_lower && !has_upper) return invalid_argument("filter range requires at least one bound");
    std::optional<FilterBound> lower, upper;
    if (has_lower) {
      QE_TRY(FilterValue v, decode_value(node.lower, node.column));
      QE_TRY(bool inclusive, decode_zero_or_one_flag(node.lower_inclusive, "filter lower_inclusive"));
      lower = FilterBound{std::move(v), inclusive};
    }
    if (has_upper) {
      QE_TRY(FilterValue v, decode_value(node.upper, node.column));
      QE_TRY(bool inclusive, decode_zero_or_one_flag(node.upper_inclusive, "filter upper_inclusive"));
      upper = FilterBound{std::move(v), inclusive};
    }
    return FilterExpr::range(node.column, std::move(lower), std::move(upper));
  }

  // Children are a contiguous run of the node array, starting at first_child. With first_child 3
  // and child_count 2 they are nodes 3 and 4.
  FfiResult<FilterExpr> decode_logical(const qe_filter_node& node, uint32_t depth) {
    if (node.has_lower != 0 || node.has_upper != 0)
      return invalid_argument("filter logical operator cannot have range bounds");
    if (node.value_count != 0) return invalid_argument("filter logical operator cannot have values");
    if (node.op == QE_FILTER_NOT && node.child_count != 1)
      return invalid_argument("filter not requires exactly one child");
    // Added in 64 bits, where 4294967295 + 2 cannot wrap round to 1. With 5 nodes, first_child 3
    // and child_count 2 gives 5 and passes, while a count of 3 gives 6 and is refused.
    if (static_cast<uint64_t>(node.first_child) + node.child_count > node_count_)
      return invalid_argument("filter child index is out of range");
    std::vector<FilterExpr> children;
    try {
      // The range check above has already capped child_count at the number of nodes, so a huge
      // count never reaches this reservation.
      children.reserve(node.child_count);
    } catch (const std::exception&) {
      return ffi_err("filter child allocation failed", QE_ERR_OUT_OF_MEMORY);
    }
    for (uint32_t i = 0; i < node.child_count; ++i) {
      QE_TRY(FilterExpr child, decode_node(static_cast<uint64_t>(node.first_child) + i, depth + 1));
      children.push_back(std::move(child));
    }
    // An AND or OR with no children gets this far and is built from an empty list.
    if (node.op == QE_FILTER_AND) return FilterExpr::all_of(std::move(children));
    if (node.op == QE_FILTER_OR) return FilterExpr::any_of(std::move(children));
    // The child count check for NOT above guarantees that front() exists.
    return FilterExpr::negate(std::move(children.front()));
  }

  FfiResult<std::vector<FilterValue>> decode_values(const qe_filter_node& node) {
    uint64_t bytes = 0;
    // The byte size is worked out and limited before anything is reserved or read, so a count
    // whose size wraps in 64 bits cannot pass as a small one.
    if (__builtin_mul_overflow(node.value_count, uint64_t{sizeof(qe_attribute_value)}, &bytes))
      return invalid_argument("element count overflows address space");
    if (bytes > kMaxInputBytes) return invalid_argument(kOversizeInputMessage);
    std::vector<FilterValue> values;
    // Tested before the pointer, so a null values pointer is fine when the count is 0.
    if (node.value_count == 0) return values;
    if (node.values == nullptr) return invalid_argument("nonempty input buffer pointer is null");
    if (!aligned8(node.values)) return invalid_argument("input buffer pointer is misaligned");
    try {
      values.reserve(node.value_count);
    } catch (const std::exception&) {
      return ffi_err("filter value allocation failed", QE_ERR_OUT_OF_MEMORY);
    }
    for (uint64_t i = 0; i < node.value_count; ++i) {
      QE_TRY(FilterValue v, decode_value(node.values[i], node.column));
      values.push_back(std::move(v));
    }
    return values;
  }

  FfiResult<FilterValue> decode_value(const qe_attribute_value& raw, uint32_t node_column) {
    // Each raw value repeats its column id, and it must agree with the node's.
    if (raw.column_id != node_column)
      return invalid_argument("filter value column " + column_text(raw.column_id) + " differs from node column " +
                              column_text(node_column));
    FilterValue value;
    switch (raw.value_type) {
      case 0: return invalid_argument("filter values cannot be null");
      case 1: value = uint64_t{raw.u64_value}; break;
      case 2: value = int64_t{raw.i64_value}; break;
      case 3: value = double{raw.f64_value}; break;
      case 4: {
        QE_TRY(bool b, decode_zero_or_one_flag(raw.bool_value, "filter bool value"));
        value = b;
        break;
      }
      case 5: {
        QE_TRY(std::string text, copy_utf8_input_text(raw.string_bytes, raw.string_length, "filter string value"));
        value = std::move(text);
        break;
      }
      // The id's high half travels in the signed field and the low half in u64_value. The cast
      // keeps the bits, so -1 becomes 2^64 - 1.
      case 6: value = doc_id_from_halves(static_cast<uint64_t>(raw.i64_value), raw.u64_value); break;
      default: return invalid_argument("filter value_type discriminant is out of range");
    }
    const ColumnDefinition* column = find_filter_column(columns_, node_column);
    if (column == nullptr) return invalid_argument("unknown column " + column_text(node_column));
    // Runs after the value is decoded, because the check and its message need the type the caller
    // actually sent. The text comes from ColumnAccessError, but the status stays invalid argument.
    if (!filter_value_fits(value, column->column_type)) {
      return invalid_argument(
          ColumnAccessError::type_mismatch(node_column, column->column_type, typed_value_column_type(value)).message());
    }
    return value;
  }

  const qe_filter_node* nodes_;
  uint64_t node_count_;
  std::vector<uint8_t>& visited_;
  std::span<const ColumnDefinition> columns_;
};

}  // namespace

FfiResult<std::optional<FilterExpr>> decode_filter_record(const void* record,
                                                          std::span<const ColumnDefinition> columns) {
  if (record == nullptr) return std::optional<FilterExpr>();
  if (!aligned8(record)) return invalid_argument("request pointer is misaligned");
  // Must pass before node_count, nodes or root is read from the record.
  QE_TRY_VOID(check_record_head(record, kFilterRecordPrefix));
  const auto* filter = static_cast<const qe_filter*>(record);
  if (filter->node_count == 0) return invalid_argument("filter node_count must be nonzero");
  // Also bounds the visited table allocated below.
  if (filter->node_count > QE_MAX_FILTER_NODES) return invalid_argument("filter node_count exceeds the ABI limit");
  if (filter->nodes == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  if (!aligned8(filter->nodes)) return invalid_argument("input buffer pointer is misaligned");
  if (filter->root >= filter->node_count) return invalid_argument("filter root is out of range");
  std::vector<uint8_t> visited;
  try {
    visited.assign(filter->node_count, 0);
  } catch (const std::exception&) {
    return ffi_err("filter visited-set allocation failed", QE_ERR_OUT_OF_MEMORY);
  }
  FilterDecoder decoder(filter->nodes, filter->node_count, visited, columns);
  QE_TRY(FilterExpr expr, decoder.decode_node(filter->root, 1));
  // A second pass over the whole tree, after the checks made node by node. Only its message is
  // kept; the status is invalid argument whatever the error was.
  auto checked = validate_filter_columns(expr, columns);
  if (!checked.ok()) return invalid_argument(checked.error().message());
  return std::optional<FilterExpr>(std::move(expr));
}

}  // namespace qe
