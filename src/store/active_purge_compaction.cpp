/*
 * Builds a second active segment that lacks the purged rows, leaving the one passed in as it was.
 * The purged rows are counted first, then the old columns' shapes are checked and exact room is
 * reserved, and only then are the kept rows copied in their old order, deleted marks included.
 * Removing rows closes up the numbering, so the lexical map is rebuilt row by row during the copy;
 * it is taken over whole only when no row goes. A failure at any step returns an error and drops
 * the partial copy.
 */
#include "store/active_purge_compaction.h"

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fts/lexical_index_error.h"
#include "quant/bits4/controlled.h"
#include "store/active_lexical_map.h"
#include "sys/checksum.h"
#include "wal/wal_mutation_error.h"

namespace qe {
namespace {

constexpr uint16_t kRebuildOperation = 7;

// Drawn once per process, on first use. Hashes made with it differ from run to run, so they must
// not be stored or compared across processes.
uint64_t process_hash_key() {
  static const uint64_t key = [] {
    std::random_device source;
    return (uint64_t{source()} << 32) ^ uint64_t{source()};
  }();
  return key;
}

bool is_purged(const PurgeIdSet& purge_ids, const DocId& id) {
  // The test for an empty set comes first so that an exact copy hashes no ids.
  return !purge_ids.empty() && purge_ids.count(id) != 0;
}

// Every per-row column must hold exactly the segment's rows (and the text
// and attribute columns all of them once they exist), so that each old
// row's slices lie inside the old columns.
Result<void, StoreError> check_old_geometry(const ActiveSegment& segment, uint64_t dims) {
  const uint64_t rows = segment.row_count();
  // Returns before the width checks, because a segment without rows may have no dims yet.
  if (rows == 0) return Ok{};
  const bool fixed_ok = segment.revisions.rows() == rows && segment.log_seqs.rows() == rows &&
                        segment.timestamps.rows() == rows && segment.metadata.rows() == rows &&
                        segment.factors.rows() == rows && segment.vectors.rows() == rows &&
                        segment.codes.rows() == rows && segment.deleted_rows.flags().rows() == rows;
  const bool text_ok = segment.text_present.empty() ||
                       (segment.text_present.rows() == rows && segment.text.rows() == rows);
  const bool attributes_ok = segment.attributes.empty() || segment.attributes.rows() == rows;
  // A segment without dims arrives here as 0, which is an error once it has rows.
  const bool widths_ok = dims != 0 && segment.vectors.width() == dims && segment.codes.width() == bit4_code_bytes(dims);
  if (!fixed_ok || !text_ok || !attributes_ok || !widths_ok) return Err(StoreError::active_row_overflow());
  return Ok{};
}

// The byte lengths of the kept rows of a variable-length column, in row
// order, after the same checks as sum_kept_variable_bytes.
Result<std::vector<uint64_t>, StoreError> kept_row_lengths(const ActiveSegment& segment, const PurgeIdSet& purge_ids,
                                                           const ActiveBytesColumn& column, uint64_t kept_rows) {
  const std::vector<uint64_t> ends = column.global_ends();
  // Called for its checks, not its sum: afterwards every kept row is known to have an end offset
  // that is not below its start, so the subtraction in the loop can't wrap.
  QE_TRY(uint64_t total, sum_kept_variable_bytes(segment, purge_ids, ends, column.total_bytes()));
  (void)total;
  std::vector<uint64_t> lengths;
  lengths.reserve(kept_rows);
  for (uint64_t row = 0; row < segment.row_count(); ++row) {
    if (is_purged(purge_ids, segment.ids[row])) continue;
    // Ends of 3, 3 and 10 give lengths 3, 0 and 7; with the first row purged, 0 and 7 remain.
    lengths.push_back(ends[row] - (row == 0 ? 0 : ends[row - 1]));
  }
  return lengths;
}

StoreError lexical_rebuild_failure(const LexicalIndexError& error) {
  return StoreError::wal_mutation(0, kRebuildOperation,
                                  WalMutationError::lexical(std::make_shared<LexicalIndexError>(error)));
}

// Makes every column of `copy` with room for exactly the kept rows and their
// bytes, charged before any row is copied.
Result<void, StoreError> reserve_kept_columns(ActiveSegment& copy, const ActiveSegment& segment,
                                              const PurgeIdSet& purge_ids, uint64_t kept_rows, bool has_text,
                                              bool has_attributes) {
  if (kept_rows == 0) return Ok{};
  QE_TRY_VOID(copy.ids.reserve(kept_rows));
  QE_TRY_VOID(copy.revisions.reserve(kept_rows));
  QE_TRY_VOID(copy.log_seqs.reserve(kept_rows));
  QE_TRY_VOID(copy.timestamps.reserve(kept_rows));
  // The byte columns reserve by the length of each kept row, not by a total, so the lengths are
  // worked out for every such column from its own offsets.
  QE_TRY(std::vector<uint64_t> metadata_lengths, kept_row_lengths(segment, purge_ids, segment.metadata, kept_rows));
  QE_TRY_VOID(copy.metadata.reserve(metadata_lengths));
  if (has_text) {
    QE_TRY_VOID(copy.text_present.reserve(kept_rows));
    QE_TRY(std::vector<uint64_t> text_lengths, kept_row_lengths(segment, purge_ids, segment.text, kept_rows));
    QE_TRY_VOID(copy.text.reserve(text_lengths));
  }
  if (has_attributes) {
    QE_TRY(std::vector<uint64_t> attribute_lengths,
           kept_row_lengths(segment, purge_ids, segment.attributes, kept_rows));
    QE_TRY_VOID(copy.attributes.reserve(attribute_lengths));
  }
  QE_TRY_VOID(copy.vectors.reserve(kept_rows));
  QE_TRY_VOID(copy.codes.reserve(kept_rows));
  QE_TRY_VOID(copy.factors.reserve(kept_rows));
  QE_TRY_VOID(copy.deleted_rows.reserve(kept_rows));
  return Ok{};
}

// Copies old row `row` as the copy's next row, byte for byte, with its
// deleted mark.
Result<void, StoreError> copy_row(ActiveSegment& copy, const ActiveSegment& segment, uint64_t row, bool has_text,
                                  bool has_attributes) {
  // Taken before any column grows, because the deleted mark at the end needs the new row's number.
  const uint64_t next = copy.row_count();
  if (next >= std::numeric_limits<uint32_t>::max()) return Err(StoreError::active_row_overflow());
  // A failure from here on can leave the columns with different lengths; the caller then gives up
  // the whole copy.
  QE_TRY_VOID(copy.ids.append(segment.ids[row]));
  QE_TRY_VOID(copy.revisions.push(segment.revisions[row]));
  QE_TRY_VOID(copy.log_seqs.push(segment.log_seqs[row]));
  QE_TRY_VOID(copy.timestamps.push(segment.timestamps[row]));
  QE_TRY(std::span<const uint8_t> metadata, segment.metadata.row(row));
  QE_TRY_VOID(copy.metadata.append_row(metadata));
  if (has_text) {
    // Reading the text checks its presence byte, offsets and UTF-8.
    QE_TRY(std::optional<std::string_view> text, read_active_row_text(segment, row));
    QE_TRY(std::span<const uint8_t> bytes, segment.text.row(row));
    // The presence byte is written anew as 1 or 0; it is what tells an empty text from none, as
    // both have zero bytes.
    QE_TRY_VOID(copy.text_present.push(text ? uint8_t{1} : uint8_t{0}));
    QE_TRY_VOID(copy.text.append_row(bytes));
  }
  if (has_attributes) {
    QE_TRY(std::span<const uint8_t> attributes, segment.attributes.row(row));
    QE_TRY_VOID(copy.attributes.append_row(attributes));
  }
  QE_TRY_VOID(copy.vectors.append_row(segment.vectors.row(row)));
  QE_TRY_VOID(copy.codes.append_row(segment.codes.row(row)));
  QE_TRY_VOID(copy.factors.push(segment.factors[row]));
  // The flag has to exist before it can be set, since mark refuses a row beyond the flags.
  QE_TRY_VOID(copy.deleted_rows.append_row());
  // A deleted row that is not purged is still copied, and marking it here also brings the copy's
  // deleted count up to date.
  if (segment.deleted_rows.contains(row)) {
    QE_TRY(bool marked, copy.deleted_rows.mark(next));
    (void)marked;
  }
  return Ok{};
}

// Field 0 of the copy's newest row, or no field.
Result<void, StoreError> index_copied_row(ActiveSegment& copy, const Tokenizer& tokenizer) {
  // Reads the row that copy_row has just added, so it must run once after each copied row; a
  // skipped call would shift the map's numbering.
  QE_TRY(std::optional<std::string_view> text, read_active_row_text(copy, copy.row_count() - 1));
  LexicalTextFields fields;
  if (text) fields.emplace(uint16_t{0}, *text);
  auto added = add_row_to_lexical_map(copy.lexical_map, tokenizer, fields);
  if (!added.ok()) return Err(lexical_rebuild_failure(added.error()));
  return Ok{};
}

}  // namespace

// Hashes the id's bytes followed by the process key. The order of ids in a set therefore changes
// between runs, and nothing may depend on it.
size_t KeyedDocIdHash::operator()(const DocId& id) const noexcept {
  uint8_t keyed[sizeof(DocId) + sizeof(uint64_t)];
  const uint64_t key = process_hash_key();
  std::memcpy(keyed, id.data(), id.size());
  // The whole buffer is hashed, so id.size() has to equal sizeof(DocId), or some of the bytes
  // hashed would be unset.
  std::memcpy(keyed + id.size(), &key, sizeof key);
  return static_cast<size_t>(xxh3_64(keyed, sizeof keyed));
}

Result<uint64_t, StoreError> sum_kept_variable_bytes(const ActiveSegment& segment, const PurgeIdSet& purge_ids,
                                                     std::span<const uint64_t> ends, uint64_t total_bytes) {
  uint64_t sum = 0;
  for (uint64_t row = 0; row < segment.row_count(); ++row) {
    // A purged row's own range is not checked, but its end still serves as the start of the next
    // row. With ends 4, 6 and 10 and the middle row purged, the sum is 4 + 4 = 8.
    if (is_purged(purge_ids, segment.ids[row])) continue;
    if (row >= ends.size()) return Err(StoreError::active_row_overflow());
    const uint64_t start = row == 0 ? 0 : ends[row - 1];
    const uint64_t end = ends[row];
    // The order is tested before the subtraction, which would wrap to a huge length if the start
    // lay behind the end.
    if (end > total_bytes || start > end) return Err(StoreError::active_row_overflow());
    if (__builtin_add_overflow(sum, end - start, &sum)) return Err(StoreError::active_row_overflow());
  }
  return sum;
}

Result<CompactedActiveSegment, StoreError> compact_active_segment_for_purge(
    const ActiveSegment& segment, std::span<const DocId> purge_ids,
    const std::shared_ptr<MemoryAccountant>& accountant, const Tokenizer* tokenizer) {
  const uint64_t rows = segment.row_count();
  // The set drops repeated ids, and `removed` counts matching rows, so ids the segment lacks don't
  // change it.
  PurgeIdSet purged(purge_ids.begin(), purge_ids.end());
  uint64_t removed = 0;
  if (!purged.empty())
    for (uint64_t row = 0; row < rows; ++row) removed += is_purged(purged, segment.ids[row]) ? 1 : 0;
  // Nothing of the segment is purged: copy every row and keep the map.
  const bool exact_copy = removed == 0;
  // With the set empty, is_purged is false for every row, and the same loop then copies them all.
  if (exact_copy) purged.clear();

  const uint64_t kept = rows - removed;
  const uint64_t dims = segment.dims.value_or(0);
  QE_TRY_VOID(check_old_geometry(segment, dims));
  uint64_t vector_values = 0, code_bytes = 0;
  // Only the overflow test matters here: sizes that don't fit 64 bits are refused before anything
  // is allocated.
  if (__builtin_mul_overflow(kept, dims, &vector_values) ||
      __builtin_mul_overflow(kept, bit4_code_bytes(dims), &code_bytes))
    return Err(StoreError::active_row_overflow());

  const bool has_text = !segment.text_present.empty();
  const bool has_attributes = !segment.attributes.empty();
  auto copy = new_empty_active_segment();
  copy->use_accountant(accountant);
  // An exact copy keeps the dims even when it has no rows, whereas a segment that loses all its
  // rows is given none.
  if (exact_copy) {
    copy->dims = segment.dims;
  } else if (kept > 0) {
    copy->dims = dims;
  }
  // Comes before the reservation, because the widths of the vector and code columns follow from
  // dims.
  if (kept > 0) copy->set_dims(dims);
  QE_TRY_VOID(reserve_kept_columns(*copy, segment, purged, kept, has_text, has_attributes));

  const Tokenizer& analyzer = active_tokenizer(tokenizer);
  // With row 1 of four purged, old rows 2 and 3 become 1 and 2, so postings under the old numbers
  // would point at the wrong rows.
  const bool rebuild_map = !exact_copy && has_text;
  for (uint64_t row = 0; row < rows; ++row) {
    if (is_purged(purged, segment.ids[row])) continue;
    QE_TRY_VOID(copy_row(*copy, segment, row, has_text, has_attributes));
    if (rebuild_map) QE_TRY_VOID(index_copied_row(*copy, analyzer));
  }

  if (exact_copy) {
    copy->lexical_map = segment.lexical_map;
    // The map is charged to the copy only if the old segment had a reservation for it.
    if (segment.lexical_reservation) QE_TRY_VOID(account_active_lexical_map(*copy, accountant));
  } else if (rebuild_map && kept > 0) {
    QE_TRY_VOID(account_active_lexical_map(*copy, accountant));
  }
  return CompactedActiveSegment{std::move(copy), removed};
}

}  // namespace qe
