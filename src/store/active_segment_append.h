// Appending and replacing rows of a working copy of the active segment.
//
// A write reserves one copy with room for the whole batch
// (reserve_active_working_copy: a fork of the segment whose chunks for the
// new rows are made and charged up front), then per document either appends a new row
// (append_active_document) or, when it found the id in the copy at row r,
// replaces that row in place (replace_active_document), which also revives a
// deleted row. The caller stamps log_seqs once the records are durable and
// installs the copy; nothing here writes the log or installs anything. Log
// replay uses the row-level operations.
//
// The rows' text feeds the segment's lexical map through the document-level
// operations, which analyse it with the store's tokenizer (the built-in one
// when none is given) and charge the map's growth to "active segment"; replay
// uses the row-level ones and rebuilds the map once at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "fts/grouped_field_tokens.h"
#include "fts/lexical_append_batch.h"
#include "fts/tokenizer_config.h"
#include "store/active_segment.h"
#include "store/bit4_batch_encode.h"
#include "store/ingest_error.h"
#include "store/write_document.h"
#include "sys/bytes.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

// A fork of `segment` with room for its rows plus `documents` (the batch from
// the first document that needs the copy to its end): the chunks the new
// rows land in are made and charged now, so a budget refusal comes before
// any row is written. `batch_dims` is the dimension of the batch's first document; the
// segment's dimension, when set, must equal it (DimensionMismatch). Dimension
// 0 is the vector error "quantization vector must not be empty". Text and
// attribute columns are made only when a row needs them.
[[nodiscard]] Result<std::shared_ptr<ActiveSegment>, IngestError> reserve_active_working_copy(
    const ActiveSegment& segment, uint64_t batch_dims, std::span<const WriteDocument> documents,
    const std::shared_ptr<MemoryAccountant>& accountant);

// Appends every column of a new row (no lexical work); returns its number.
// `code`, when given, is the document's code encoded ahead (identical to what
// the append would encode). A failed call leaves the copy partly extended:
// the caller drops the copy.
[[nodiscard]] Result<uint64_t, IngestError> append_active_row(ActiveSegment& copy, const WriteDocument& document,
                                                              const PreparedBit4Code* code = nullptr);

// Refuses an id the copy already holds, appends the row and indexes its text.
// `text`, when given, is the document's text grouped ahead with the same
// tokenizer (identical to what indexing would group). With `text_batch`
// (holding the copy's map) the postings wait in the batch; it must be
// flushed before the map is read or changed otherwise.
[[nodiscard]] Result<uint64_t, IngestError> append_active_document(ActiveSegment& copy,
                                                                   const WriteDocument& document,
                                                                   const std::shared_ptr<MemoryAccountant>& accountant,
                                                                   const Tokenizer* tokenizer,
                                                                   const PreparedBit4Code* code = nullptr,
                                                                   const GroupedFieldText* text = nullptr,
                                                                   LexicalAppendBatch* text_batch = nullptr);

// Overwrites every column of `row` and takes it off deleted_rows (no lexical
// work).
[[nodiscard]] Result<void, IngestError> replace_active_row(ActiveSegment& copy, uint64_t row,
                                                           const WriteDocument& document,
                                                           const PreparedBit4Code* code = nullptr);

// Replaces the row and its postings.
[[nodiscard]] Result<void, IngestError> replace_active_document(ActiveSegment& copy, uint64_t row,
                                                                const WriteDocument& document,
                                                                const std::shared_ptr<MemoryAccountant>& accountant,
                                                                const Tokenizer* tokenizer,
                                                                const PreparedBit4Code* code = nullptr);

// The row-level pieces of the text and attribute columns. `row` is the
// segment's row count before an append, the row itself for a replacement.
[[nodiscard]] Result<void, IngestError> append_active_row_text(ActiveSegment& copy, uint64_t row,
                                                               const std::optional<Bytes>& text);
[[nodiscard]] Result<void, IngestError> append_active_row_attributes(ActiveSegment& copy, uint64_t row,
                                                                     bool attributes_given,
                                                                     const std::vector<AttributeValue>& attributes);
[[nodiscard]] Result<void, IngestError> replace_active_row_text(ActiveSegment& copy, uint64_t row,
                                                                const std::optional<Bytes>& text);
[[nodiscard]] Result<void, IngestError> replace_active_row_attributes(
    ActiveSegment& copy, uint64_t row, bool attributes_given, const std::vector<AttributeValue>& attributes);

// The row of `segment` holding `id`, if any (through the id index).
[[nodiscard]] std::optional<uint64_t> find_active_row(const ActiveSegment& segment, const DocId& id);

}  // namespace qe
