/*
 * Indexes the text of active rows as field 0 of a lexical map in which a row's number is simply
 * its position. New rows enter the map directly or through a batch, whose postings reach the map
 * only at the flush; changed text is swapped in place. Rows the map lacks are first added empty so
 * that the numbering keeps step with the segment. Charging the memory is a separate call to make
 * after the map has changed, and encoding falls back to a rebuild from stored text when the row
 * counts differ.
 */
#include "store/active_lexical_map.h"

#include "fts/lexical_region.h"
#include "segment/segment_error.h"

namespace qe {
namespace {

IngestError text_error(const LexicalIndexError& error) {
  return IngestError::Text{error.message()};
}

// A row without text gets no field at all, which keeps it distinct from a row whose text is empty.
LexicalTextFields field_zero(std::optional<std::string_view> text) {
  LexicalTextFields fields;
  if (text) fields.emplace(uint16_t{0}, *text);
  return fields;
}

// Does nothing when the map already has `rows` rows or more. Rows added before a failure stay in
// the map.
Result<void, IngestError> pad_map(LexicalMap& map, const Tokenizer& tokenizer, uint64_t rows) {
  while (map.row_count() < rows) {
    auto added = add_row_to_lexical_map(map, tokenizer, {});
    if (!added.ok()) return Err(text_error(added.error()));
  }
  return Ok{};
}

}  // namespace

const Tokenizer& active_tokenizer(const Tokenizer* tokenizer) {
  if (tokenizer != nullptr) return *tokenizer;
  // Built on the first call that needs it and kept until the program ends, so the returned
  // reference stays valid.
  static const Tokenizer builtin = make_tokenizer(builtin_tokenizer_config(0));
  return builtin;
}

Result<void, IngestError> index_active_row_text(ActiveSegment& copy, const Tokenizer& tokenizer, uint64_t row,
                                                std::optional<std::string_view> text,
                                                const GroupedFieldText* grouped, LexicalAppendBatch* batch) {
  // Without text columns the map stays empty.
  if (copy.text_present.empty()) return Ok{};
  // The add calls below take no row number, so a map that already holds this row would file the
  // text under a later one.
  if (row > UINT32_MAX || copy.lexical_map.row_count() > row)
    return Err(IngestError::from_store(StoreError::active_row_overflow()));
  // For row 5 and a map of 2 rows, rows 2 to 4 are added empty and the text then lands on 5.
  QE_TRY_VOID(pad_map(copy.lexical_map, tokenizer, row));
  if (batch != nullptr) {
    // The batch keeps what it needs of the grouped text, so a text grouped
    // here lives only for the call.
    thread_local GroupedFieldTexts analysed;
    std::optional<GroupedField> field;
    if (text && grouped != nullptr) {
      field = GroupedField{0, *grouped};
    } else if (text) {
      // The buffer is reused by later calls on the same thread; clearing it makes this text number
      // 0 again.
      analysed.clear();
      analysed.add_text(tokenizer, *text);
      field = GroupedField{0, analysed.text(0)};
    }
    // A row without text is still added, with an empty span, or later rows of the batch would get
    // numbers that are too low.
    auto added = batch->add_row(field ? std::span<const GroupedField>(&*field, 1) : std::span<const GroupedField>());
    if (!added.ok()) return Err(text_error(added.error()));
    return Ok{};
  }
  // Grouped text counts only together with `text`; without it the row falls through to the plain
  // add and gets no field.
  if (text && grouped != nullptr) {
    const GroupedField field{0, *grouped};
    auto added = add_grouped_row_to_lexical_map(copy.lexical_map, std::span<const GroupedField>(&field, 1));
    if (!added.ok()) return Err(text_error(added.error()));
    return Ok{};
  }
  auto added = add_row_to_lexical_map(copy.lexical_map, tokenizer, field_zero(text));
  if (!added.ok()) return Err(text_error(added.error()));
  return Ok{};
}

Result<void, IngestError> reindex_active_row_text(ActiveSegment& copy, const Tokenizer& tokenizer, uint64_t row,
                                                  uint64_t rows, std::optional<std::string_view> previous,
                                                  std::optional<std::string_view> next) {
  if (copy.text_present.empty()) return Ok{};
  // Bounding `rows` to 32 bits and `row` below it means the cast further down loses nothing.
  if (rows > UINT32_MAX || row >= rows) return Err(IngestError::from_store(StoreError::active_row_overflow()));
  QE_TRY_VOID(pad_map(copy.lexical_map, tokenizer, rows));
  // `previous` has to be the text the row was indexed with, since its terms tell which postings to
  // take out.
  auto swapped = remove_row_from_lexical_map(copy.lexical_map, tokenizer, static_cast<uint32_t>(row),
                                             field_zero(previous), field_zero(next));
  if (!swapped.ok()) return Err(text_error(swapped.error()));
  return Ok{};
}

Result<void, IngestError> flush_active_text_batch(LexicalAppendBatch& batch) {
  auto flushed = batch.flush();
  if (!flushed.ok()) return Err(text_error(flushed.error()));
  return Ok{};
}

Result<void, StoreError> account_active_lexical_map(ActiveSegment& copy,
                                                    const std::shared_ptr<MemoryAccountant>& accountant,
                                                    const LexicalAppendBatch* batch) {
  const uint64_t bytes = batch != nullptr ? batch->estimated_bytes() : copy.lexical_map.estimated_bytes();
  if (!copy.lexical_reservation) {
    // An empty map needs no reservation yet, and without an accountant there is nothing to charge.
    if (copy.lexical_map.row_count() == 0 || !accountant) return Ok{};
    QE_TRY(MemoryReservation reservation, MemoryReservation::create(accountant, MemoryComponent::ActiveSegment));
    QE_TRY_VOID(reservation.resize(bytes));
    // Stored only once the resize has succeeded, so a refusal leaves the copy without a
    // reservation.
    copy.lexical_reservation = std::move(reservation);
    return Ok{};
  }
  return copy.lexical_reservation->resize(bytes);
}

Result<LexicalMap, IngestError> rebuild_active_lexical_map(const ActiveSegment& segment, const Tokenizer& tokenizer) {
  LexicalMap map;
  // The result then has no rows, not one empty row for each segment row;
  // encode_active_lexical_region adds those itself.
  if (segment.text_present.empty()) return map;
  // Deleted rows are indexed too, because leaving one out would shift the number of every row
  // after it.
  for (uint64_t r = 0; r < segment.row_count(); ++r) {
    auto text = read_active_row_text(segment, r);
    if (!text.ok()) return Err(IngestError::from_store(std::move(text).error()));
    LexicalTextFields fields;
    if (text.value()) fields.emplace(uint16_t{0}, *text.value());
    auto added = add_row_to_lexical_map(map, tokenizer, fields);
    if (!added.ok()) return Err(text_error(added.error()));
  }
  return map;
}

Result<Bytes, StoreError> encode_active_lexical_region(const ActiveSegment& segment, const Tokenizer& tokenizer) {
  // Failures of the rebuild, the build and the encoding all leave as one kind of store error, with
  // the cause kept inside.
  auto postings_error = [](std::shared_ptr<const Error> e) {
    return StoreError::segment(SegmentError::postings(std::move(e)));
  };
  std::optional<LexicalMap> rebuilt;
  // Only the row counts are compared, so a map whose text is out of date but whose count matches
  // would be encoded as it is.
  if (segment.lexical_map.row_count() != segment.row_count()) {
    auto map = rebuild_active_lexical_map(segment, tokenizer);
    if (!map.ok()) return Err(postings_error(std::make_shared<IngestError>(std::move(map).error())));
    rebuilt = std::move(map).value();
    // Rows without any text column still count as rows of the region.
    while (rebuilt->row_count() < segment.row_count()) {
      auto added = add_row_to_lexical_map(*rebuilt, tokenizer, {});
      if (!added.ok()) return Err(postings_error(std::make_shared<LexicalIndexError>(added.error())));
    }
  }
  const LexicalMap& map = rebuilt ? *rebuilt : segment.lexical_map;
  auto region = build_lexical_region(map);
  if (!region.ok()) return Err(postings_error(std::make_shared<SealedLexicalError>(std::move(region).error())));
  auto bytes = encode_lexical_region(*region);
  if (!bytes.ok()) return Err(postings_error(std::make_shared<SealedLexicalError>(std::move(bytes).error())));
  return std::move(bytes).value();
}

}  // namespace qe
