// The active segment's lexical map: the rows' text indexed as field 0, row
// numbers equal to the segment's once the text columns exist, and its charge
// to "active segment".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fts/lexical_append_batch.h"
#include "fts/lexical_map.h"
#include "fts/tokenizer_config.h"
#include "store/active_segment.h"
#include "store/ingest_error.h"
#include "sys/bytes.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

// The store's tokenizer, or the built-in profile-0 one when it has none.
[[nodiscard]] const Tokenizer& active_tokenizer(const Tokenizer* tokenizer);

// Adds `row` (the map's next row) with field 0 = `text`, or no field. When
// the map is behind the segment (the text columns appeared with this row),
// the earlier rows are added empty first. `grouped`, when given, is `text`
// grouped ahead with `tokenizer` (see PreparedBatch). With `batch` (which
// must hold the copy's map) the row's postings wait in the batch until it is
// flushed.
[[nodiscard]] Result<void, IngestError> index_active_row_text(ActiveSegment& copy, const Tokenizer& tokenizer,
                                                              uint64_t row, std::optional<std::string_view> text,
                                                              const GroupedFieldText* grouped = nullptr,
                                                              LexicalAppendBatch* batch = nullptr);

// Whether a write of `documents` documents indexes its new rows' text
// through a LexicalAppendBatch: it pays once a batch repeats its terms
// enough, and costs a little more than row-by-row adds in small calls. The
// map is the same either way.
[[nodiscard]] inline bool worth_a_text_batch(uint64_t documents) { return documents >= 256; }

// Moves the postings waiting in `batch` into its map.
[[nodiscard]] Result<void, IngestError> flush_active_text_batch(LexicalAppendBatch& batch);

// Swaps the postings `previous` gave `row` for those of `next`, padding the
// map to `rows` rows first when it is behind.
[[nodiscard]] Result<void, IngestError> reindex_active_row_text(ActiveSegment& copy, const Tokenizer& tokenizer,
                                                                uint64_t row, uint64_t rows,
                                                                std::optional<std::string_view> previous,
                                                                std::optional<std::string_view> next);

// Charges the map's estimated bytes: creates the copy's reservation when it
// has none (and the map holds rows), otherwise resizes it. A refusal leaves
// the reservation as it was. With `batch` (holding the copy's map), the
// bytes are those the map will hold once the batch is flushed.
[[nodiscard]] Result<void, StoreError> account_active_lexical_map(ActiveSegment& copy,
                                                                  const std::shared_ptr<MemoryAccountant>& accountant,
                                                                  const LexicalAppendBatch* batch = nullptr);

// A new map built from the stored text of every row (deleted rows too).
[[nodiscard]] Result<LexicalMap, IngestError> rebuild_active_lexical_map(const ActiveSegment& segment,
                                                                         const Tokenizer& tokenizer);

// The Postings region of the segment's rows, built from its map; a map that
// does not cover every row is rebuilt from the rows' text first.
[[nodiscard]] Result<Bytes, StoreError> encode_active_lexical_region(const ActiveSegment& segment,
                                                                     const Tokenizer& tokenizer);

}  // namespace qe
